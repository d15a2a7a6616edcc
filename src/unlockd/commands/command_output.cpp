// Standard output of the commands, each write checked.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "command_output.h"

#include "command_failure.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace rsahex
{
namespace commands
{
void print (const std::string& text)
{
    if (std::fputs (text.c_str(), stdout) == EOF)
        fail (std::string ("write error: ") + std::strerror (errno));
}

ListOutput listOf (const Options& options, std::vector<ListColumn> columns)
{
    return ListOutput (std::move (columns), options.count ("json") != 0, print);
}

void flushOutput()
{
    if (std::fflush (stdout) != 0)
        fail (std::string ("write error: ") + std::strerror (errno));
}
} // namespace commands
} // namespace rsahex
