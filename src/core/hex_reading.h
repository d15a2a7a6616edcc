// Reading a hexadecimal number the way juce::BigInteger::parseString (text, 16) does, in linear time.
// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include "big_number.h"
#include "clearing_allocator.h"

#include <juce_core/juce_core.h>
#include <string>

namespace rsahex
{
// Leading white space is skipped; a "-" next marks the number negative; every hex digit after that
// counts, in order, and every other character is skipped.
struct HexText
{
    bool negative = false;
    SecretString digits; // without leading zeros: empty for zero
};

// The text from start up to end, or to its end when it ends first.
HexText readHexText (juce::String::CharPointerType start, juce::String::CharPointerType end);

inline HexText readHexText (const juce::String& text)
{
    return readHexText (text.getCharPointer(), text.getCharPointer().findTerminatingNull());
}

// The magnitude the dependency's reader leaves for these digits. A positive number is the digits'
// value; for a negative one it subtracts every digit after the first instead of adding it.
BigNumber magnitudeOf (const HexText& number);

// Clears the digits: they may be a private exponent.
void clearDigits (HexText& number);
} // namespace rsahex
