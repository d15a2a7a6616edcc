// How long the server keeps what it no longer needs: what a session, a link, a mail or a shop's
// event leaves behind is deleted once it is older than the vendor keeps records.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "licence_store.h"

#include "store_rows.h"

#include <ctime>

namespace rsahex
{
long long LicenceStore::prune (long long before, std::optional<long long> auditBefore)
{
    // Each table on its own, outside a transaction: a large deletion holds no lock that requests wait on
    // for long. The count is for the log, taken just before.
    static const std::pair<const char*, const char*> kept[] = {
        { "sessions", "created < $1" },
        { "links", "(used IS NOT NULL AND used < $1) OR expires < $1" },
        { "mail", "sent IS NOT NULL AND sent < $1" },
        { "kept_answers", "created < $1" },
        { "store_events", "at < $1" },
        // The deactivations, moves and customer's frees of the last 30 days are what their bounds
        // count: an audit trail kept for fewer days keeps them until then.
        { "events", "at < $1 AND (action NOT IN ('machine-deactivate', 'machine-move', 'machine-free') OR at < $2)" },
    };
    auto boundsSince = (long long) std::time (nullptr) - 30 * 86400;
    long long deleted = 0;

    for (auto& table : kept)
    {
        auto audit = std::string (table.first) == "events";

        if (audit && ! auditBefore)
            continue;

        Value time = audit ? *auditBefore : before;
        auto condition = std::string (" FROM ") + table.first + " WHERE " + table.second;
        auto values = audit ? std::vector<Value> { time, boundsSince } : std::vector<Value> { time };
        deleted += number (db.query ("SELECT COUNT(*)" + condition, values)[0][0]);
        db.query ("DELETE" + condition, values);
    }

    return deleted;
}
} // namespace rsahex
