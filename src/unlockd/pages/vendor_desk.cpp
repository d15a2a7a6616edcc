// What every page behind the vendor's sign-in shares, and the order its parts are asked in.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "vendor_desk.h"

#include "field_bounds.h"
#include "page_parts.h"
#include "plain_text.h"
#include "resources.h"
#include "unlock_request.h"

#include <cctype>

namespace rsahex
{
namespace
{
// Builds the replies that the dashboard's pages have in common and checks their forms. Every page
// goes through deskPage, which adds the navigation and the signed-in user, and deskSaid uses it
// for short messages. An action calls refusedForm first and goes on only when that returns
// nothing.
const std::string navigation (resources::pagesVendorNav);
const std::string message (resources::pagesMessage);
} // namespace

HttpReply deskPage (const VendorDesk& desk, int status, const std::string& title, const std::string& content,
                    mstch::map values, const std::string& outcome)
{
    // These four replace values of the same name from the caller, so a page needs another key for
    // a customer's address, as licenceEmail is.
    values["email"] = desk.user.email;
    values["role"] = nameOf (desk.user.role);
    values["csrf"] = desk.csrf;
    values["owner"] = desk.user.role == VendorRole::owner;
    auto reply = page (status, title, navigation + content, std::move (values));
    reply.email = desk.user.email;
    reply.outcome = outcome;
    return reply;
}

HttpReply deskSaid (const VendorDesk& desk, int status, const std::string& title, const std::string& text,
                    const std::string& back, const std::string& outcome)
{
    return deskPage (desk, status, title, message,
                     { { "message", text }, { "back", back }, { "backText", std::string ("Back") } }, outcome);
}

std::string queryValue (const std::string& text)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string encoded;

    for (auto c : text)
    {
        // isalnum is undefined for negative values, which a plain char may hold beyond ASCII. Each
        // byte is encoded by itself: é in UTF-8 becomes %C3%A9, and a space %20, not a plus.
        auto byte = (unsigned char) c;

        if (std::isalnum (byte) || byte == '-' || byte == '.' || byte == '_' || byte == '~')
            encoded += c;
        else
            encoded += { '%', digits[byte >> 4], digits[byte & 15] };
    }

    return encoded;
}

std::string customerLink (const std::string& email)
{
    return "/vendor/customer?email=" + queryValue (email);
}

std::optional<HttpReply> refusedForm (const VendorDesk& desk, VendorAction action,
                                      std::initializer_list<const char*> names,
                                      std::map<std::string, std::string>& form)
{
    form = desk.form;
    // The one field more is "csrf": for product and email the form must have exactly three. As the
    // size is fixed and each name must be there, an extra field is refused too.
    auto complete = form.size() == names.size() + 1;

    for (auto name : names)
        complete = complete && form.count (name) == 1;

    if (! complete)
        return deskSaid (desk, 403, "The form has expired", "Open the page again, and send the form from there.",
                         "/vendor", "csrf");

    if (! desk.may (action))
        return deskSaid (desk, 403, "Not for your role",
                         "Only the vendor's owner may do this. Ask an owner to do it for you.", "/vendor",
                         "role-refused");

    // Every field is checked, so an action can hand any of them to the store.
    for (auto& field : form)
        if (! isStorable (field.second))
            return deskSaid (desk, 400, "Nothing was changed", "A field holds bytes that are not UTF-8 text.",
                             "/vendor", "refused");

    return std::nullopt;
}

HttpReply desk::notFound (VendorDesk& at)
{
    return deskSaid (at, 404, "No such page", "There is no page at this address.", "/vendor", "not-found");
}

bool isStorable (const std::string& text)
{
    // NUL is valid UTF-8, so it has to be looked for separately.
    return isUtf8 (text) && text.find ('\0') == std::string::npos;
}
} // namespace rsahex
