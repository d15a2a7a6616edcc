// Recent attempts at passwords, and the limits on guessing that they are counted against.
#pragma once

#include "store_part.h"

#include <optional>
#include <string>
#include <utility>

namespace rsahex
{
// One attempt at a password, counted before the password is checked.
struct Attempt
{
    enum class Verdict
    {
        counted,
        lockedByEmail, // failures reached the limit
        lockedByClient,
        busyEmail, // as many attempts as the limit are being checked now
        busyClient,
        lockedByMachine,
        busyMachine
    };

    Verdict verdict = Verdict::counted;
    long long id = 0;          // when counted
    long long lockedUntil = 0; // when locked: the time the limit lets go
};

// An address and a client address have limits of their own; so has each machine that a licence records,
// whose requests the others' failures never lock out.
struct GuessLimits
{
    long long perEmail, perClient, window, perMachine;
};

class Attempts : public StorePart
{
public:
    using StorePart::StorePart;

    // Counts the attempt, unless its limit was already reached within the window, in one transaction
    // that parallel attempts of the same limit wait for, so that no more than the limit are ever let
    // through to a password check. With a machine that the licence records, the machine's own limit is
    // the only one: the attempt still counts towards the address's and the client's, for the
    // requests from elsewhere. An empty address (a product's request that names none) counts
    // against the client's limit alone.
    Attempt countAttempt (const std::string& email, const std::string& client, const GuessLimits& limits, long long now,
                          const std::optional<std::pair<long long, std::string>>& recorded = {});

    // A wrong password, put down in the audit trail when it was for a licence, with the lock it
    // starts when it reaches one of the limits; an attempt that the server could not judge is not the
    // customer's guess.
    void attemptFailed (long long id, const LicenceRecord* licence = nullptr, long long now = 0,
                        const GuessLimits* limits = nullptr);
    void forgetAttempt (long long id);

private:
    void lockAttempts (const std::string& emailKey, const std::string& client, const Value& machineKey);
};
} // namespace rsahex
