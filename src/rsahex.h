// The steps of one rsahex run, shared by the executable, the fuzzer and the benchmark: the key, the two
// jobs, the output.
#pragma once

#include <juce_core/juce_core.h>
#include <juce_cryptography/juce_cryptography.h>

void pr (juce::String text);
void printResult (const juce::BigInteger& value);

juce::RSAKey makeKey (const juce::String& keyText);

// The text's bytes as one number, the first byte least significant.
juce::BigInteger valueOfText (const juce::String& text);

void encodeText (const juce::String& text, const juce::RSAKey& key);
void decodeHex (const juce::String& text, const juce::RSAKey& key);
