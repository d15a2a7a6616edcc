// The vendor's own names, as every customer page and mail shows them: its name, its support contact
// and its logo, and each product's display name; and the checks of what vendor set takes.
// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include "store_part.h"

#include <map>
#include <optional>
#include <string>

namespace rsahex
{
struct VendorSettings
{
    std::string name, supportEmail, supportUrl; // the URL may be empty
    std::string logoType;                       // image/png or image/svg+xml, or empty for no logo
    long long changed = 0;
};

// What vendor set changes; each one given is set, an empty URL or logo takes it away.
struct VendorChange
{
    std::optional<std::string> name, supportEmail, supportUrl, logo, logoType;
};

enum class VendorSet
{
    done,
    unnamed // there are no settings yet, and the change lacks a name or a support address
};

class Vendor : public StorePart
{
public:
    using StorePart::StorePart;

    std::optional<VendorSettings> settings();
    VendorSet set (const VendorChange& change, long long now);

    // The logo's bytes, and its type; nothing without one.
    std::optional<std::pair<std::string, std::string>> logo();

    // The values that the pages' and the mails' templates name things by: vendorName, supportEmail,
    // supportUrl (empty without settings), logoVersion (empty without a logo, else a number that changes
    // with it, for its address), and product, the display name of the product given (its ID without one;
    // empty for no product).
    std::map<std::string, std::string> names (const std::string& product);
};

// A display name, of a product or the vendor: 1 to 100 characters of UTF-8 without control characters,
// and not blank.
bool isDisplayName (const std::string& text);

// An absolute https:// or http:// address of printable ASCII, without blanks, quotes or angle brackets.
bool isSupportUrl (const std::string& text);

// image/png for a PNG by its signature, image/svg+xml for UTF-8 text whose first element is svg, or
// empty for anything else.
std::string logoTypeOf (const std::string& bytes);
} // namespace rsahex
