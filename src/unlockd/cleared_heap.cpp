// Every block that C++ code frees in the server is overwritten first, whatever made it: the parsers,
// strings and containers of the libraries it uses copy passwords, tokens and keys where no clearing
// of ours can reach, into buffers they grow and give back.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include <cstdlib>
#include <malloc.h>
#include <new>
#include <openssl/crypto.h>

namespace
{
void clearAndFree (void* block) noexcept
{
    if (block == nullptr)
        return;

    OPENSSL_cleanse (block, malloc_usable_size (block));
    std::free (block);
}
} // namespace

void operator delete (void* block) noexcept
{
    clearAndFree (block);
}

void operator delete (void* block, std::size_t) noexcept
{
    clearAndFree (block);
}

void operator delete[] (void* block) noexcept
{
    clearAndFree (block);
}

void operator delete[] (void* block, std::size_t) noexcept
{
    clearAndFree (block);
}

void operator delete (void* block, std::align_val_t) noexcept
{
    clearAndFree (block);
}

void operator delete (void* block, std::size_t, std::align_val_t) noexcept
{
    clearAndFree (block);
}

void operator delete[] (void* block, std::align_val_t) noexcept
{
    clearAndFree (block);
}

void operator delete[] (void* block, std::size_t, std::align_val_t) noexcept
{
    clearAndFree (block);
}
