// The encoding and decoding jobs, and the result line they print.
#include "jobs.h"

#include "hex_reading.h"

#include <cctype>
#include <iostream>
#include <openssl/crypto.h>
#include <vector>

void pr (juce::String text)
{
    std::wcout << text.toWideCharPointer();
}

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

void printResult (const BIGNUM* value)
{
    pr (juce::String (juce::CharPointer_ASCII (hexDigitsOf (value).c_str())));
    pr ("\n");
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
