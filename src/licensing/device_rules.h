// The rules of a product's own requests beyond the unlock: freeing its machine, renewing its key
// file with the machine's token, and starting a trial. What they decide is an outcome, as an unlock's.
// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include "unlock_rules.h"

#include <string>

namespace rsahex
{
// 32 random bytes from OpenSSL, in lowercase hexadecimal; and the SHA-256 of such a token, in
// hexadecimal, as it is kept.
std::string makeMachineToken();
std::string machineTokenHash (const std::string& token);

// The password checked as an unlock checks it, then the machine freed, token and all: at most limit
// in any 30 days of the licence.
UnlockResult deactivate (LicenceStore& store, const UnlockRequest& request, const std::string& client, long long now,
                         long long limit);

// A fresh key file for the machine the token was given to, while its licence stands. A wrong token
// counts against the client's guessing limit.
UnlockResult renew (LicenceStore& store, KeySigner& signer, const UnlockRequest& request, const std::string& client,
                    long long now);

// A key file that expires after the product's trial days, once per product and machine. Every
// request counts against the client's guessing limit, so that made-up machine IDs buy few trials.
UnlockResult startTrial (LicenceStore& store, KeySigner& signer, const UnlockRequest& request,
                         const std::string& client, long long now);
} // namespace rsahex
