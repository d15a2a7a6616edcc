// The key and its transform: exactly what juce::RSAKey::applyToValue makes of a value, computed with
// OpenSSL's constant-time modular exponentiation.
// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include "big_number.h"

#include <juce_core/juce_core.h>

namespace rsahex
{
// The numbers of a key as the transform uses them. An unusable key has no modulus.
struct Key
{
    BigNumber exponent; // already reduced modulo the modulus, as the dependency reduces it
    BigNumber modulus;
    MontgomeryContext montgomery; // for an odd modulus
};

// EXPONENT,MODULUS in hex, read as juce::RSAKey (keyText) reads it. A key without a comma, with a zero
// exponent or modulus, or with a modulus of 1 or below is unusable.
Key makeKey (const juce::String& keyText);

bool isUsable (const Key& key);

// Replaces the value with its transform under the key, as applyToValue does: zero for a value of zero
// or below, or for an unusable key; otherwise the value's pieces in base modulus, lowest first, each
// raised to the exponent modulo the modulus, put back with their order reversed.
void applyKey (const Key& key, BIGNUM* value);
} // namespace rsahex
