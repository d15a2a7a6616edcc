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

juce::RSAKey makeKey (const juce::String& keyText)
{
    auto modulusText = keyText.fromFirstOccurrenceOf (",", false, false);

    // The size of the modulus is in its hex digits alone; the reader skips everything else.
    auto modulusDigits = modulusText.retainCharacters ("0123456789abcdefABCDEF").trimCharactersAtStart ("0");

    // Moduli the transform cannot finish with make a key as unusable as one without a modulus.
    // Dividing by 1 or -1 leaves the value as large as it was; with a negative modulus the signed
    // arithmetic of applyToValue loops or grows its numbers without end for many moduli (-1fff,
    // -1ffff, any odd one above 32 bits), and a real modulus is never negative.
    if (modulusDigits == "1" || modulusText.trimStart().startsWithChar ('-'))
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
