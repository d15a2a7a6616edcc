// Key files and dates as the programs take them from their users: checked, with a one-line reason
// when refused.
// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include "transform.h"

#include <string>
#include <sys/types.h>

namespace rsahex
{
// The whole of a regular file, at most 1 MiB, and its permission bits; an empty result on success,
// else why not. shownAs names the file in the reason where the path may be key text.
std::string readSmallFile (const std::string& path, const std::string& shownAs, std::string& text, mode_t& mode);

// The key on a file's first line. A private key must be about as long as its modulus and readable by
// its owner alone.
std::string readKeyFile (const std::string& path, const std::string& shownAs, bool isPrivate, Key& key);

// The same of a file already open, named by its path in the reason; the descriptor stays open.
std::string readOpenKeyFile (int fd, const std::string& path, bool isPrivate, Key& key);

// 00:00 UTC on a day given as YYYY-MM-DD, checked to be a day of the calendar from 1970 on.
bool readDay (const std::string& date, juce::Time& day);

// A time in seconds since 1970, in UTC, as strftime writes it with the format.
constexpr const char* isoTime = "%Y-%m-%dT%H:%M:%SZ";
std::string utcText (long long seconds, const char* format);
} // namespace rsahex
