// The input both fuzzers share: the first byte picks the job, the rest is TEXT, a zero byte, KEY, as a
// command line can carry them.
// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include <cstddef>
#include <cstdint>
#include <juce_core/juce_core.h>
#include <optional>
#include <string>

struct FuzzJob
{
    bool encode;
    juce::String text, keyText;
};

inline std::optional<FuzzJob> readFuzzJob (const uint8_t* data, size_t size, size_t maxTextBytes, size_t maxKeyBytes)
{
    if (size < 1)
        return {};

    std::string rest (reinterpret_cast<const char*> (data + 1), size - 1);
    auto split = rest.find ('\0');

    if (split == std::string::npos)
        return {};

    auto text = rest.substr (0, split);
    auto keyText = rest.substr (split + 1);

    if (text.empty() || text.size() > maxTextBytes || keyText.empty() || keyText.size() > maxKeyBytes ||
        keyText.find ('\0') != std::string::npos)
        return {};

    return FuzzJob { (data[0] & 1) == 0, juce::String (juce::CharPointer_ASCII (text.c_str())),
                     juce::String (juce::CharPointer_ASCII (keyText.c_str())) };
}
