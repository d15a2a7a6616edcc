// The dashboard's benchmarks' data: 100,000 licences, 250,000 machines, 20,000 shop orders,
// 100,000 mails and 1,000,000 audit rows spread over two years, on SQLite or PostgreSQL; and the
// medians they time with.
// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace bench
{
using Clock = std::chrono::steady_clock;

constexpr long long licences = 100000, machines = 250000, events = 1000000, orders = 20000;

inline double elapsedMilliseconds (Clock::time_point start)
{
    return std::chrono::duration<double, std::milli> (Clock::now() - start).count();
}

template <typename Step>
double medianMilliseconds (int runs, Step step)
{
    std::vector<double> times;

    for (auto i = 0; i < runs; ++i)
    {
        auto start = Clock::now();
        step (i);
        times.push_back (elapsedMilliseconds (start));
    }

    std::sort (times.begin(), times.end());
    return times[times.size() / 2];
}

// The licences through the vendor's own import (each with its event), then the rest straight into
// the tables, on what --db takes, its product already added; folder holds the import's file.
void fill (const std::string& where, const std::string& folder, long long now);
} // namespace bench
