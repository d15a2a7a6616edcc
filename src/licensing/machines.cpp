// The machines each licence unlocks: an activation records one, with the licence locked; the vendor
// and the customer free them.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "machines.h"

#include "attempts.h"
#include "audit_trail.h"
#include "key_loading.h"
#include "licence_state.h"
#include "licences.h"
#include "mail_queue.h"
#include "store_rows.h"
#include "unlock_request.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace rsahex
{
namespace
{
// The licence, used now: writing its row locks it until the transaction ends.
const std::string useLicence =
    "UPDATE licences SET last_used = $2 WHERE id = $1 RETURNING " + licenceColumnsOf ("licences");

// Revoked, expired, or not known to be valid: anything but recorded stops the activation.
Activation judge (const LicenceRecord& licence, long long now, juce::Time& expiry)
{
    if (licence.revoked)
        return Activation::revoked;

    // A date that cannot be read is no proof that the licence is still valid.
    if (! licence.expires.empty() && ! readDay (licence.expires, expiry))
        return Activation::badExpiry;

    if (hasExpired (licence.expires, now))
        return Activation::expired;

    return Activation::recorded;
}
} // namespace

// A machine ID as the caller got it, as it is recorded; a text that is no machine ID names none.
std::string Machines::recordedId (const std::string& machine)
{
    return isMachineId (machine) ? inCapitals (machine) : std::string();
}

std::vector<MachineRecord> Machines::machines (long long licenceId)
{
    std::vector<MachineRecord> result;

    for (auto& row : db.query ("SELECT machine, os, first_seen, last_seen FROM machines WHERE licence = $1"
                               " ORDER BY first_seen, machine",
                               { licenceId }))
        result.push_back ({ textOf (row[0]), textOf (row[1]), number (row[2]), number (row[3]) });

    return result;
}

void Machines::forgetLicence (long long licenceId)
{
    db.query ("DELETE FROM machines WHERE licence = $1", { licenceId });
}

bool Machines::freeMachine (long long licenceId, const std::string& machine, long long now)
{
    Transaction transaction (db);

    if (! dropMachine (licenceId, recordedId (machine), now))
        return false;

    transaction.commit();
    return true;
}

// The machine's row and its event, in the caller's transaction.
bool Machines::dropMachine (long long licenceId, const std::string& machine, long long now, const std::string& action)
{
    auto rows =
        db.query ("DELETE FROM machines WHERE licence = $1 AND machine = $2 RETURNING os", { licenceId, machine });

    if (rows.empty())
        return false;

    part<AuditTrail>().record (action, *part<Licences>().licenceById (licenceId),
                               nlohmann::json { { "machine", machine }, { "os", textOf (rows[0][0]) } }.dump(), {},
                               now);
    return true;
}

// The record, its token and its count of attempts follow the machine's new ID, in the caller's
// transaction; not onto a record of its own, which an unlock of the new ID may have made meanwhile.
bool Machines::moveMachine (const LicenceRecord& licence, const std::string& from, const std::string& to, long long now)
{
    if (from == to || records (licence.id, to) ||
        db.query ("UPDATE machines SET machine = $3 WHERE licence = $1 AND machine = $2 RETURNING os",
                  { licence.id, from, to })
            .empty())
        return false;

    part<Attempts>().machineMoved (licence.id, from, to);
    part<AuditTrail>().record ("machine-move", licence, nlohmann::json { { "machine", from } }.dump(),
                               nlohmann::json { { "machine", to } }.dump(), now);
    return true;
}

long long Machines::seatsChangedRecently (long long licenceId, long long now)
{
    return number (db.query ("SELECT COUNT(*) FROM events WHERE licence = $1 AND action IN ('machine-deactivate',"
                             " 'machine-move') AND at > $2",
                             { licenceId, now - 30 * 86400 })[0][0]);
}

ActivationResult Machines::activate (long long licenceId, const std::string& asked, const std::string& os,
                                     long long now, bool recordedBefore, const std::string& recordedAsAsked,
                                     long long moves)
{
    auto machine = recordedId (asked), recordedAs = recordedId (recordedAsAsked);
    Transaction transaction (db);
    ActivationResult result { Activation::gone, {}, {}, machine };

    if (machine.empty())
        return result;

    // Writing the licence's row first locks it: a parallel activation, revocation or freeing of the
    // same licence waits here until this one has committed, and then sees what it recorded.
    auto rows = db.query (useLicence, { licenceId, now });

    if (rows.empty())
        return result;

    // The password was right: its count is cleared, whatever the licence's state. A password changed
    // since the check does not undo it: the check was right when it was made.
    auto& licence = result.licence = licenceOf (rows[0]);

    part<Attempts>().unlockRight (licence.email, licenceId, recordedAs.empty() ? machine : recordedAs, recordedBefore);

    result.activation = judge (licence, now, result.expiry);

    // Past the bound the machine stays where it is recorded, and its key file names that ID, which
    // its request says it still has: a machine that only claims the ID gets a key file it cannot use.
    if (result.activation == Activation::recorded && ! recordedAs.empty() && recordedAs != machine)
    {
        auto moved = seatsChangedRecently (licenceId, now) < moves && moveMachine (licence, recordedAs, machine, now);

        if (! moved && ! records (licenceId, machine) && records (licenceId, recordedAs))
            result.machine = recordedAs;
    }

    if (result.activation == Activation::recorded &&
        ! db.query ("UPDATE machines SET last_seen = $3 WHERE licence = $1 AND machine = $2 RETURNING machine",
                    { licenceId, result.machine, now })
              .empty())
        result.activation = Activation::known;

    if (result.activation == Activation::recorded)
    {
        licence.used = number (db.query ("SELECT COUNT(*) FROM machines WHERE licence = $1", { licenceId })[0][0]);

        if (licence.used >= licence.machines)
            result.activation = Activation::full;
        else
        {
            db.query ("INSERT INTO machines (licence, machine, os, first_seen, last_seen) VALUES ($1, $2, $3, $4, $4)",
                      { licenceId, machine, os, now });
            part<AuditTrail>().record ("machine-add", licence, {},
                                       nlohmann::json { { "machine", machine }, { "os", os } }.dump(), now);
        }

        licence.used += result.activation == Activation::recorded ? 1 : 0;
    }

    transaction.commit();
    return result;
}

bool Machines::records (long long licenceId, const std::string& machine)
{
    return ! db.query ("SELECT 1 FROM machines WHERE licence = $1 AND machine = $2",
                       { licenceId, recordedId (machine) })
                 .empty();
}

std::string Machines::recordedAmong (long long licenceId, const std::vector<std::string>& asked)
{
    std::string found;
    long long firstSeen = 0;
    std::vector<std::string> machines;

    for (auto& machine : asked)
        machines.push_back (recordedId (machine));

    for (auto& machine : machines)
    {
        auto rows =
            db.query ("SELECT first_seen FROM machines WHERE licence = $1 AND machine = $2", { licenceId, machine });

        if (! rows.empty() && (found.empty() || number (rows[0][0]) < firstSeen))
        {
            found = machine;
            firstSeen = number (rows[0][0]);
        }

        if (! found.empty() && machine == machines.front())
            break;
    }

    return found;
}

void Machines::setToken (long long licenceId, const std::string& machine, const std::string& tokenHash)
{
    db.query ("UPDATE machines SET token_hash = $3 WHERE licence = $1 AND machine = $2",
              { licenceId, recordedId (machine), tokenHash });
}

CustomerFree Machines::deactivate (long long licenceId, const std::string& recordedAsAsked, long long limit,
                                   long long now, bool recordedBefore)
{
    auto recordedAs = recordedId (recordedAsAsked);
    Transaction transaction (db);
    auto rows = db.query ("UPDATE licences SET last_used = $2 WHERE id = $1 RETURNING email", { licenceId, now });

    if (rows.empty())
        return CustomerFree::noMachine;

    // The password was right, whatever follows.
    part<Attempts>().unlockRight (textOf (rows[0][0]), licenceId, recordedAs, recordedBefore);

    auto outcome = CustomerFree::freed;

    if (recordedAs.empty() || ! records (licenceId, recordedAs))
        outcome = CustomerFree::noMachine;
    else if (seatsChangedRecently (licenceId, now) >= limit)
        outcome = CustomerFree::limitReached;
    else
        dropMachine (licenceId, recordedAs, now, "machine-deactivate");

    transaction.commit();
    return outcome;
}

ActivationResult Machines::renew (const std::string& product, const std::string& tokenHash,
                                  const std::vector<std::string>& asked, long long now)
{
    std::vector<std::string> machines;

    for (auto& machine : asked)
        machines.push_back (recordedId (machine));

    Transaction transaction (db);
    ActivationResult result { Activation::gone, {}, {}, {} };
    auto found = db.query ("SELECT m.licence FROM machines m JOIN licences l ON l.id = m.licence"
                           " WHERE m.token_hash = $1 AND l.product = $2",
                           { tokenHash, product });

    if (found.size() != 1)
        return result;

    // Locked as an activation locks it, then read again: a revocation or a freeing committed since
    // is seen.
    auto rows = db.query (useLicence, { number (found[0][0]), now });
    auto recorded = rows.empty() ? decltype (rows) {}
                                 : db.query ("SELECT machine FROM machines WHERE licence = $1 AND token_hash = $2",
                                             { number (found[0][0]), tokenHash });

    if (recorded.empty() || std::find (machines.begin(), machines.end(), textOf (recorded[0][0])) == machines.end())
        return result;

    auto& licence = result.licence = licenceOf (rows[0]);
    result.activation = judge (licence, now, result.expiry);

    if (result.activation != Activation::recorded)
        return result;

    result.activation = Activation::known;
    result.machine = textOf (recorded[0][0]);
    db.query ("UPDATE machines SET last_seen = $3 WHERE licence = $1 AND machine = $2",
              { licence.id, result.machine, now });
    part<AuditTrail>().record ("machine-renew", licence, {}, nlohmann::json { { "machine", result.machine } }.dump(),
                               now);
    transaction.commit();
    return result;
}

long long Machines::freesByCustomer (long long licenceId, long long since)
{
    return number (db.query ("SELECT COUNT(*) FROM events WHERE licence = $1 AND action = 'machine-free' AND"
                             " actor LIKE 'customer%' AND at >= $2",
                             { licenceId, since })[0][0]);
}

CustomerFree Machines::freeByCustomer (long long licenceId, const std::string& asked, long long since, long long limit,
                                       long long now, const std::string& client)
{
    auto machine = recordedId (asked);

    Transaction transaction (db);

    // Writing the licence's row locks it, as an activation does: the frees of one licence take turns
    // on PostgreSQL too (SQLite's write lock already puts every transaction in turn), and each counts
    // the ones committed before it.
    if (db.query ("UPDATE licences SET machines = machines WHERE id = $1 RETURNING id", { licenceId }).empty())
        return CustomerFree::noMachine;

    if (freesByCustomer (licenceId, since) >= limit)
        return CustomerFree::limitReached;

    if (! dropMachine (licenceId, machine, now))
        return CustomerFree::noMachine;

    auto licence = *part<Licences>().licenceById (licenceId);
    part<MailQueue>().queueMail (
        mailKind::machineFreed, licenceId, licence.email, now,
        nlohmann::json { { "machine", machine }, { "at", now }, { "address", client } }.dump());
    transaction.commit();
    return CustomerFree::freed;
}
} // namespace rsahex
