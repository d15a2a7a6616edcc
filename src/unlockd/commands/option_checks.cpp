// The options' values, each checked by the one rule of its kind.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "option_checks.h"

#include "command_failure.h"

#include "client_address.h"
#include "field_bounds.h"
#include "key_loading.h"
#include "licence_import.h"
#include "mail_address.h"
#include "plain_text.h"
#include "settings_actions.h"
#include "vendor.h"
#include "webhook_events.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace rsahex
{
namespace commands
{
std::string field (const Options& options, const std::string& name, size_t most)
{
    auto found = options.find (name);
    auto value = found == options.end() ? std::string() : found->second;

    if (value.size() > most)
        fail ("--" + name + " is longer than " + std::to_string (most) + " bytes");

    if (! isPlainText (value))
        fail ("--" + name + " is not UTF-8 text without control characters");

    return value;
}

std::string mailboxOption (const std::string& name, const std::string& value)
{
    if (! isMailbox (value))
        fail ("--" + name + " takes " + mailboxForm + ", not '" + value + "'");

    return value;
}

long long machineCount (const std::string& text)
{
    long long count = 0;

    if (! readMachineCount (text, count))
        fail ("--machines takes a whole number of machines from 1 up, not '" + text + "'");

    return count;
}

std::string expiryOf (const std::string& text, bool neverAllowed)
{
    juce::Time day;

    if (neverAllowed && text == "never")
        return {};

    if (! readDay (text, day))
        fail ("--expires takes a date as YYYY-MM-DD" + std::string (neverAllowed ? " or never" : "") + ", not '" +
              text + "'");

    return text;
}

long long sinceOption (const Options& options)
{
    juce::Time day;

    if (options.count ("since") && ! readDay (options.at ("since"), day))
        fail ("--since takes a date as YYYY-MM-DD, not '" + options.at ("since") + "'");

    return options.count ("since") ? (long long) (day.toMilliseconds() / 1000) : 0LL;
}

long long offerDays (const std::string& days, bool neverAllowed)
{
    auto read = readOfferDays (days, neverAllowed);

    if (! read)
        fail ("--days takes a whole number of days from 1 to 36500" + std::string (neverAllowed ? " or never" : "") +
              ", not '" + days + "'");

    return *read;
}

long long graceDays (const Options& options, bool subscription)
{
    if (! options.count ("grace-days"))
        return 0;

    if (! subscription)
        fail ("--grace-days is for an offer sold by --subscription");

    auto read = readOfferDays (options.at ("grace-days"), false);

    if (! read && options.at ("grace-days") != "0")
        fail ("--grace-days takes a whole number of days from 0 to 36500, not '" + options.at ("grace-days") + "'");

    return read.value_or (0);
}

std::optional<long long> daysOption (const Options& options, const std::string& name)
{
    if (! options.count (name))
        return std::nullopt;

    auto& days = options.at (name);
    auto read = readProductDays (days);

    if (! read)
        fail ("--" + name + " takes a whole number of days from 0 to 3650, not '" + days + "'");

    return read;
}

std::string displayName (const Options& options)
{
    auto& name = options.at ("name");

    if (! isDisplayName (name))
        fail ("--name takes 1 to 100 characters of UTF-8 text, not blank, without control characters or line "
              "breaks");

    return name;
}

std::string keyFilePath (const Options& options)
{
    auto path = options.at ("private-key");
    Key key;
    auto problem = readKeyFile (path, path, true, key);

    if (! problem.empty())
        fail (problem);

    char* absolute = realpath (path.c_str(), nullptr);

    if (absolute == nullptr)
        fail ("cannot resolve " + path + ": " + std::strerror (errno));

    std::string resolved = absolute;
    std::free (absolute);

    // The path is kept as text, in the database and the audit trail's JSON.
    if (! isUtf8 (resolved))
        fail ("the path of " + path + " is not UTF-8 text: move the key to a folder whose name is");

    return resolved;
}

std::pair<std::string, std::string> logoFile (const std::string& path)
{
    std::string bytes;
    mode_t mode = 0;
    auto problem = readSmallFile (path, path, bytes, mode);

    if (! problem.empty())
        fail ("--logo: " + problem);

    if (bytes.size() > longest::logo)
        fail ("--logo: " + path + " is larger than 256 KiB");

    auto type = logoTypeOf (bytes);

    if (type.empty())
        fail ("--logo takes a PNG or an SVG file, and " + path + " is neither");

    return { bytes, type };
}

std::string supportUrl (const std::string& url)
{
    if (! url.empty() && ! isSupportUrl (url))
        fail ("--support-url takes an absolute https:// or http:// address without blanks, quotes or angle "
              "brackets, at most 2048 bytes, or \"\" for none");

    return url;
}

VendorRole vendorRole (const std::string& name)
{
    auto role = vendorRoleNamed (name);

    if (! role)
        fail ("--role takes owner or support, not '" + name + "'");

    return *role;
}

std::string mailState (const Options& options)
{
    auto state = options.count ("state") ? options.at ("state") : std::string();

    if (! state.empty() && state != "queued" && state != "sent" && state != "failed" && state != "cancelled")
        fail ("--state takes queued, sent, failed or cancelled, not '" + state + "'");

    return state;
}

std::string shopName (const Options& options)
{
    auto& shop = options.at ("store");

    if (findShop (shop) == nullptr)
        fail ("--store takes " + shopNames() + ", not '" + shop + "'");

    return shop;
}

std::set<std::string> proxies (const Options& options)
{
    std::set<std::string> believed;
    std::string bad;

    if (options.count ("behind-proxy") && ! readProxies (options.at ("behind-proxy"), believed, bad))
        fail ("--behind-proxy takes the proxies' addresses, ADDRESS[,ADDRESS...], not '" + bad + "'");

    return believed;
}

long long wholeNumber (const Options& options, const WholeNumberRule& rule)
{
    auto& text = options.at (rule.option);
    auto value = readWholeNumber (text, rule);

    if (! value)
        fail (ruleText (rule) + ", not '" + text + "'");

    return *value;
}
} // namespace commands
} // namespace rsahex
