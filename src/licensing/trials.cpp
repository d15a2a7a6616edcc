// Trials, each kept with the IDs of its machine and put down in the audit trail.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "trials.h"

#include "audit_trail.h"
#include "store_rows.h"

#include <nlohmann/json.hpp>

namespace rsahex
{
TrialResult Trials::startTrial (const std::string& product, const std::vector<std::string>& machines,
                                const std::string& client, long long now)
{
    Transaction transaction (db);
    TrialResult result;
    // Setting trial_days to itself changes no value but locks the row until the transaction ends.
    // It has to come before the look at trial_machines, or two requests could both find a machine
    // unused.
    auto rows =
        db.query ("UPDATE products SET trial_days = trial_days WHERE id = $1 RETURNING trial_days", { product });

    // An unknown product gives no row; the result still says noTrial.
    if (rows.empty() || number (rows[0][0]) <= 0)
        return result;

    // One known ID is enough to refuse: with B recorded, a request for A and B gets no trial,
    // though A is new.
    for (auto& machine : machines)
        if (! db.query ("SELECT 1 FROM trial_machines WHERE product = $1 AND machine = $2", { product, machine })
                  .empty())
        {
            result.start = TrialStart::used;
            return result;
        }

    std::string joined;

    for (auto& machine : machines)
        joined += (joined.empty() ? "" : ",") + machine;

    result.start = TrialStart::started;
    // Days to seconds: 14 days from 1000000 expire at 2209600.
    result.expires = now + number (rows[0][0]) * 86400;
    // The list must hold at least one ID, as front() on an empty vector is undefined. The returned
    // id ties the rows below to this trial.
    auto id = number (db.query ("INSERT INTO trials (product, machine, machines, client, at, expires) VALUES ($1, $2,"
                                " $3, $4, $5, $6) RETURNING id",
                                { product, machines.front(), joined, client, now, result.expires })[0][0]);

    // These rows are what the check above finds at the next request, whichever of the IDs it
    // brings.
    for (auto& machine : machines)
        db.query ("INSERT INTO trial_machines (product, machine, trial) VALUES ($1, $2, $3)", { product, machine, id });

    // A trial has no licence, so the event gets a blank record that names just the product.
    LicenceRecord none;
    none.product = product;
    part<AuditTrail>().record ("trial", none, {},
                               nlohmann::json { { "machine", machines.front() },
                                                { "machines", joined },
                                                { "client", client },
                                                { "expires", result.expires } }
                                   .dump(),
                               now);
    // Committed last, so that the trial, its machine rows and its event are stored together.
    transaction.commit();
    return result;
}

std::vector<TrialRecord> Trials::trials (const std::string& product)
{
    std::vector<TrialRecord> result;
    // The columns stand in the order of TrialRecord's members, which are filled by position below;
    // change both together.
    auto sql = std::string ("SELECT product, machine, machines, client, at, expires FROM trials") +
               (product.empty() ? "" : " WHERE product = $1") + " ORDER BY id";
    // The parameter is passed just when the text contains $1.
    auto rows = product.empty() ? db.query (sql) : db.query (sql, { product });

    for (auto& row : rows)
        result.push_back (
            { textOf (row[0]), textOf (row[1]), textOf (row[2]), textOf (row[3]), number (row[4]), number (row[5]) });

    return result;
}
} // namespace rsahex
