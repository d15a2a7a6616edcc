// Strict UTF-8: every byte sequence that a lenient reader would turn into some character is refused
// unless it is the one way RFC 3629 allows to write that character.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "plain_text.h"

#include <cstdio>

namespace rsahex
{
namespace
{
bool isContinuation (unsigned char c)
{
    return (c & 0xc0) == 0x80;
}

// The length of the character that starts at text[i], or 0 when it is no valid character. The
// second byte's range rules out overlong forms, surrogates and values past U+10FFFF (RFC 3629, 4).
size_t characterLength (const std::string& text, size_t i)
{
    auto lead = (unsigned char) text[i];
    auto left = text.size() - i;

    if (lead < 0x80)
        return 1;

    auto second = left > 1 ? (unsigned char) text[i + 1] : 0;
    size_t length;
    unsigned char low = 0x80, high = 0xbf;

    if (lead >= 0xc2 && lead <= 0xdf)
        length = 2;
    else if (lead >= 0xe0 && lead <= 0xef)
        length = 3;
    else if (lead >= 0xf0 && lead <= 0xf4)
        length = 4;
    else
        return 0;

    if (lead == 0xe0)
        low = 0xa0;
    else if (lead == 0xed)
        high = 0x9f;
    else if (lead == 0xf0)
        low = 0x90;
    else if (lead == 0xf4)
        high = 0x8f;

    if (left < length || second < low || second > high)
        return 0;

    for (size_t k = 2; k < length; ++k)
        if (! isContinuation ((unsigned char) text[i + k]))
            return 0;

    return length;
}
} // namespace

bool isUtf8 (const std::string& text)
{
    for (size_t i = 0; i < text.size();)
    {
        auto length = characterLength (text, i);

        if (length == 0)
            return false;

        i += length;
    }

    return true;
}

bool isPlainText (const std::string& text)
{
    for (auto c : text)
        if ((unsigned char) c < 0x20 || c == 0x7f)
            return false;

    return isUtf8 (text);
}

std::string logField (const std::string& text)
{
    std::string result;

    for (size_t i = 0; i < text.size() && i < 256; ++i)
    {
        auto c = (unsigned char) text[i];

        if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\')
        {
            char escaped[8];
            std::snprintf (escaped, sizeof (escaped), "\\x%02x", c);
            result += escaped;
        }
        else
        {
            result += (char) c;
        }
    }

    return text.size() > 256 ? result + "..." : result;
}
} // namespace rsahex
