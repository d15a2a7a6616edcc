// The steps the customer's pages and the vendor's share.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "page_parts.h"

#include "api_tokens.h"
#include "key_loading.h"
#include "key_text.h"
#include "plain_text.h"
#include "unlock_request.h"

#include <openssl/crypto.h>

#include <algorithm>

namespace rsahex
{
namespace
{
constexpr size_t tokenLength = 46;
} // namespace

std::string cookie (const HttpRequest& request, const std::string& name)
{
    for (auto& line : request.headerLines ("cookie"))
    {
        size_t start = 0;

        while (start < line.size())
        {
            auto end = std::min (line.find (';', start), line.size());
            auto item = line.substr (start, end - start);
            start = end + 1;
            auto first = item.find_first_not_of (' ');

            if (first != std::string::npos && item.compare (first, name.size() + 1, name + "=") == 0)
                return item.substr (first + name.size() + 1);
        }
    }

    return {};
}

bool isToken (const std::string& text)
{
    return text.size() == tokenLength && isPlainText (text);
}

bool sameToken (const std::string& a, const std::string& b)
{
    return ! a.empty() && a.size() == b.size() && CRYPTO_memcmp (a.data(), b.data(), a.size()) == 0;
}

bool readFields (const HttpRequest& request, std::initializer_list<const char*> names,
                 std::map<std::string, std::string>& form)
{
    if (! readForm (request.body, form) || form.size() != names.size())
        return false;

    for (auto name : names)
        if (! form.count (name))
            return false;

    return true;
}

void clearFields (std::map<std::string, std::string>& form)
{
    for (auto& field : form)
        clearText (field.second);
}

std::vector<std::pair<std::string, std::string>> pageHeaders()
{
    return { { "Content-Security-Policy", "default-src 'self'; frame-ancestors 'none'; form-action 'self'" },
             { "X-Content-Type-Options", "nosniff" },
             { "Referrer-Policy", "no-referrer" },
             { "Cache-Control", "no-store" } };
}
std::string knownDevice (LicenceStore& store, const std::string& token, const std::string& door,
                         const std::string& email, long long now)
{
    if (! isToken (token))
        return {};

    auto hash = tokenHash (token);
    return store.attempts.knowsDevice (hash, door, email, now) ? deviceKeyPrefix + hash : std::string();
}

std::string newDevice (LicenceStore& store, const std::string& old, const std::string& door, const std::string& email,
                       long long now)
{
    if (isToken (old))
        store.attempts.forgetDevice (tokenHash (old));

    auto token = makeToken();
    store.attempts.rememberDevice (tokenHash (token), door, email, now);
    return token;
}

std::string refusalText (const GuessGuard& guess)
{
    if (! guess.locked())
        return "Many attempts for this address are being checked just now: try again in a moment.";

    return "Too many attempts for this address or from your network: try again after " +
           utcText (guess.lockedUntil(), "%H:%M UTC on %Y-%m-%d") + ".";
}
} // namespace rsahex
