// The customer's sessions on the pages, and what the pages count.
#include "licence_store.h"
#include "store_rows.h"

namespace rsahex
{
namespace
{
// A session is a row found by its hash, with its licence ids kept as comma-separated text that
// addSession writes and session reads back. Each successful lookup renews seen but not created, so
// a session ends after 1800 seconds without a lookup, and after 43200 in any case. Freeing a
// machine locks the licence, counts earlier frees in the audit trail and drops the machine, all in
// one transaction.
constexpr long long idleSeconds = 30 * 60, longestSeconds = 12 * 3600;
}

void LicenceStore::addSession (const std::string& hash, const CustomerSession& session, long long now)
{
    std::string licences;

    for (auto id : session.licences)
        licences += (licences.empty() ? "" : ",") + std::to_string (id);

    // Outdated rows of every customer are cleared whenever a session is added; session refuses
    // them by the same bounds in the meantime.
    db.query ("DELETE FROM sessions WHERE seen < $1 OR created < $2", { now - idleSeconds, now - longestSeconds });
    db.query ("INSERT INTO sessions (hash, email_key, licences, csrf, created, seen) VALUES ($1, $2, $3, $4, $5, $5)",
              { hash, session.emailKey, licences, session.csrf, now });
}

std::optional<CustomerSession> LicenceStore::session (const std::string& hash, long long now)
{
    // Checking and renewing are one statement, so a session past its time is never revived by the
    // request that finds it.
    auto rows = db.query ("UPDATE sessions SET seen = $2 WHERE hash = $1 AND seen >= $3 AND created >= $4 RETURNING"
                          " email_key, licences, csrf",
                          { hash, now, now - idleSeconds, now - longestSeconds });

    if (rows.empty())
        return std::nullopt;

    CustomerSession found { textOf (rows[0][0]), textOf (rows[0][2]), {} };
    auto licences = textOf (rows[0][1]);

    for (size_t start = 0; start < licences.size();)
    {
        // For "4,9" the comma at 1 gives 4 and start 2; then none is found, the end becomes the
        // size, 3, and 9 is read. An empty list never enters the loop.
        auto end = std::min (licences.find (',', start), licences.size());
        found.licences.push_back (std::stoll (licences.substr (start, end - start)));
        start = end + 1;
    }

    return found;
}

void LicenceStore::dropSession (const std::string& hash)
{
    db.query ("DELETE FROM sessions WHERE hash = $1", { hash });
}

long long LicenceStore::endSessions (const std::string& email)
{
    // One row returns for each session deleted, so the size is their count.
    return (long long) db.query ("DELETE FROM sessions WHERE email_key = $1 RETURNING 1", { emailKey (email) }).size();
}

std::vector<LicenceRecord> LicenceStore::licencesOf (const std::string& email)
{
    std::vector<LicenceRecord> found;

    for (auto& row :
         db.query (std::string (licenceColumns) + "WHERE l.email_key = $1 ORDER BY l.product", { emailKey (email) }))
        found.push_back (licenceOf (row));

    return found;
}

long long LicenceStore::freesByCustomer (long long licenceId, long long since)
{
    return number (db.query ("SELECT COUNT(*) FROM events WHERE licence = $1 AND action = 'machine-free' AND"
                             " actor LIKE 'customer%' AND at >= $2",
                             { licenceId, since })[0][0]);
}

CustomerFree LicenceStore::freeByCustomer (long long licenceId, const std::string& machine, long long since,
                                           long long limit, long long now)
{
    Transaction transaction (db);

    // Writing the licence's row locks it, as an activation does: the frees of one licence take turns
    // on PostgreSQL too (SQLite's write lock already puts every transaction in turn), and each counts
    // the ones committed before it.
    if (db.query ("UPDATE licences SET machines = machines WHERE id = $1 RETURNING id", { licenceId }).empty())
        return CustomerFree::noMachine;

    // The count leaves out the free being asked for: with a limit of 3, two earlier frees let a
    // third through, and three refuse it.
    if (freesByCustomer (licenceId, since) >= limit)
        return CustomerFree::limitReached;

    if (! dropMachine (licenceId, machine, now))
        return CustomerFree::noMachine;

    transaction.commit();
    return CustomerFree::freed;
}

// True while such a mail still waits with tries left, however old it is, or when one was sent at
// since or later.
bool LicenceStore::mailedSince (long long licenceId, const std::string& kind, long long since)
{
    // A mail that failed is waited for no longer.
    return ! db.query ("SELECT 1 FROM mail WHERE licence = $1 AND kind = $2 AND"
                       " ((sent IS NULL AND tries < $4) OR sent >= $3)",
                       { licenceId, kind, since, mailTries })
                 .empty();
}
} // namespace rsahex
