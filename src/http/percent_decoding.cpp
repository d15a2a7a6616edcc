// Decoding byte by byte: what the escapes stand for may be any byte, a NUL too; the callers decide.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "percent_decoding.h"

namespace rsahex
{
namespace
{
int hexValue (char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';

    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;

    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;

    return -1;
}
} // namespace

bool percentDecode (std::string_view text, bool plusIsSpace, std::string& decoded)
{
    decoded.clear();

    for (size_t i = 0; i < text.size(); ++i)
    {
        if (text[i] == '+' && plusIsSpace)
        {
            decoded += ' ';
        }
        else if (text[i] != '%')
        {
            decoded += text[i];
        }
        else
        {
            if (i + 2 >= text.size())
                return false;

            auto high = hexValue (text[i + 1]), low = hexValue (text[i + 2]);

            if (high < 0 || low < 0)
                return false;

            decoded += (char) (high * 16 + low);
            i += 2;
        }
    }

    return true;
}
} // namespace rsahex
