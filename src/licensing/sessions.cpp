// The customer's sessions on the pages.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "sessions.h"

#include "attempts.h"
#include "audit_trail.h"
#include "store_rows.h"

namespace rsahex
{
namespace
{
// A session seen exactly 1800 seconds ago still counts: the sweep deletes with less-than where the
// readers accept with at-least, so both sides must keep using these same two limits.
constexpr long long idleSeconds = 30 * 60, longestSeconds = 12 * 3600;
} // namespace

void Sessions::addSession (const std::string& hash, const CustomerSession& session, long long now)
{
    std::string licences;

    for (auto id : session.licences)
        licences += (licences.empty() ? "" : ",") + std::to_string (id);

    // Ended rows of every address are swept here, at a sign-in, so one can linger until the next;
    // session and sessionsOf therefore test the limits again.
    db.query ("DELETE FROM sessions WHERE seen < $1 OR created < $2", { now - idleSeconds, now - longestSeconds });
    db.query ("INSERT INTO sessions (hash, email_key, licences, csrf, created, seen) VALUES ($1, $2, $3, $4, $5, $5)",
              { hash, session.emailKey, licences, session.csrf, now });
}

long long Sessions::sessionsOf (const std::string& email, long long now)
{
    return number (db.query ("SELECT COUNT(*) FROM sessions WHERE email_key = $1 AND seen >= $2 AND created >= $3",
                             { emailKey (email), now - idleSeconds, now - longestSeconds })[0][0]);
}

std::optional<CustomerSession> Sessions::session (const std::string& hash, long long now)
{
    // One statement tests the old seen and renews it, so an ended session cannot be revived.
    // Created stays as it was, which keeps the 12-hour limit however busy the session is.
    auto rows = db.query ("UPDATE sessions SET seen = $2 WHERE hash = $1 AND seen >= $3 AND created >= $4 RETURNING"
                          " email_key, licences, csrf",
                          { hash, now, now - idleSeconds, now - longestSeconds });

    if (rows.empty())
        return std::nullopt;

    CustomerSession found { textOf (rows[0][0]), textOf (rows[0][2]), {} };
    auto licences = textOf (rows[0][1]);

    // For "7,12" the first round reads 7 and moves start to 2; the second finds no comma, reads 12
    // up to the end and leaves start at 5, past the size. An empty list runs no round.
    for (size_t start = 0; start < licences.size();)
    {
        auto end = std::min (licences.find (',', start), licences.size());
        found.licences.push_back (std::stoll (licences.substr (start, end - start)));
        start = end + 1;
    }

    return found;
}

long long Sessions::endSessions (const std::string& email, long long now)
{
    // The deletion and its event are committed together or not at all.
    Transaction transaction (db);
    auto ended = endSessions (email);

    if (ended > 0)
    {
        LicenceRecord address;
        address.email = email;
        part<AuditTrail>().record ("session-end", address, {}, "{\"sessions\":" + std::to_string (ended) + "}", now);
    }

    transaction.commit();
    return ended;
}

void Sessions::dropSession (const std::string& hash)
{
    db.query ("DELETE FROM sessions WHERE hash = $1", { hash });
}

// Signed out everywhere, the address's browsers are strangers again: a device cookie copied from one
// of them no longer answers to a guessing limit of its own.
long long Sessions::endSessions (const std::string& email)
{
    part<Attempts>().forgetDevices ("account", email);
    // RETURNING 1 gives a row for each session deleted, so the size of the result is the number
    // ended.
    return (long long) db.query ("DELETE FROM sessions WHERE email_key = $1 RETURNING 1", { emailKey (email) }).size();
}
} // namespace rsahex
