// The vendor's settings as the commands and the dashboard both take them: each value read and checked
// in one place, the product's key named by a fingerprint, and who may not be removed.
// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include "transform.h"
#include "vendor_users.h"

#include <optional>
#include <string>
#include <vector>

namespace rsahex
{
// An offer's days: a whole number from 1 to 36500, or "never" (0) where neverAllowed.
std::optional<long long> readOfferDays (const std::string& text, bool neverAllowed);

// A product's key-file or trial days: a whole number from 0 to 3650.
std::optional<long long> readProductDays (const std::string& text);

// A shop's signing secret as `store secret` takes it: 1 to longest::storeSecret bytes of plain text.
bool isStoreSecret (const std::string& secret);

// The SHA-256, in hex, of the key's modulus as lower-case hex without leading zeros: the modulus is
// the part that the public and the private key share, so this names the public key that JUCE's
// products carry, and it does not change with how the file writes the number.
std::string keyFingerprint (const Key& key);

// Why the user signed in as self may not remove email from the dashboard: themselves, or the last
// owner, so that nobody locks the vendor out; passed when they may.
Checked vendorUserRemoval (const std::vector<VendorUser>& users, const std::string& self, const std::string& email);
} // namespace rsahex
