// The vendor's settings in their one-row table, each change in one transaction with its event.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "vendor.h"

#include "audit_trail.h"
#include "field_bounds.h"
#include "plain_text.h"
#include "store_rows.h"

#include <nlohmann/json.hpp>
#include <sodium.h>

#include <algorithm>

namespace rsahex
{
namespace
{
// The audit trail's view of the settings: the logo by its type and size, never its bytes.
std::string stateOf (const std::optional<VendorSettings>& settings, size_t logoSize)
{
    // No settings yet gives an empty state, so the first change is recorded with nothing before
    // it.
    if (! settings)
        return {};

    nlohmann::json state = { { "name", settings->name }, { "support-email", settings->supportEmail } };

    if (! settings->supportUrl.empty())
        state["support-url"] = settings->supportUrl;

    if (! settings->logoType.empty())
        state["logo"] = settings->logoType + ", " + std::to_string (logoSize) + " bytes";

    return state.dump();
}

// The encoded length counts libsodium's closing NUL, which the last resize drops: 4 bytes need 9
// places, and the text returned has 8 characters.
std::string base64 (const std::string& bytes)
{
    std::string text (sodium_base64_ENCODED_LEN (bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64 (text.data(), text.size(), (const unsigned char*) bytes.data(), bytes.size(),
                       sodium_base64_VARIANT_ORIGINAL);
    text.resize (text.size() - 1);
    return text;
}

// Strict decoding: with nothing to ignore and no end pointer, a blank, a line break or wrong
// padding fails the whole text, and the result is empty. The room is rounded up, 9 bytes for 8
// characters, then cut to the length decoded.
std::string fromBase64 (const std::string& text)
{
    std::string bytes (text.size() / 4 * 3 + 3, '\0');
    size_t length = 0;

    if (sodium_base642bin ((unsigned char*) bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length,
                           nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        return {};

    bytes.resize (length);
    return bytes;
}

// Counts code points, by skipping the UTF-8 continuation bytes (10xxxxxx): an é, stored as c3 a9,
// counts once. It does not check the encoding itself.
size_t characters (const std::string& text)
{
    size_t count = 0;

    for (auto c : text)
        count += ((unsigned char) c & 0xc0) != 0x80 ? 1 : 0;

    return count;
}

// Past a byte-order mark, blanks, an XML declaration, comments and a DOCTYPE: where the first element
// starts, or npos.
size_t firstElement (const std::string& text)
{
    size_t at = text.rfind ("\xef\xbb\xbf", 0) == 0 ? 3 : 0;

    for (;;)
    {
        at = text.find_first_not_of (" \t\r\n", at);

        if (at == std::string::npos || text[at] != '<')
            return std::string::npos;

        // A comment that is never closed leaves end at npos and falls through to the last branch.
        // Its own position is returned then, where the caller finds no <svg.
        auto end = text.compare (at, 4, "<!--") == 0 ? text.find ("-->", at) : std::string::npos;

        // Both searches for '>' are needed: adding 1 to npos would wrap to 0 and start the loop
        // again from the beginning, without end.
        if (end != std::string::npos)
            at = end + 3;
        else if (text.compare (at, 2, "<?") == 0 || text.compare (at, 9, "<!DOCTYPE") == 0)
            at = text.find ('>', at) == std::string::npos ? std::string::npos : text.find ('>', at) + 1;
        else
            return at;

        if (at == std::string::npos)
            return at;
    }
}
} // namespace

bool isDisplayName (const std::string& text)
{
    // Two limits hold at once, one in bytes and one in characters, since a character may take up
    // to four bytes.
    return ! text.empty() && text.size() <= longest::displayName && isPlainText (text) && characters (text) <= 100 &&
           text.find_first_not_of (' ') != std::string::npos;
}

bool isSupportUrl (const std::string& text)
{
    auto scheme = text.rfind ("https://", 0) == 0 ? 8u : text.rfind ("http://", 0) == 0 ? 7u : 0u;

    if (scheme == 0 || text.size() > longest::supportUrl || text.size() == scheme || text[scheme] == '/')
        return false;

    // Bytes above 0x7f are refused whether char is signed or not: they are negative, so below the
    // blank, or else greater than '~'.
    for (auto c : text)
        if (c <= ' ' || c > '~' || c == '"' || c == '\'' || c == '<' || c == '>' || c == '\\' || c == '`')
            return false;

    return true;
}

std::string logoTypeOf (const std::string& bytes)
{
    if (bytes.rfind ("\x89PNG\r\n\x1a\n", 0) == 0)
        return "image/png";

    auto at = firstElement (bytes);

    // The order matters: compare would throw for npos. The character after the name must end it,
    // so "<svgx>" is not taken for an svg element, nor is a text that stops right after "<svg".
    if (isUtf8 (bytes) && at != std::string::npos && bytes.compare (at, 4, "<svg") == 0 && bytes.size() > at + 4 &&
        std::string (" \t\r\n>/").find (bytes[at + 4]) != std::string::npos)
        return "image/svg+xml";

    return {};
}

std::optional<VendorSettings> Vendor::settings()
{
    auto rows = db.query ("SELECT name, support_email, support_url, logo_type, changed FROM vendor WHERE id = 1");

    if (rows.empty())
        return std::nullopt;

    return VendorSettings { textOf (rows[0][0]), textOf (rows[0][1]), textOf (rows[0][2]), textOf (rows[0][3]),
                            number (rows[0][4]) };
}

std::optional<std::pair<std::string, std::string>> Vendor::logo()
{
    auto rows = db.query ("SELECT logo, logo_type FROM vendor WHERE id = 1 AND logo IS NOT NULL");

    if (rows.empty() || textOf (rows[0][1]).empty())
        return std::nullopt;

    return std::make_pair (fromBase64 (textOf (rows[0][0])), textOf (rows[0][1]));
}

// A change is laid over the settings as they are: what it does not give keeps its value. The
// settings are read, written and audited inside one transaction, so the event's before and after
// belong to this change.
VendorSet Vendor::set (const VendorChange& change, long long now)
{
    Transaction transaction (db);
    auto before = settings();
    // The logo's size worked out from its base64 text, without decoding: 4 bytes are kept as 8
    // characters ending in "==", and 8 / 4 * 3 - 2 is 4. It queries the table at each call, so the
    // answer depends on whether the logo has been updated yet.
    auto size = [this]
    {
        auto rows = db.query ("SELECT logo FROM vendor WHERE id = 1 AND logo IS NOT NULL");
        auto text = rows.empty() ? std::string() : textOf (rows[0][0]);
        auto padding = text.size() >= 2 ? (size_t) std::count (text.end() - 2, text.end(), '=') : 0;
        return text.size() / 4 * 3 - padding;
    };
    // Taken before the writes below, while the table still holds the old logo.
    auto beforeState = stateOf (before, size());

    // The first change must bring both the name and the support address; nothing has been written
    // when it is refused.
    if (! before && (! change.name || ! change.supportEmail))
        return VendorSet::unnamed;

    auto after = before.value_or (VendorSettings {});
    after.name = change.name.value_or (after.name);
    after.supportEmail = change.supportEmail.value_or (after.supportEmail);
    after.supportUrl = change.supportUrl.value_or (after.supportUrl);
    // Moves with every change, not just the logo's. names() gives it as the logo's version, so a
    // new name alone also changes that version.
    after.changed = now;
    auto orNull = [] (const std::string& text) { return text.empty() ? Value() : Value (text); };

    // Makes the row so that the update below finds one; the update then fills in the URL for a new
    // row and an old one alike.
    if (! before)
        db.query ("INSERT INTO vendor (id, name, support_email, changed) VALUES (1, $1, $2, $3)",
                  { after.name, after.supportEmail, now });

    db.query ("UPDATE vendor SET name = $1, support_email = $2, support_url = $3, changed = $4 WHERE id = 1",
              { after.name, after.supportEmail, orNull (after.supportUrl), now });

    // A logo not given leaves bytes and type alone, and a type given without a logo is not looked
    // at. An empty logo clears both columns.
    if (change.logo)
    {
        after.logoType = change.logo->empty() ? std::string() : change.logoType.value_or (std::string());
        db.query ("UPDATE vendor SET logo = $1, logo_type = $2 WHERE id = 1",
                  { change.logo->empty() ? Value() : Value (base64 (*change.logo)), orNull (after.logoType) });
    }

    // Without a new logo, the size is that of the one still stored.
    part<AuditTrail>().record ("vendor-set", {}, beforeState,
                               stateOf (after, change.logo ? change.logo->size() : size()), now);
    transaction.commit();
    return VendorSet::done;
}

std::map<std::string, std::string> Vendor::names (const std::string& product)
{
    // Before there are any settings, the defaults make the vendor's values empty, and the product
    // is still named.
    auto vendor = settings().value_or (VendorSettings {});
    std::map<std::string, std::string> values {
        { "vendorName", vendor.name },
        { "supportEmail", vendor.supportEmail },
        { "supportUrl", vendor.supportUrl },
        { "logoVersion", vendor.logoType.empty() ? std::string() : std::to_string (vendor.changed) },
        { "product", product }
    };

    if (! product.empty())
    {
        auto rows = db.query ("SELECT name FROM products WHERE id = $1 AND name IS NOT NULL", { product });

        // A product without a row, or with a null or empty name, keeps the ID set above.
        if (! rows.empty() && ! textOf (rows[0][0]).empty())
            values["product"] = textOf (rows[0][0]);
    }

    return values;
}
} // namespace rsahex
