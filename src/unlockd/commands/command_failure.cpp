// A command's failure thrown, and reported once by main.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "command_failure.h"

#include "log_file.h"

#include <cstdio>

namespace rsahex
{
namespace commands
{
void fail (const std::string& message)
{
    throw CommandFailure { message, 1 };
}

void report (const CommandFailure& failure, bool serving)
{
    if (serving)
        logLine ("rsahex-unlockd: " + failure.message);
    else
        std::fprintf (stderr, "rsahex-unlockd: %s\n", failure.message.c_str());
}
} // namespace commands
} // namespace rsahex
