// One line a second for each reason a flood's connections are closed, with their count.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "refusal_lines.h"

namespace rsahex
{
// Keeps one burst for each reason: when its current second ends, and how many closings it has
// counted. admit opens a burst or adds to its count, ended turns the counts of finished seconds
// into lines, and nextDue gives the earliest time such a line is due. These three take the mutex;
// endSeconds does not, so it must be called with the mutex held.
std::vector<std::string> RefusalLines::endSeconds (Clock::time_point now)
{
    std::vector<std::string> lines;

    for (auto burst = bursts.begin(); burst != bursts.end();)
    {
        if (now < burst->second.secondEnds)
        {
            ++burst;
            continue;
        }

        // A second without one ends the burst: the next closing has its own line again.
        if (burst->second.counted == 0)
        {
            burst = bursts.erase (burst);
            continue;
        }

        lines.push_back ("rsahex-unlockd: " + burst->first + " x " + std::to_string (burst->second.counted) +
                         " more in the last second");
        // The new second runs from now, not from the old end, so a late call gives one line and
        // not one for each second missed.
        burst->second = { now + std::chrono::seconds (1), 0 };
        ++burst;
    }

    return lines;
}

bool RefusalLines::admit (const std::string& reason, Clock::time_point now)
{
    std::lock_guard<std::mutex> lock (mutex);
    auto found = bursts.find (reason);

    // endSeconds may not have run since this second ended, so a quiet burst is ended here as well.
    if (found != bursts.end() && now >= found->second.secondEnds && found->second.counted == 0)
    {
        bursts.erase (found);
        found = bursts.end();
    }

    if (found == bursts.end())
    {
        bursts[reason] = { now + std::chrono::seconds (1), 0 };
        return true;
    }

    ++found->second.counted;
    return false;
}

std::vector<std::string> RefusalLines::ended (Clock::time_point now)
{
    std::lock_guard<std::mutex> lock (mutex);
    return endSeconds (now);
}

std::optional<RefusalLines::Clock::time_point> RefusalLines::nextDue()
{
    std::lock_guard<std::mutex> lock (mutex);
    std::optional<Clock::time_point> due;

    for (auto& [reason, burst] : bursts)
        if (burst.counted > 0 && (! due || burst.secondEnds < *due))
            due = burst.secondEnds;

    return due;
}
} // namespace rsahex
