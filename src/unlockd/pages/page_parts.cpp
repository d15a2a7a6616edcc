// The page kit: the steps the customer's pages and the vendor's share.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "page_parts.h"

#include "api_tokens.h"
#include "field_bounds.h"
#include "key_loading.h"
#include "key_text.h"
#include "passwords.h"
#include "plain_text.h"
#include "resources.h"
#include "unlock_request.h"

#include <openssl/crypto.h>

#include <algorithm>

namespace rsahex
{
namespace
{
constexpr size_t tokenLength = 46;

const std::string layout (resources::pagesLayout);
const std::string message (resources::pagesMessage);

// Of the request being answered, read once by the customer's door, so that every page, a refusal's
// too, shows them without each caller handing them on.
thread_local const std::map<std::string, std::string>* shownNames = nullptr;
} // namespace

HttpReply page (int status, const std::string& title, const std::string& content, mstch::map values)
{
    values["title"] = title;
    values["shortestPassword"] = std::to_string (shortestPassword);
    values["longestPassword"] = std::to_string (longest::password);
    values["longestEmail"] = std::to_string (longest::email);
    values["longestMachine"] = std::to_string (longest::machine);

    if (shownNames != nullptr)
        for (auto name : { "vendorName", "supportEmail", "supportUrl", "logoVersion" })
            values[name] = shownNames->at (name);

    HttpReply reply;
    reply.status = status;
    reply.contentType = "text/html; charset=utf-8";
    reply.body = mstch::render (layout, values, { { "content", content } });
    reply.headers = pageHeaders();
    return reply;
}

HttpReply said (int status, const std::string& title, const std::string& text, const std::string& next,
                const std::string& back, const std::string& backText)
{
    return page (status, title, message,
                 { { "message", text }, { "next", next }, { "back", back }, { "backText", backText } });
}

HttpReply redirect (const std::string& to)
{
    HttpReply reply;
    reply.status = 303;
    reply.headers = { { "Location", to }, { "Cache-Control", "no-store" } };
    return reply;
}

ShowingNames::ShowingNames (const std::map<std::string, std::string>& names)
{
    shownNames = &names;
}

ShowingNames::~ShowingNames()
{
    shownNames = nullptr;
}

std::string ShowingNames::vendorName()
{
    return shownNames != nullptr ? shownNames->at ("vendorName") : std::string();
}

std::string cookieName (const char* name, const CookieJar& jar)
{
    return jar.secure ? std::string ("__Host-") + name : std::string (name);
}

std::string cookieLine (const char* name, const std::string& value, const CookieJar& jar, const std::string& lifetime)
{
    return cookieName (name, jar) + "=" + value + (jar.secure ? "; Path=/" : std::string ("; Path=") + jar.path) +
           "; HttpOnly; SameSite=Strict" + lifetime + (jar.secure ? "; Secure" : "");
}

std::string formToken (const HttpRequest& request, const char* name, const CookieJar& jar, HeaderLines& headers)
{
    auto token = cookie (request, cookieName (name, jar));

    if (isMadeToken (token))
        return token;

    token = makeToken();
    headers.push_back ({ "Set-Cookie", cookieLine (name, token, jar, "; Max-Age=3600") });
    return token;
}

HttpReply withHeaders (HttpReply reply, const HeaderLines& headers)
{
    reply.headers.insert (reply.headers.end(), headers.begin(), headers.end());
    return reply;
}

std::string cookie (const HttpRequest& request, const std::string& name)
{
    for (auto& line : request.headerLines ("cookie"))
    {
        size_t start = 0;

        while (start < line.size())
        {
            // The last pair has no semicolon, so npos becomes the line's size and start then
            // passes it, ending the loop. In "a=1; b=2" the first end is 3, and the next item is "
            // b=2".
            auto end = std::min (line.find (';', start), line.size());
            auto item = line.substr (start, end - start);
            start = end + 1;
            auto first = item.find_first_not_of (' ');

            // Comparing the "=" too keeps a name from matching a longer one that begins with it.
            // The first match wins.
            if (first != std::string::npos && item.compare (first, name.size() + 1, name + "=") == 0)
                return item.substr (first + name.size() + 1);
        }
    }

    return {};
}

bool isMadeToken (const std::string& text)
{
    return text.size() == tokenLength && isPlainText (text);
}

bool sameToken (const std::string& a, const std::string& b)
{
    // CRYPTO_memcmp reads a.size() bytes from both, so the sizes must match first.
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
    // The names and entries stay in the map.
    for (auto& field : form)
        clearText (field.second);
}

HeaderLines pageHeaders()
{
    return { { "Content-Security-Policy", "default-src 'self'; frame-ancestors 'none'; form-action 'self'" },
             { "X-Content-Type-Options", "nosniff" },
             { "Referrer-Policy", "no-referrer" },
             { "Cache-Control", "no-store" } };
}

std::string knownDevice (LicenceStore& store, const std::string& token, const std::string& door,
                         const std::string& email, long long now)
{
    if (! isMadeToken (token))
        return {};

    auto hash = tokenHash (token);
    return store.attempts.knowsDevice (hash, door, email, now) ? deviceKeyPrefix + hash : std::string();
}

std::string newDevice (LicenceStore& store, const std::string& old, const std::string& door, const std::string& email,
                       long long now)
{
    if (isMadeToken (old))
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
