// Allocating the library's numbers, where running out of memory ends the process.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "big_number.h"

#include <cstdlib>

namespace rsahex
{
BigNumber newBigNumber()
{
    BigNumber number (BN_new());
    check (number != nullptr);
    return number;
}

BigNumberContext newSecureContext()
{
    // Numbers from a secure context are cleared when they are given back.
    BigNumberContext context (BN_CTX_secure_new());
    check (context != nullptr);
    return context;
}

void check (int libraryResult)
{
    if (! libraryResult)
        std::abort();
}
} // namespace rsahex
