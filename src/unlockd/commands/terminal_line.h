// A line of standard input read as passwd reads a password: at a terminal, after a prompt and with the
// echo off, the terminal given back as it was however the reading ends; from a pipe or a file, as it comes.
// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include <cstddef>
#include <string>

namespace rsahex
{
// Reads up to the line's end, or until the line holds one byte more than most, into line, whose room
// for most + 1 bytes the caller has reserved: the secret is never copied into a block that is freed.
// False on a read error, with errno.
bool readLineQuietly (const std::string& prompt, size_t most, std::string& line);
} // namespace rsahex
