// Reading a command's options and its operand from the command line.
// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include "command.h"

namespace rsahex
{
namespace commands
{
// argv[first] onwards, as the command takes them: each known, none twice, the required ones given.
Options readOptions (const Command& takes, int first, int argc, char* argv[]);
} // namespace commands
} // namespace rsahex
