// The hexadecimal reading rule, on the dependency's own character functions, and the numbers it gives.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "hex_reading.h"

#include <openssl/crypto.h>

namespace rsahex
{
HexText readHexText (juce::String::CharPointerType start, juce::String::CharPointerType end)
{
    HexText number;
    auto c = start.findEndOfWhitespace();
    number.negative = c != end && *c == '-';

    for (; c != end && ! c.isEmpty(); ++c)
    {
        auto digit = juce::CharacterFunctions::getHexDigitValue (*c);

        if (digit >= 0 && (digit > 0 || ! number.digits.empty()))
            number.digits += "0123456789abcdef"[digit];
    }

    return number;
}

static BigNumber valueOfDigits (const SecretString& digits)
{
    BIGNUM* number = nullptr;

    if (digits.empty())
        return newBigNumber();

    check (BN_hex2bn (&number, digits.c_str()) == (int) digits.size());
    return BigNumber (number);
}

BigNumber magnitudeOf (const HexText& number)
{
    auto value = valueOfDigits (number.digits);

    if (! number.negative || number.digits.empty())
        return value;

    // The reader starts at the first digit d and then takes m = 16m - digit for each further one,
    // which comes to 2 d 16^(k-1) - X for k digits of value X.
    auto firstDigit = valueOfDigits (number.digits.substr (0, 1));
    auto magnitude = newBigNumber();
    check (BN_lshift (magnitude.get(), firstDigit.get(), 4 * ((int) number.digits.size() - 1) + 1));
    check (BN_sub (magnitude.get(), magnitude.get(), value.get()));
    return magnitude;
}

void clearDigits (HexText& number)
{
    number.digits = {};
    number.digits.shrink_to_fit();
}
} // namespace rsahex
