// A trivial job's floor: one line on standard output from a C++ program linked with the same
// big-number library as rsahex.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include <iostream>
#include <openssl/bn.h>

int main()
{
    BN_free (BN_new());
    std::cout << "61\n";
    return 0;
}
