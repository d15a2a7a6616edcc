// The encoding and decoding jobs, and the result line they print.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "jobs.h"

#include <iostream>

namespace rsahex
{
void pr (juce::String text)
{
    std::wcout << text.toWideCharPointer();
}

void printResult (const BIGNUM* value)
{
    pr (juce::String (juce::CharPointer_ASCII (hexDigitsOf (value).c_str())));
    pr ("\n");
}

void encodeText (const juce::String& text, const Key& key)
{
    auto value = valueOfText (text);

    applyKey (key, value.get());
    printResult (value.get());
}

void decodeHex (const juce::String& text, const Key& key)
{
    auto value = valueOfHex (text);

    applyKey (key, value.get());
    printResult (value.get());
}
} // namespace rsahex
