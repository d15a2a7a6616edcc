// Building the key, the encoding and decoding jobs, and the result line they print.
#include "rsahex.h"

#include <iostream>

void pr (juce::String text)
{
    std::wcout << text.toWideCharPointer();
}

void printResult (const juce::BigInteger& value)
{
    pr (value.toString (16));
    pr ("\n");
}

// applyToValue's fast path, taken for odd moduli of more than 32 bits, counts on the modulus being
// positive: given a negative one, its numbers grow with every step and a job never ends in practice.
static bool takesFastPathNegative (const juce::String& modulusText)
{
    if (! modulusText.trimStart().startsWithChar ('-'))
        return false;

    juce::BigInteger modulus;
    modulus.parseString (modulusText, 16);
    return modulus.isNegative() && modulus.getHighestBit() > 32 && modulus[0];
}

juce::RSAKey makeKey (const juce::String& keyText)
{
    auto modulusText = keyText.fromFirstOccurrenceOf (",", false, false);

    // The size of the modulus is in its hex digits alone; the reader skips everything else.
    auto modulusDigits = modulusText.retainCharacters ("0123456789abcdefABCDEF").trimCharactersAtStart ("0");

    // Dividing by 1 or -1 leaves the value as large as it was, so applyToValue would never finish:
    // such a key is as unusable as one without a modulus. So is one the transform cannot finish with.
    if (modulusDigits == "1" || takesFastPathNegative (modulusText))
        return {};

    return juce::RSAKey (keyText);
}

juce::BigInteger valueOfText (const juce::String& text)
{
    juce::BigInteger value;
    auto bit = 0;

    // Every character came from one byte of the argument, so its code is that byte: this takes the
    // caller's own bytes, not the UTF-8 form the String stores them in.
    for (auto c = text.getCharPointer(); ! c.isEmpty();)
    {
        auto byte = (juce::uint8) c.getAndAdvance();

        for (auto k = 0; k < 8; ++k)
            value.setBit (bit++, ((byte >> k) & 1) != 0);
    }

    return value;
}

void encodeText (const juce::String& text, const juce::RSAKey& key)
{
    auto value = valueOfText (text);

    key.applyToValue (value);
    printResult (value);
}

void decodeHex (const juce::String& text, const juce::RSAKey& key)
{
    juce::BigInteger value;
    value.parseString (text, 16);

    key.applyToValue (value);
    printResult (value);
}
