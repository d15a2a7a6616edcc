// RFC 5321's Mailbox, less its rarely used forms: Dot-string "@" Domain.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "mail_address.h"

#include "field_bounds.h"

#include <cstring>

namespace rsahex
{
namespace
{
// RFC 5321's local part is at most 64 octets and a label at most 63 (4.5.3.1.1, RFC 1035 2.3.4).
constexpr std::size_t longestLocalPart = 64;
constexpr std::size_t longestLabel = 63;

bool isLetterOrDigit (char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// RFC 5322's atext.
bool isAtomCharacter (char c)
{
    return isLetterOrDigit (c) || (c != '\0' && std::strchr ("!#$%&'*+-/=?^_`{|}~", c) != nullptr);
}

// Dot-string: atoms joined by single dots.
bool isDotString (const std::string& text)
{
    if (text.empty() || text.front() == '.' || text.back() == '.' || text.find ("..") != std::string::npos)
        return false;

    for (auto c : text)
        if (c != '.' && ! isAtomCharacter (c))
            return false;

    return true;
}

// sub-domain: letters, digits and hyphens, neither first nor last a hyphen.
bool isLabel (const std::string& label)
{
    if (label.empty() || label.size() > longestLabel || label.front() == '-' || label.back() == '-')
        return false;

    for (auto c : label)
        if (c != '-' && ! isLetterOrDigit (c))
            return false;

    return true;
}

bool isDomain (const std::string& text)
{
    std::size_t start = 0;

    for (;;)
    {
        auto dot = text.find ('.', start);

        if (! isLabel (text.substr (start, dot == std::string::npos ? std::string::npos : dot - start)))
            return false;

        if (dot == std::string::npos)
            return true;

        start = dot + 1;
    }
}
} // namespace

const char* const mailboxForm =
    "an e-mail address as name@example.com: ASCII letters, digits and !#$%&'*+-/=?^_`{|}~ joined by single dots, "
    "one @, and a domain name, without quotes, blanks or angle brackets";

bool isMailbox (const std::string& text)
{
    auto at = text.rfind ('@');

    if (text.size() > longest::email || at == std::string::npos || at > longestLocalPart)
        return false;

    return isDotString (text.substr (0, at)) && isDomain (text.substr (at + 1));
}
} // namespace rsahex
