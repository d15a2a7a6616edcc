// What a command prints on standard output: text, or a list of rows, a write error ending it.
// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include "command.h"

#include "list_output.h"

#include <string>
#include <vector>

namespace rsahex
{
namespace commands
{
void print (const std::string& text);

// A list as the command prints it: lines under a header, or with --json one JSON array.
ListOutput listOf (const Options& options, std::vector<ListColumn> columns);

// Before the command ends well: what is still held back written, or the write error.
void flushOutput();
} // namespace commands
} // namespace rsahex
