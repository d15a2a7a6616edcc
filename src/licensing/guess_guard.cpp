// Counting an attempt, waiting while the limit's worth are being checked, and judging it exactly once.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "guess_guard.h"

#include "client_address.h"

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace rsahex
{
namespace
{
constexpr auto busyPause = std::chrono::milliseconds (100);
constexpr int busyWaits = 50;

bool isBusy (Attempt::Verdict verdict)
{
    return verdict == Attempt::Verdict::busyEmail || verdict == Attempt::Verdict::busyClient ||
           verdict == Attempt::Verdict::busyMachine;
}

// Judgements the database could not take when they were made: a failure, or an attempt to forget.
struct Judgement
{
    long long id;
    bool failed;
};

std::mutex waitingLock;
std::vector<Judgement> waiting;

void keep (Judgement judgement)
{
    std::lock_guard<std::mutex> guard (waitingLock);
    waiting.push_back (judgement);
}

void writeWaiting (Attempts& attempts)
{
    std::vector<Judgement> taken;
    {
        std::lock_guard<std::mutex> guard (waitingLock);
        taken.swap (waiting);
    }

    for (size_t i = 0; i < taken.size(); ++i)
    {
        try
        {
            if (taken[i].failed)
                attempts.attemptFailed (taken[i].id);
            else
                attempts.forgetAttempt (taken[i].id);
        }
        catch (...)
        {
            for (auto rest = i; rest < taken.size(); ++rest)
                keep (taken[rest]);

            throw;
        }
    }
}
} // namespace

const char* doorName (Door door)
{
    switch (door)
    {
        case Door::device:
            return "device";
        case Door::account:
            return "account";
        case Door::vendorPassword:
            return "vendor-password";
        case Door::vendorCode:
            return "vendor-code";
        case Door::unlock:
            break;
    }

    return "unlock";
}

GuessGuard::GuessGuard (LicenceStore& storeToUse, Door door, const std::string& email, const std::string& client,
                        long long time, const std::string& trusted)
    : store (storeToUse), now (time)
{
    writeWaiting (store.attempts);
    AttemptKey key { doorName (door), email, clientGroup (client), trusted };
    counted = store.attempts.countAttempt (key, guessLimits, now);

    // A customer unlocking many machines at once waits for the checks ahead to be judged, as a guesser
    // does: only as many are checked at once as the limit, and once they fail the rest are locked.
    for (auto waits = 0; isBusy (counted.verdict) && waits < busyWaits; ++waits)
    {
        std::this_thread::sleep_for (busyPause);
        counted = store.attempts.countAttempt (key, guessLimits, now);
    }

    judged = ! admitted();
}

GuessGuard::~GuessGuard()
{
    if (judged)
        return;

    try
    {
        store.attempts.forgetAttempt (counted.id);
    }
    catch (...)
    {
        keep ({ counted.id, false });
    }
}

bool GuessGuard::locked() const
{
    return counted.verdict == Attempt::Verdict::lockedByEmail || counted.verdict == Attempt::Verdict::lockedByClient ||
           counted.verdict == Attempt::Verdict::lockedByMachine;
}

void GuessGuard::wrong (const LicenceRecord* licence)
{
    if (judged)
        return;

    judged = true;

    try
    {
        store.attempts.attemptFailed (counted.id, licence, now, &guessLimits);
    }
    catch (...)
    {
        keep ({ counted.id, true });
        throw;
    }
}

void GuessGuard::right()
{
    if (judged)
        return;

    judged = true;

    try
    {
        store.attempts.forgetAttempt (counted.id);
    }
    catch (...)
    {
        keep ({ counted.id, false });
    }
}
} // namespace rsahex
