// Reading and checking the vendor's settings, for the commands and the dashboard alike.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "settings_actions.h"

#include "field_bounds.h"
#include "plain_text.h"
#include "store_part.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>

namespace rsahex
{
namespace
{
// The length is checked before std::stoll, so a long run of digits cannot overflow and throw.
// Signs, spaces and points are refused, and leading zeros count as digits: with five allowed,
// "00030" gives 30 and "000030" gives nothing.
std::optional<long long> wholeNumber (const std::string& text, size_t digits, long long least, long long most)
{
    if (text.empty() || text.size() > digits || text.find_first_not_of ("0123456789") != std::string::npos)
        return std::nullopt;

    auto number = std::stoll (text);
    return number < least || number > most ? std::nullopt : std::optional<long long> (number);
}

std::string hexOf (const unsigned char* bytes, unsigned int size)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;

    for (unsigned int i = 0; i < size; ++i)
    {
        hex += digits[bytes[i] >> 4];
        hex += digits[bytes[i] & 15];
    }

    return hex;
}
} // namespace

std::optional<long long> readOfferDays (const std::string& text, bool neverAllowed)
{
    // The 0 returned here cannot be confused with typed days, since a typed "0" falls below the
    // least of 1 and is refused.
    if (neverAllowed && text == "never")
        return 0;

    return wholeNumber (text, 5, 1, 36500);
}

std::optional<long long> readProductDays (const std::string& text)
{
    return wholeNumber (text, 4, 0, 3650);
}

bool isStoreSecret (const std::string& secret)
{
    return ! secret.empty() && secret.size() <= longest::storeSecret && isPlainText (secret);
}

std::string keyFingerprint (const Key& key)
{
    // OpenSSL allocates this string, so it is copied and then released with OPENSSL_free. Its
    // digits are upper case and may start with a zero.
    char* modulus = BN_bn2hex (key.modulus.get());

    if (modulus == nullptr)
        return {};

    std::string text (modulus);
    OPENSSL_free (modulus);
    std::transform (text.begin(), text.end(), text.begin(), [] (unsigned char c) { return (char) std::tolower (c); });
    // "0a1b" becomes "a1b". Were every digit zero, the search would find nothing and the minimum
    // would keep the last one, so the text is never emptied.
    text.erase (0, std::min (text.find_first_not_of ('0'), text.size() - 1));

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;

    // The digest is taken over the hex text, not the modulus's raw bytes, so any change to case or
    // zeros above would change every fingerprint. A failure gives an empty string.
    if (EVP_Digest (text.data(), text.size(), digest, &size, EVP_sha256(), nullptr) != 1)
        return {};

    return hexOf (digest, size);
}

Checked vendorUserRemoval (const std::vector<VendorUser>& users, const std::string& self, const std::string& email)
{
    // Addresses are compared by emailKey throughout, not as typed.
    if (emailKey (email) == emailKey (self))
        return Checked::refused ("You cannot remove yourself: another owner may remove you.");

    // Removed, or made support, by another owner since this page was asked for.
    auto remover = std::find_if (users.begin(), users.end(),
                                 [&] (const VendorUser& user) { return emailKey (user.email) == emailKey (self); });

    if (remover == users.end() || ! vendorMay (remover->role, VendorAction::vendorUsers))
        return Checked::refused ("You may no longer remove vendor users.");

    auto target = std::find_if (users.begin(), users.end(),
                                [&] (const VendorUser& user) { return emailKey (user.email) == emailKey (email); });

    if (target == users.end())
        return Checked::refused ("There is no vendor user " + email + ".");

    auto owners = std::count_if (users.begin(), users.end(),
                                 [] (const VendorUser& user) { return user.role == VendorRole::owner; });

    // The count includes the target: with two owners one may go, with one the removal is refused.
    // The answer holds only for the list passed in.
    if (target->role == VendorRole::owner && owners <= 1)
        return Checked::refused ("That is the last owner: add another owner first.");

    return {};
}
} // namespace rsahex
