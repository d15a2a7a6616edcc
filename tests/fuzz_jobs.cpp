// libFuzzer target: building the key and running either job on arbitrary text and key text, with
// every line they print checked against the result-line form.
#include "rsahex.h"

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

namespace
{
// Division in the transform is bit-serial, so long values with small moduli are slow: these bounds
// keep one input well under a second while leaving keys of up to 512 bits.
constexpr size_t maxTextBytes = 64;
constexpr size_t maxKeyBytes = 140;

bool isHexDigit (wchar_t c)
{
    return (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f');
}

// Lowercase hex without leading zeros ("0" for zero, never "-0"), maybe a "-", then one newline.
bool isResultLine (const std::wstring& line)
{
    auto digits = line.substr (line.size() > 0 && line[0] == L'-' ? 1 : 0);

    if (digits.size() < 2 || digits.back() != L'\n')
        return false;

    digits.pop_back();

    for (auto c : digits)
        if (! isHexDigit (c))
            return false;

    if (digits[0] == L'0')
        return digits.size() == 1 && line[0] != L'-';

    return true;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size);

// The first byte picks the job, the rest is TEXT, a zero byte, KEY: what a command line can carry.
extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;

    std::string rest (reinterpret_cast<const char*> (data + 1), size - 1);
    auto split = rest.find ('\0');

    if (split == std::string::npos)
        return 0;

    auto text = rest.substr (0, split);
    auto keyText = rest.substr (split + 1);

    if (text.empty() || text.size() > maxTextBytes || keyText.empty() || keyText.size() > maxKeyBytes ||
        keyText.find ('\0') != std::string::npos)
        return 0;

    std::wstringstream printed;
    auto* standardOutput = std::wcout.rdbuf (printed.rdbuf());

    auto key = makeKey (juce::String (juce::CharPointer_ASCII (keyText.c_str())));

    if ((data[0] & 1) == 0)
        encodeText (juce::String (juce::CharPointer_ASCII (text.c_str())), key);
    else
        decodeHex (juce::String (juce::CharPointer_ASCII (text.c_str())), key);

    std::wcout.rdbuf (standardOutput);

    if (! isResultLine (printed.str()))
    {
        std::cerr << "not a result line\n";
        std::abort();
    }

    return 0;
}
