// The log lines of connections closed without an answer, bounded: a flood of slow clients closes
// thousands a second, and a line for each would fill the disk.
// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace rsahex
{
// For each reason ("408 too-slow"), the first closing of a burst has its own line at once; those that
// follow within its second are counted, and each second of the burst ends with one line of how many.
// A second without any ends the burst. All of it from any thread.
class RefusalLines
{
public:
    using Clock = std::chrono::steady_clock;

    // Whether this closing has a line of its own; false: it is counted in its second's line.
    bool admit (const std::string& reason, Clock::time_point now);

    // The lines of the seconds that have ended by now, one a reason that was counted in it.
    std::vector<std::string> ended (Clock::time_point now);

    // When the next of those lines is due, if one is.
    std::optional<Clock::time_point> nextDue();

private:
    struct Burst
    {
        Clock::time_point secondEnds;
        size_t counted = 0;
    };

    std::vector<std::string> endSeconds (Clock::time_point now);

    std::mutex mutex;
    std::map<std::string, Burst> bursts;
};
} // namespace rsahex
