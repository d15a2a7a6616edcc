// The steps the customer's pages and the vendor's share.
#include "page_parts.h"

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

bool isToken (const std::string& text)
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
    // Equal counts here and every name found below together rule out extra fields, provided the
    // names are distinct. A false return can leave fields in the form.
    if (! readForm (request.body, form).empty() || form.size() != names.size())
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

std::vector<std::pair<std::string, std::string>> pageHeaders()
{
    // frame-ancestors and form-action don't fall back to default-src, so each is set itself.
    return { { "Content-Security-Policy", "default-src 'self'; frame-ancestors 'none'; form-action 'self'" },
             { "X-Content-Type-Options", "nosniff" },
             { "Referrer-Policy", "no-referrer" },
             { "Cache-Control", "no-store" } };
}
} // namespace rsahex
