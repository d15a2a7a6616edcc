// The memory of the password checks, kept from one check for the next while checks are running.
// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include <cstddef>
#include <cstdint>

namespace rsahex
{
// A block of the given size for one check: one that an earlier check gave back, or a new mapping;
// nullptr when no memory can be had.
uint8_t* takeCheckMemory (size_t bytes);

// A check's block, wiped by the check, given back. It is kept for the next check while fewer blocks
// wait than checks are running, and unmapped otherwise: the blocks never outnumber the most checks
// that ran at once, and none is left when no check runs.
void giveBackCheckMemory (uint8_t* block, size_t bytes);

// The blocks that exist now, in checks and waiting for one.
size_t checkMemoryBlocks();
} // namespace rsahex
