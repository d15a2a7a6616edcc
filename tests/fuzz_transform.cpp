// libFuzzer target: the transform against the dependency's own juce::RSAKey::applyToValue on keys and
// values the fuzzer chooses; any difference aborts.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "fuzz_input.h"
#include "values.h"

#include <cstdlib>
#include <iostream>
#include <juce_cryptography/juce_cryptography.h>

using namespace rsahex;

namespace
{
// The dependency's division is bit-serial and its even moduli take a slow path: these bounds keep one
// comparison well under a second.
constexpr size_t maxTextBytes = 64;
constexpr size_t maxKeyBytes = 140;
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    auto job = readFuzzJob (data, size, maxTextBytes, maxKeyBytes);

    if (! job)
        return 0;

    auto key = makeKey (job->keyText);
    auto value = job->encode ? valueOfText (job->text) : valueOfHex (job->text);
    applyKey (key, value.get());

    // The dependency never finishes with the moduli that make a key unusable; those print zero.
    if (! isUsable (key))
    {
        if (! BN_is_zero (value.get()))
            std::abort();

        return 0;
    }

    juce::RSAKey dependencyKey (job->keyText);
    juce::BigInteger dependencyValue;

    // The text's bytes bit by bit, the first byte least significant, as the tool once built them.
    if (job->encode)
    {
        auto bit = 0;

        for (auto c = job->text.getCharPointer(); ! c.isEmpty();)
        {
            auto byte = (juce::uint8) c.getAndAdvance();

            for (auto k = 0; k < 8; ++k)
                dependencyValue.setBit (bit++, ((byte >> k) & 1) != 0);
        }
    }
    else
    {
        dependencyValue.parseString (job->text, 16);
    }

    dependencyKey.applyToValue (dependencyValue);

    if (hexDigitsOf (value.get()) != dependencyValue.toString (16).toStdString())
    {
        std::cerr << "the transform differs from applyToValue\n";
        std::abort();
    }

    return 0;
}
