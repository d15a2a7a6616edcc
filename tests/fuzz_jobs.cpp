// libFuzzer target: building the key and running either job on arbitrary text and key text, with
// every line they print checked against the result-line form.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "fuzz_input.h"
#include "jobs.h"

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

using namespace rsahex;

namespace
{
// Long enough for values of many pieces and keys of up to 2048 bits, short enough for many runs a second.
constexpr size_t maxTextBytes = 600;
constexpr size_t maxKeyBytes = 600;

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

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    auto job = readFuzzJob (data, size, maxTextBytes, maxKeyBytes);

    if (! job)
        return 0;

    std::wstringstream printed;
    auto* standardOutput = std::wcout.rdbuf (printed.rdbuf());

    auto key = makeKey (job->keyText);

    if (job->encode)
        encodeText (job->text, key);
    else
        decodeHex (job->text, key);

    std::wcout.rdbuf (standardOutput);

    if (! isResultLine (printed.str()))
    {
        std::cerr << "not a result line\n";
        std::abort();
    }

    return 0;
}
