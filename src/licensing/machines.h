// The machines that each licence unlocks: recorded by an activation, freed by the vendor or the
// customer.
// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include "store_part.h"

#include <juce_core/juce_core.h>

#include <string>
#include <vector>

namespace rsahex
{
struct MachineRecord
{
    std::string machine, os;
    long long firstSeen = 0, lastSeen = 0;
};

// What an activation found, judged with the licence locked.
enum class Activation
{
    recorded, // a new machine, now counted
    known,    // recorded before
    full,     // new, and the licence has no machine left
    revoked,
    expired,
    badExpiry, // the stored expiry date cannot be read
    gone       // the licence was deleted since its password was checked
};

struct ActivationResult
{
    Activation activation;
    LicenceRecord licence; // as the transaction read it
    juce::Time expiry;     // when the licence expires; zero for never
    std::string machine;   // the ID the machine is recorded under, which its key file names
};

// What a customer's own freeing of a machine found.
enum class CustomerFree
{
    freed,
    noMachine,   // the licence records no such machine
    limitReached // the customer freed as many of the licence's machines as they may within the time
};

// Every machine ID is taken as the caller got it and recorded in capitals, as products compare them
// without regard to ASCII case; a text that is no machine ID matches none.
class Machines : public StorePart
{
public:
    using StorePart::StorePart;

    std::vector<MachineRecord> machines (long long licenceId);
    bool freeMachine (long long licenceId, const std::string& machine, long long now);

    long long freesByCustomer (long long licenceId, long long since);
    // Frees the machine unless the customer freed the limit since the time given: counted and freed
    // in one transaction with the licence locked, so that frees sent at once, to any of the servers
    // of the database, never pass the limit. The customer is mailed a notice of it, with the client's
    // address when one is given.
    CustomerFree freeByCustomer (long long licenceId, const std::string& machine, long long since, long long limit,
                                 long long now, const std::string& client = {});

    // In one transaction, with the licence locked, so that parallel requests never pass its count: the
    // revocation, the expiry and the machines as they are when the machine is recorded. Its password
    // was right, so its count of attempts is cleared in the same transaction: the address's, or, for
    // a machine the licence recorded before, that machine's alone, so that the customer's success
    // never gives back the guesses of someone elsewhere.
    // A machine recorded under another of its IDs (recordedAs) takes no new seat. It moves to this ID
    // only as a deactivation frees a seat, within the same bound (moves, the licence's moves and
    // deactivations in any 30 days), since the key file of the ID it leaves keeps working until it
    // expires; beyond the bound it is served under the ID it is recorded under.
    ActivationResult activate (long long licenceId, const std::string& machine, const std::string& os, long long now,
                               bool recordedBefore = false, const std::string& recordedAs = {}, long long moves = 0);

    // Every machine of a licence being deleted, in the caller's transaction.
    void forgetLicence (long long licenceId);

    // Whether the licence records the machine.
    bool records (long long licenceId, const std::string& machine);

    // Which of a machine's IDs the licence records it under: the first of them, if it is recorded
    // under that, else the one it was recorded under first; empty when none.
    std::string recordedAmong (long long licenceId, const std::vector<std::string>& machines);

    // The hash of the token that lets the machine renew its key file, in place of the one it had.
    void setToken (long long licenceId, const std::string& machine, const std::string& tokenHash);

    // The product's own freeing of the machine it runs on (recorded as recordedAs): at most limit in
    // the licence's last 30 days, counted and freed with the licence locked, as the customer's are,
    // apart from the customer's frees. Its password was right: its attempts are cleared as an
    // activation clears them.
    CustomerFree deactivate (long long licenceId, const std::string& recordedAs, long long limit, long long now,
                             bool recordedBefore);

    // The machine that the token was given to, for a licence of the product, judged as an activation
    // judges it (known, revoked, expired, badExpiry; gone for a token unknown or a machine whose IDs
    // do not include the one it is recorded under). It stays under the ID it is recorded under: a
    // token, which a copy of the product's saved state holds, never moves a seat.
    ActivationResult renew (const std::string& product, const std::string& tokenHash,
                            const std::vector<std::string>& machines, long long now);

private:
    static std::string recordedId (const std::string& machine);
    // The licence's deactivations and moves within the 30 days before now: one bound holds both.
    long long seatsChangedRecently (long long licenceId, long long now);
    bool dropMachine (long long licenceId, const std::string& machine, long long now,
                      const std::string& action = "machine-free");
    bool moveMachine (const LicenceRecord& licence, const std::string& from, const std::string& to, long long now);
};
} // namespace rsahex
