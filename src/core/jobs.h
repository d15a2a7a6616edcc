// The steps of one rsahex run, shared by the executable, the tests, the fuzzers and the benchmark: the
// key, the two jobs, the output.
#pragma once

#include "transform.h"

#include <string>

void pr (juce::String text);

// Lowercase hex digits, no leading zeros, "0" for zero, a "-" before a negative number.
std::string hexDigitsOf (const BIGNUM* value);
void printResult (const BIGNUM* value);

// The text's bytes as one number, the first byte least significant.
BigNumber valueOfText (const juce::String& text);

// A number read by the hexadecimal reading rule; negative when the text says so.
BigNumber valueOfHex (const juce::String& text);

void encodeText (const juce::String& text, const Key& key);
void decodeHex (const juce::String& text, const Key& key);
