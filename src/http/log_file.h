// The server's log: standard error, or a file that SIGHUP opens again after a rotation; each line
// with its time.
// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include <string>

namespace rsahex
{
// Opens the file for appending, readable by its owner alone, in standard error's place; the problem,
// or empty.
std::string openLogFile (const std::string& path);

// Opens the file given to openLogFile again, under its name as it is now; the problem, or empty.
// Without a file, nothing to do.
std::string reopenLogFile();

// One line, its time first, written whole with one write so that threads' lines never mix.
void logLine (const std::string& text);
} // namespace rsahex
