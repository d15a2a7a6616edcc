// A long command's progress line on standard error, at a terminal only.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "progress.h"

#include <cstdio>
#include <unistd.h>

namespace rsahex
{
namespace
{
// 1234567 as "1,234,567".
std::string grouped (long long value)
{
    // A negative count is shown as 0, so no minus sign can upset the grouping.
    auto digits = std::to_string (value < 0 ? 0 : value);

    // Works from the right, so a comma put in never shifts the places still to come: 1234567 gets
    // one at 4, then at 1. The index is signed because one or two digits make it negative, which
    // ends the loop at once.
    for (auto at = (long long) digits.size() - 3; at > 0; at -= 3)
        digits.insert ((size_t) at, ",");

    return digits;
}

std::string duration (double seconds)
{
    // Rounded before the unit is chosen, so 59.6 gives "1 min 00 s" and not "60 s".
    auto whole = (long long) (seconds + 0.5);

    if (whole < 60)
        return std::to_string (whole) + " s";

    auto minutes = whole / 60, rest = whole % 60;
    return std::to_string (minutes) + " min " + (rest < 10 ? "0" : "") + std::to_string (rest) + " s";
}
} // namespace

Progress::Progress (std::string rowsName, long long rows, bool show)
    : what (std::move (rowsName)), total (rows), onTerminal (show && isatty (STDERR_FILENO) == 1),
      started (std::chrono::steady_clock::now()),
      lastDrawn (started - std::chrono::seconds (1)) // the first figures are shown at once
{
}

Progress::~Progress()
{
    // Ends a line left open when the command leaves early; after finish() drawn is false, so
    // nothing is written twice.
    if (drawn)
        finish();
}

void Progress::setTotal (long long rows)
{
    total = rows;
}

void Progress::update (long long rowsDone)
{
    // Kept even when the drawing is skipped, so that finish() shows the latest count.
    done = rowsDone;

    if (! onTerminal || std::chrono::steady_clock::now() - lastDrawn < std::chrono::milliseconds (200))
        return;

    draw (false);
}

void Progress::finish()
{
    if (onTerminal && (drawn || done > 0))
        draw (true);

    // Makes later updates and a second finish() silent, and shown() false.
    onTerminal = false;
    drawn = false;
}

void Progress::draw (bool last)
{
    lastDrawn = std::chrono::steady_clock::now();
    auto seconds = std::chrono::duration<double> (lastDrawn - started).count();
    // The average since construction, not the latest speed: 1000 of 4000 rows in 10 s is 100 a
    // second, so 30 s left.
    auto rate = seconds > 0 ? (double) done / seconds : 0.0;
    auto line = grouped (done) + (total > 0 ? " of " + grouped (total) : std::string()) + " " + what;

    if (seconds > 0)
        line += ", " + grouped ((long long) rate) + " a second";

    if (last)
        line += ", " + duration (seconds) + " in all";
    else if (total > done && rate > 0)
        line += ", " + duration ((double) (total - done) / rate) + " left";

    // \r and "erase to the line's end": each line is written over the last, whatever its length.
    std::fprintf (stderr, "\r%s\x1b[K%s", line.c_str(), last ? "\n" : "");
    std::fflush (stderr);
    drawn = true;
}
} // namespace rsahex
