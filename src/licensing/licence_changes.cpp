// A licence's life after it is made, and the audit trail that every change writes in the same
// transaction as the change itself.
#include "licence_store.h"

#include "store_rows.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <set>

namespace rsahex
{

// Updates, restores, deletes and imports licences, repoints a product's key, and reads back the
// events that these leave. Each writing method opens a Transaction, changes its rows, stores the
// state before and after as an event, and commits last; a return before the commit keeps nothing.
// stateOf makes the JSON of those states: a licence without an expiry shows null, and the password
// shows only as set or not, never as its hash. The import writes its events itself, many to a
// statement, where the others go through record.
std::string stateOf (const LicenceRecord& licence)
{
    nlohmann::json state = { { "machines", licence.machines },
                             { "expires",
                               licence.expires.empty() ? nlohmann::json() : nlohmann::json (licence.expires) },
                             { "user", licence.user },
                             { "state", licence.revoked ? "revoked" : "active" },
                             { "password", ! licence.passwordHash.empty() } };
    return state.dump();
}

// Opens no transaction of its own, so the event stands or falls with the caller's change. An id of
// 0 becomes a NULL licence, for an event about no licence, and an empty state becomes NULL. The
// address is kept as written and as its emailKey, by which events() filters.
void LicenceStore::record (const std::string& action, const LicenceRecord& licence, const std::string& before,
                           const std::string& after, long long now)
{
    db.query ("INSERT INTO events (at, actor, action, licence, product, email, email_key, before_state, after_state)"
              " VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)",
              { now, actor, action, licence.id == 0 ? Value() : Value (licence.id), licence.product, licence.email,
                emailKey (licence.email), before.empty() ? Value() : Value (before),
                after.empty() ? Value() : Value (after) });
}

// A field left unset in the change keeps its value, while an expiry set to the empty string
// removes the expiry. With 3 machines recorded, a limit of 2 gives belowRecorded and changes
// nothing; a limit of 3 is taken.
Changed LicenceStore::updateLicence (long long licenceId, const LicenceChange& change, long long now)
{
    Transaction transaction (db);

    // Locks the licence as an activation does, so that the machines it counts stay as counted.
    if (db.query ("UPDATE licences SET machines = machines WHERE id = $1 RETURNING id", { licenceId }).empty())
        return Changed::noLicence;

    // The UPDATE above found the row and holds it, so the optional is read without a check.
    auto before = *licenceById (licenceId);
    auto after = before;
    after.machines = change.machines.value_or (before.machines);
    after.expires = change.expires.value_or (before.expires);
    after.user = change.user.value_or (before.user);

    if (after.machines < before.used)
        return Changed::belowRecorded;

    db.query ("UPDATE licences SET machines = $2, expires = $3, user_name = $4 WHERE id = $1",
              { licenceId, after.machines, after.expires.empty() ? Value() : Value (after.expires), after.user });
    // Recorded even when the change set nothing; the two states are then equal.
    record ("licence-update", after, stateOf (before), stateOf (after), now);
    transaction.commit();
    return Changed::done;
}

// Matches only a revoked licence, so restoring twice returns false the second time and leaves one
// event. The expiry is untouched: a licence that ran out meanwhile comes back expired.
bool LicenceStore::restore (const std::string& product, const std::string& email, long long now)
{
    Transaction transaction (db);
    auto rows = db.query ("UPDATE licences SET revoked = NULL WHERE product = $1 AND email_key = $2 AND revoked IS NOT"
                          " NULL RETURNING id",
                          { product, emailKey (email) });

    if (rows.empty())
        return false;

    // The row is read after the update, so its earlier state is rebuilt from a copy with revoked
    // set again.
    auto after = *licenceById (number (rows[0][0]));
    auto before = after;
    before.revoked = true;
    record ("licence-restore", after, stateOf (before), stateOf (after), now);
    transaction.commit();
    return true;
}

bool LicenceStore::deleteLicence (long long licenceId, long long now)
{
    Transaction transaction (db);
    auto before = licenceById (licenceId);

    if (! before)
        return false;

    // What named the licence goes with it. Its orders stay, so that a shop's refund of one is known,
    // and name a number that no licence is given again.
    db.query ("DELETE FROM machines WHERE licence = $1", { licenceId });
    db.query ("DELETE FROM links WHERE licence = $1", { licenceId });
    db.query ("DELETE FROM mail WHERE licence = $1", { licenceId });
    // A machine_key is the licence's number, a space and the machine. The space before the
    // wildcard keeps licence 12 from taking the attempts of licence 123.
    db.query ("DELETE FROM attempts WHERE machine_key LIKE $1", { std::to_string (licenceId) + " %" });
    endSessions (before->email);
    // After the machines, whose rows refer to this one by a foreign key.
    db.query ("DELETE FROM licences WHERE id = $1", { licenceId });
    record ("licence-delete", *before, stateOf (*before), {}, now);
    transaction.commit();
    return true;
}

bool LicenceStore::updateProduct (const Product& product, long long now)
{
    Transaction transaction (db);
    // Read before the update, as the event needs the old path; no row means an unknown product.
    auto rows = db.query ("SELECT key_path FROM products WHERE id = $1", { product.id });

    if (rows.empty())
        return false;

    db.query ("UPDATE products SET key_path = $2 WHERE id = $1", { product.id, product.keyPath });
    LicenceRecord none;
    none.product = product.id;
    record ("product-update", none, nlohmann::json { { "key", textOf (rows[0][0]) } }.dump(),
            nlohmann::json { { "key", product.keyPath } }.dump(), now);
    transaction.commit();
    return true;
}

// All or nothing: -1 once every licence is in, else the index of the first one refused, with none
// kept. On SQLite 250 licences go in as 100, 100 and 50, and a clash at index 130 undoes the first
// hundred too.
long long LicenceStore::importLicences (const std::vector<LicenceRecord>& licences, long long now)
{
    Transaction transaction (db);
    std::set<std::string> products;

    for (auto& known : this->products())
        products.insert (known.id);

    // The first that no database could take: its product unknown, or a second licence of one product
    // for one address. Those before it are one each, so that what an insert gives back names them.
    auto refused = licences.size();
    std::vector<std::string> keys;
    std::set<std::pair<std::string, std::string>> seen;

    // Ends at the first refusal, by when keys holds an entry for every index that the batches
    // below read.
    for (size_t i = 0; i < licences.size() && refused == licences.size(); ++i)
    {
        keys.push_back (emailKey (licences[i].email));

        if (! products.count (licences[i].product) || ! seen.emplace (licences[i].product, keys[i]).second)
            refused = i;
    }

    // Many licences a statement, and their events likewise: one statement a licence was a round trip a
    // licence to PostgreSQL, minutes for a hundred thousand. A hundred a statement stays within the
    // 999 parameters that any SQLite takes.
    const size_t batch = db.isPostgres() ? 500 : 100;

    // The licences before a refused one are still tried, since one of them may clash with a stored
    // licence and the smaller index is the one to return: refused at 250 and a clash at 40 gives
    // 40.
    for (size_t start = 0; start < refused; start += batch)
    {
        auto end = std::min (start + batch, refused);
        std::string sql =
            "INSERT INTO licences (product, email, email_key, user_name, machines, expires, password_hash,"
            " created) VALUES ";
        // The time is $1 for every row. The first row's own seven are $2 to $8, the second's $9 to
        // $15, so a full SQLite batch binds 1 + 100 * 7 = 701.
        std::vector<Value> parameters { now };

        for (auto i = start; i < end; ++i)
        {
            auto& added = licences[i];
            auto first = parameters.size() + 1;
            sql += (i > start ? ", (" : "(");

            for (auto p = first; p < first + 7; ++p)
                sql += "$" + std::to_string (p) + ", ";

            sql += "$1)";
            parameters.insert (parameters.end(),
                               { added.product, added.email, keys[i], added.user, added.machines,
                                 added.expires.empty() ? Value() : Value (added.expires), added.passwordHash });
        }

        std::map<std::pair<std::string, std::string>, long long> ids;

        // DO NOTHING turns a clash into a missing row instead of an error, so the loop below can
        // tell which licence it was. Rows are matched by product and address key, not by their
        // order.
        for (auto& row : db.query (sql + " ON CONFLICT DO NOTHING RETURNING id, product, email_key", parameters))
            ids[{ textOf (row[1]), textOf (row[2]) }] = number (row[0]);

        // A licence of it for that address already there: the transaction goes back.
        for (auto i = start; i < end; ++i)
            if (! ids.count ({ licences[i].product, keys[i] }))
                return (long long) i;

        sql = "INSERT INTO events (at, actor, action, licence, product, email, email_key, before_state, after_state)"
              " VALUES ";
        parameters = { now, actor };

        for (auto i = start; i < end; ++i)
        {
            auto added = licences[i];
            added.id = ids[{ added.product, keys[i] }];
            added.used = 0;
            auto first = parameters.size() + 1;
            sql += std::string (i > start ? ", " : "") + "($1, $2, 'licence-import'";

            // The fifth value is the state after, so the NULL for the state before goes in ahead
            // of it: from first = 3 this gives $3, $4, $5, $6, NULL, $7.
            for (auto p = first; p < first + 5; ++p)
                sql += (p == first + 4 ? ", NULL, $" : ", $") + std::to_string (p);

            sql += ")";
            parameters.insert (parameters.end(), { added.id, added.product, added.email, keys[i], stateOf (added) });
        }

        db.query (sql, parameters);
    }

    if (refused < licences.size())
        return (long long) refused;

    transaction.commit();
    return -1;
}

// Pages by id: a caller passes the last id it got as afterId to go on from there. $4 is in the
// statement only when an address is given, so its parameter is added under the same condition.
std::vector<Event> LicenceStore::events (const std::string& email, long long since, long long afterId, long long limit)
{
    auto sql = std::string ("SELECT id, at, actor, action, licence, product, email, before_state, after_state"
                            " FROM events WHERE id > $1 AND at >= $2") +
               (email.empty() ? "" : " AND email_key = $4") + " ORDER BY id LIMIT $3";
    std::vector<Value> parameters { afterId, since, limit };

    if (! email.empty())
        parameters.push_back (emailKey (email));

    std::vector<Event> result;

    for (auto& row : db.query (sql, parameters))
        result.push_back ({ number (row[0]), number (row[1]), number (row[4]), textOf (row[2]), textOf (row[3]),
                            textOf (row[5]), textOf (row[6]), textOf (row[7]), textOf (row[8]) });

    return result;
}
} // namespace rsahex
