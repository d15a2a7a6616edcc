// Blocks of a password check's size, handed from check to check rather than mapped for each.
// SPDX-License-Identifier: AGPL-3.0-or-later
//
// A check that maps its 64 MiB, faults it in and unmaps it after (as libsodium's does) takes the
// process's address-space lock for writing twice, and holds it for reading through 16,384 faults:
// every thread that maps, faults or unmaps waits for the others, and threads of one process made a
// third of the checks that as many processes made. A block that stays mapped costs no system call
// and no fault.
#include "check_memory.h"

#include <mutex>
#include <new>
#include <sys/mman.h>
#include <vector>

namespace rsahex
{
namespace
{
struct Block
{
    uint8_t* start = nullptr;
    size_t bytes = 0;
};

// Never more blocks wait than checks run, so that none is left when none runs. The list has room for
// every block mapped, made when the block is: giving one back, from inside Argon2's C code, allocates
// nothing and cannot fail.
std::mutex turn;
std::vector<Block> waiting;
size_t running = 0;
size_t mapped = 0;

uint8_t* mapBlock (size_t bytes)
{
    auto start = mmap (nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);

    if (start == MAP_FAILED)
        return nullptr;

    // Huge pages: 32 faults for 64 MiB rather than 16,384, and fewer misses of the TLB in Argon2's
    // reads all over the block. Nothing of it belongs in a core dump.
    madvise (start, bytes, MADV_HUGEPAGE);
    madvise (start, bytes, MADV_DONTDUMP);
    return static_cast<uint8_t*> (start);
}
} // namespace

uint8_t* takeCheckMemory (size_t bytes)
{
    {
        std::lock_guard<std::mutex> guard (turn);
        ++running;

        for (auto block = waiting.begin(); block != waiting.end(); ++block)
        {
            if (block->bytes == bytes)
            {
                auto start = block->start;
                waiting.erase (block);
                return start;
            }
        }
    }

    // Mapped outside the lock: the other checks need not wait for it.
    auto start = mapBlock (bytes);
    std::lock_guard<std::mutex> guard (turn);

    try
    {
        if (start != nullptr)
            waiting.reserve (mapped + 1);
    }
    catch (const std::bad_alloc&)
    {
        munmap (start, bytes);
        start = nullptr;
    }

    if (start == nullptr)
        --running;
    else
        ++mapped;

    return start;
}

void giveBackCheckMemory (uint8_t* start, size_t bytes)
{
    // At most this block and one that waited: before, no more waited than ran.
    Block unmapping[2] = { { start, bytes }, {} };

    {
        std::lock_guard<std::mutex> guard (turn);
        --running;

        if (waiting.size() < running)
        {
            waiting.push_back (unmapping[0]);
            unmapping[0] = {};
        }
        else if (waiting.size() > running)
        {
            unmapping[1] = waiting.front();
            waiting.erase (waiting.begin());
        }

        mapped -= (size_t) (unmapping[0].start != nullptr) + (size_t) (unmapping[1].start != nullptr);
    }

    // Outside the lock, as the mapping is.
    for (auto& block : unmapping)
        if (block.start != nullptr)
            munmap (block.start, block.bytes);
}

size_t checkMemoryBlocks()
{
    std::lock_guard<std::mutex> guard (turn);
    return mapped;
}
} // namespace rsahex
