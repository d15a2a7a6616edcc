// Numbers from the texts the tool takes, and the hexadecimal digits of a result: no input or output.
// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include "transform.h"

#include <string>

namespace rsahex
{
// Lowercase hex digits, no leading zeros, "0" for zero, a "-" before a negative number.
std::string hexDigitsOf (const BIGNUM* value);

// The text's bytes as one number, the first byte least significant.
BigNumber valueOfText (const juce::String& text);

// A number read by the hexadecimal reading rule; negative when the text says so.
BigNumber valueOfHex (const juce::String& text);
} // namespace rsahex
