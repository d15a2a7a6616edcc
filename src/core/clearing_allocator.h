// An allocator that overwrites what a block held before it is given back, for buffers that may hold
// a password, a token or a private key.
// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include <openssl/crypto.h>

#include <memory>
#include <string>

namespace rsahex
{
template <class T>
struct ClearingAllocator
{
    using value_type = T;

    ClearingAllocator() noexcept = default;

    template <class U>
    ClearingAllocator (const ClearingAllocator<U>&) noexcept
    {
    }

    T* allocate (size_t count)
    {
        return std::allocator<T>().allocate (count);
    }

    void deallocate (T* block, size_t count) noexcept
    {
        OPENSSL_cleanse (block, count * sizeof (T));
        std::allocator<T>().deallocate (block, count);
    }

    template <class U>
    bool operator== (const ClearingAllocator<U>&) const noexcept
    {
        return true;
    }

    template <class U>
    bool operator!= (const ClearingAllocator<U>&) const noexcept
    {
        return false;
    }
};

// A string whose every buffer is cleared when it is let go, on growing as well as at the end.
using SecretString = std::basic_string<char, std::char_traits<char>, ClearingAllocator<char>>;
} // namespace rsahex
