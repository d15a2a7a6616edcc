// The numbers a job works on, and the digits of its result.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "values.h"

#include "hex_reading.h"

#include <cctype>
#include <openssl/crypto.h>
#include <vector>

namespace rsahex
{
std::string hexDigitsOf (const BIGNUM* value)
{
    auto* upper = BN_bn2hex (value);
    check (upper != nullptr);
    std::string digits (upper);
    OPENSSL_free (upper);

    // The library writes whole bytes in upper case: "0A" for ten.
    for (auto& c : digits)
        c = (char) std::tolower ((unsigned char) c);

    auto first = digits[0] == '-' ? 1u : 0u;

    if (digits.size() > first + 1 && digits[first] == '0')
        digits.erase (first, 1);

    return digits;
}

BigNumber valueOfText (const juce::String& text)
{
    // Every character came from one byte of the argument, so its code is that byte: this takes the
    // caller's own bytes, not the UTF-8 form the String stores them in.
    std::vector<unsigned char> bytes;

    for (auto c = text.getCharPointer(); ! c.isEmpty();)
        bytes.push_back ((unsigned char) c.getAndAdvance());

    BigNumber value (BN_lebin2bn (bytes.data(), (int) bytes.size(), nullptr));
    check (value != nullptr);
    return value;
}

BigNumber valueOfHex (const juce::String& text)
{
    auto number = readHexText (text);
    auto value = magnitudeOf (number);
    BN_set_negative (value.get(), number.negative);
    return value;
}
} // namespace rsahex
