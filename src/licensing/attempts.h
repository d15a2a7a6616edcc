// Recent attempts at passwords and codes, and the limits on guessing that they are counted against.
// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include "store_part.h"

#include <string>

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
        lockedByMachine, // the machine or browser that the address knows
        busyMachine
    };

    Verdict verdict = Verdict::counted;
    long long id = 0;          // when counted
    long long lockedUntil = 0; // when locked: the time the limit lets go
};

// An address and a client have limits of their own; so has each machine that a licence records, and
// each browser that signed in as the address before, whose attempts the others' failures never lock.
struct GuessLimits
{
    long long perEmail, perClient, window, perMachine;
};

// Whose attempt it is. Each door (unlock, device, account, vendor-password, vendor-code) counts apart.
struct AttemptKey
{
    std::string door;
    std::string email;   // empty for a request that names none: the client's limit alone
    std::string client;  // as the limits group clients (clientGroup)
    std::string trusted; // the key of a recorded machine or known browser, or empty
};

// The trusted key of a browser that the address knows: the prefix, then its cookie's hash. A recorded
// machine's is "LICENCE MACHINE", which never begins so.
inline const char* const deviceKeyPrefix = "device ";

class Attempts : public StorePart
{
public:
    using StorePart::StorePart;

    // Counts the attempt, unless its limit was already reached within the window, in one transaction
    // that parallel attempts of the same limit wait for, so that no more than the limit are ever let
    // through to a check. With a trusted key, its own limit is the only one: the attempt still counts
    // towards the address's and the client's, for the attempts from elsewhere. An attempt still
    // unjudged after a minute was left by a server that stopped: it counts for nothing.
    Attempt countAttempt (const AttemptKey& key, const GuessLimits& limits, long long now);

    // A wrong password or code, put down in the audit trail when it was for a licence, with the lock
    // it starts when it reaches one of the limits.
    void attemptFailed (long long id, const LicenceRecord* licence = nullptr, long long now = 0,
                        const GuessLimits* limits = nullptr);
    // An attempt that was right, or that the server could not judge: it counts for nothing.
    void forgetAttempt (long long id);

    // The unlock's password was right, in the caller's transaction: the count of the machine that the
    // licence recorded before is cleared, or else the address's, so that the customer's success never
    // gives back the guesses of someone elsewhere.
    void unlockRight (const std::string& email, long long licenceId, const std::string& machine, bool recordedBefore);
    // The counts of a deleted licence's machines, in the caller's transaction.
    void forgetLicence (long long licenceId);
    // A recorded machine's count follows it to its new ID, in the caller's transaction.
    void machineMoved (long long licenceId, const std::string& from, const std::string& to);

    // A browser that signed in at the door's pages as the address: its cookie's hash, kept for
    // deviceDays, the address's newest mostDevices of them.
    void rememberDevice (const std::string& hash, const std::string& door, const std::string& email, long long now);
    bool knowsDevice (const std::string& hash, const std::string& door, const std::string& email, long long now);
    void forgetDevice (const std::string& hash);
    // Every browser the door's pages knew as the address, in the caller's transaction: its sessions
    // ended, none of them keeps a limit of its own.
    void forgetDevices (const std::string& door, const std::string& email);

    static constexpr long long deviceDays = 30;
    static constexpr long long mostDevices = 10;

private:
    void lockAttempts (const std::string& door, const std::string& emailKey, const std::string& client,
                       const Value& trusted);
};
} // namespace rsahex
