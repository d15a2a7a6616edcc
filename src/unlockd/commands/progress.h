// How far a long command has got, shown on a terminal and nowhere else.
// SPDX-License-Identifier: AGPL-3.0-or-later
// Rows done, their rate and the time left, on one line of standard error that is written over; nothing
// at all where standard error is not a terminal.
#pragma once

#include <chrono>
#include <string>

namespace rsahex
{
class Progress
{
public:
    // what: the rows' name, as "licences imported"; total: how many there will be, 0 when not known.
    // shown: false keeps it quiet even on a terminal (a list that writes to that terminal itself).
    Progress (std::string what, long long total, bool shown = true);
    ~Progress();

    bool shown() const
    {
        return onTerminal;
    }

    void setTotal (long long total);
    // Redrawn at most a few times a second, however often it is called.
    void update (long long done);
    // The last figures, and the line ended, so that what follows starts on a line of its own.
    void finish();

private:
    void draw (bool last);

    std::string what;
    long long total = 0, done = 0;
    bool onTerminal = false, drawn = false;
    std::chrono::steady_clock::time_point started, lastDrawn;
};
} // namespace rsahex
