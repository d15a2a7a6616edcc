// Owning handles for OpenSSL's big numbers, so that every number is freed, and cleared, on every path.
// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include <memory>
#include <openssl/bn.h>

namespace rsahex
{
struct BigNumberFree
{
    void operator() (BIGNUM* number) const
    {
        BN_clear_free (number);
    }

    void operator() (BN_CTX* context) const
    {
        BN_CTX_free (context);
    }

    void operator() (BN_MONT_CTX* context) const
    {
        BN_MONT_CTX_free (context);
    }
};

using BigNumber = std::unique_ptr<BIGNUM, BigNumberFree>;
using BigNumberContext = std::unique_ptr<BN_CTX, BigNumberFree>;
using MontgomeryContext = std::unique_ptr<BN_MONT_CTX, BigNumberFree>;

// Aborts when the library cannot allocate: there is no result to print then, and no way to go on.
BigNumber newBigNumber();
BigNumberContext newSecureContext();
void check (int libraryResult);
} // namespace rsahex
