// How a command fails: one exception, which main reports, so that every destructor runs on the way
// out (a freed secret is cleared) and every open transaction is rolled back.
// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include <string>

namespace rsahex
{
namespace commands
{
// Not a std::exception, so that no catch of those on the way, in the store or the HTTP layer, takes
// it for a fault of its own.
struct CommandFailure
{
    std::string message;
    int status = 1;
};

// Ends the command with the message, "rsahex-unlockd: " before it, and the exit status 1.
[[noreturn]] void fail (const std::string& message);

// The failure as the command's last words: a line of standard error, or for serve, whose refusals at
// start are lines of the server's log, a line of the log with its time.
void report (const CommandFailure& failure, bool serving);
} // namespace commands
} // namespace rsahex
