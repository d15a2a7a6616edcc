// The calendar of the subscriptions' tests: a day in seconds, the day a licence paid to a second
// expires on, and a time as the shops write it.
// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include <ctime>
#include <string>

namespace licenceDays
{
constexpr long long day = 86400;

// The day a licence paid to that second expires on, by the calendar: the first midnight (UTC) at or
// after it.
inline std::string dayAfter (long long seconds)
{
    auto midnight = (std::time_t) ((seconds + day - 1) / day * day);
    char text[16];
    std::strftime (text, sizeof (text), "%Y-%m-%d", std::gmtime (&midnight));
    return text;
}

// RFC 3339 in UTC with microseconds, as Paddle and Lemon Squeezy write their times.
inline std::string isoTime (long long seconds)
{
    auto at = (std::time_t) seconds;
    char text[40];
    std::strftime (text, sizeof (text), "%Y-%m-%dT%H:%M:%S.000000Z", std::gmtime (&at));
    return text;
}
} // namespace licenceDays
