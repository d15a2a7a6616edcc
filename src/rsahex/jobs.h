// The tool's two jobs and the line each prints, shared by the executable, its fuzzer and its benchmark.
// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include "values.h"

namespace rsahex
{
void pr (juce::String text);

void printResult (const BIGNUM* value);

void encodeText (const juce::String& text, const Key& key);
void decodeHex (const juce::String& text, const Key& key);
} // namespace rsahex
