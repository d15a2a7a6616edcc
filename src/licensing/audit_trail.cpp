// The audit trail that every change writes in the same transaction as the change itself.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "audit_trail.h"

#include "licence_state.h"
#include "store_rows.h"

#include <ctime>

#include <nlohmann/json.hpp>

namespace rsahex
{
// Its state as the clock reads while the change is written.
std::string stateOf (const LicenceRecord& licence)
{
    // No expiry is written as JSON null rather than an empty string, and of the password only
    // whether a hash exists.
    nlohmann::json state = { { "machines", licence.machines },
                             { "expires",
                               licence.expires.empty() ? nlohmann::json() : nlohmann::json (licence.expires) },
                             { "user", licence.user },
                             { "state", recordedState (licenceState (licence, (long long) std::time (nullptr))) },
                             { "password", ! licence.passwordHash.empty() } };
    return state.dump();
}

void AuditTrail::record (const std::string& action, const LicenceRecord& licence, const std::string& before,
                         const std::string& after, long long now)
{
    // A licence numbered 0, such as the empty record put down for an export, is stored as NULL, as
    // is an empty state. The address is kept as written beside its key, which is what searches
    // compare.
    db.query ("INSERT INTO events (at, actor, action, licence, product, email, email_key, before_state, after_state)"
              " VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)",
              { now, actor, action, licence.id == 0 ? Value() : Value (licence.id), licence.product, licence.email,
                emailKey (licence.email), before.empty() ? Value() : Value (before),
                after.empty() ? Value() : Value (after) });
}

// To read on, pass the last event's id as afterId: the comparison is strict, so that event is not
// repeated.
std::vector<Event> AuditTrail::events (const std::string& email, long long since, long long afterId, long long limit)
{
    // The address takes $4, though it stands before $3 in the text, so that the first three
    // parameters keep their places with or without it.
    auto sql = std::string ("SELECT id, at, actor, action, licence, product, email, before_state, after_state"
                            " FROM events WHERE id > $1 AND at >= $2") +
               (email.empty() ? "" : " AND email_key = $4") + " ORDER BY id LIMIT $3";
    std::vector<Value> parameters { afterId, since, limit };

    if (! email.empty())
        parameters.push_back (emailKey (email));

    std::vector<Event> result;

    // Event declares its three numbers before its strings, so the licence, row[4], comes ahead of
    // row[2].
    for (auto& row : db.query (sql, parameters))
        result.push_back ({ number (row[0]), number (row[1]), number (row[4]), textOf (row[2]), textOf (row[3]),
                            textOf (row[5]), textOf (row[6]), textOf (row[7]), textOf (row[8]) });

    return result;
}

long long AuditTrail::eventsAbout()
{
    // An aggregate without GROUP BY gives one row even for an empty table, so at(0) holds; both
    // values are then NULL.
    auto row = db.query ("SELECT MIN(id), MAX(id) FROM events").at (0);
    // Ids 5 to 9 give 9 - 5 + 1 = 5; gaps in the numbering are counted as events.
    return row[0] ? number (row[1]) - number (row[0]) + 1 : 0;
}
} // namespace rsahex
