// The job as the dependency's own calls do it, for the benchmark to set beside rsahex:
// dependency_job -e|-d TEXT KEY, with juce::RSAKey, juce::BigInteger and applyToValue alone.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include <iostream>
#include <juce_core/juce_core.h>
#include <juce_cryptography/juce_cryptography.h>

int main (int argc, char* argv[])
{
    if (argc < 4)
        return 2;

    auto flag = juce::String (argv[1]);
    auto text = juce::String (juce::CharPointer_ASCII (argv[2]));
    auto keyText = juce::String (argv[3]);
    juce::RSAKey key (keyText);
    juce::BigInteger value;

    if (flag == "-e")
    {
        auto bit = 0;

        for (auto c = text.getCharPointer(); ! c.isEmpty();)
        {
            auto byte = (juce::uint8) c.getAndAdvance();

            for (auto k = 0; k < 8; ++k)
                value.setBit (bit++, ((byte >> k) & 1) != 0);
        }
    }
    else
    {
        value.parseString (text, 16);
    }

    key.applyToValue (value);
    std::cout << value.toString (16) << "\n";
    return 0;
}
