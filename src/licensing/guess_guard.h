// The one guard of every door at which a password, a code or a token is guessed: count, check, judge.
// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include "licence_store.h"

#include <string>

namespace rsahex
{
// The doors, each with counters of its own, so that guessing at one never locks another: a product's
// unlock and deactivation (the licence's password), its other requests (renewal tokens, trials), the
// customer's sign-in, and the vendor's password and code.
enum class Door
{
    unlock,
    device,
    account,
    vendorPassword,
    vendorCode
};

// Limits on failed guesses at each door within a window of 15 minutes: an address, a client (an IPv6
// address by its /64), and apart from them each machine a licence records and each browser that the
// address knows.
constexpr GuessLimits guessLimits { 10, 100, 15 * 60, 10 };

// How a door uses it:
//
//     GuessGuard guess (store, Door::account, email, client, now, trustedKey);
//     if (! guess.admitted())
//         tell guess.locked() ? "locked until " + guess.lockedUntil() : "busy: try again in a moment";
//     check the secret, then call exactly one of guess.wrong (licence) or guess.right().
//
// - The attempt is counted before the check, so that no more than the limit are ever checked at once,
//   across threads and servers that share the database.
// - While as many as the limit are being checked, the guard waits up to 5 s for them to be judged,
//   then says busy: busy is never told as locked.
// - Only wrong() makes a failure: a secret checked and found wrong. An attempt left any other way (the
//   password could not be checked, no key to sign with, the database failing, an exception) counts for
//   nothing, whatever happens after the check. A judgement that the database cannot take is kept in the
//   process (which serves one database) and written before the next attempt is counted.
// - Throws DatabaseError when the attempt cannot be counted: nothing is counted then.
class GuessGuard
{
public:
    // trusted: the key of the machine the licence records (machineKeyOf) or of the browser the
    // address knows (deviceKeyPrefix and its cookie's hash), whose limit is then the only one.
    GuessGuard (LicenceStore& store, Door door, const std::string& email, const std::string& client, long long now,
                const std::string& trusted = {});
    ~GuessGuard();

    GuessGuard (const GuessGuard&) = delete;
    GuessGuard& operator= (const GuessGuard&) = delete;

    bool admitted() const
    {
        return counted.verdict == Attempt::Verdict::counted;
    }
    bool locked() const;
    const Attempt& attempt() const
    {
        return counted;
    }
    long long lockedUntil() const
    {
        return counted.lockedUntil;
    }

    // The secret was checked and is wrong: put down for the licence, when there is one.
    void wrong (const LicenceRecord* licence = nullptr);
    // The secret was checked and is right.
    void right();

private:
    LicenceStore& store;
    long long now;
    Attempt counted;
    bool judged = false;
};

const char* doorName (Door door);
} // namespace rsahex
