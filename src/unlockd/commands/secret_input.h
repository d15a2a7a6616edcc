// The secrets a command reads: never from its command line, always from standard input.
// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include <cstddef>
#include <string>

namespace rsahex
{
namespace commands
{
// The first line of standard input, at most most bytes, not empty; at a terminal, asked for as
// "What: " and not shown. The caller clears it.
std::string readSecretLine (const std::string& what, size_t most);

// A password read so and checked by the passwords' rule: its hash, the password itself cleared.
std::string readPassword();
} // namespace commands
} // namespace rsahex
