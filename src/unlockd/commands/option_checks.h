// Every option's value checked in one place, a function for each kind of value: the handlers ask for
// the value they need, and a value that is not of its kind ends the command with why.
// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include "command.h"
#include "../whole_numbers.h"

#include "vendor_users.h"

#include <optional>
#include <set>
#include <string>
#include <utility>

namespace rsahex
{
namespace commands
{
// A field as the database keeps it: UTF-8 text of at most most bytes; empty when not given.
std::string field (const Options& options, const std::string& name, size_t most);

// The value of the option called name, when it is an e-mail address.
std::string mailboxOption (const std::string& name, const std::string& value);

// --machines: a whole number from 1 up.
long long machineCount (const std::string& text);

// --expires: a day, or "never" (empty) where the licence may already have one.
std::string expiryOf (const std::string& text, bool neverAllowed);

// --since: the start of the day, in seconds; 0 when not given.
long long sinceOption (const Options& options);

// --days of an offer: a whole number of days, or "never" (0) where the offer may already have some.
long long offerDays (const std::string& days, bool neverAllowed);

// --grace-days: a subscription's days past its period paid for, for a late payment; 0 when not given.
long long graceDays (const Options& options, bool subscription);

// --key-file-days, --trial-days: a whole number of days from 0 to 3650, when the option is given.
std::optional<long long> daysOption (const Options& options, const std::string& name);

// --name: what the pages and mail call a product or the vendor.
std::string displayName (const Options& options);

// The absolute path of --private-key, once it is known to hold a private key for its owner alone:
// the server reads the file whenever it starts or has SIGHUP, from wherever it runs.
std::string keyFilePath (const Options& options);

// --logo: a PNG by its signature or an SVG, at most longest::logo bytes; its bytes and type.
std::pair<std::string, std::string> logoFile (const std::string& path);

// --support-url: an absolute web address, or "" for none.
std::string supportUrl (const std::string& url);

// --role.
VendorRole vendorRole (const std::string& name);

// --state of a mail: empty when not given.
std::string mailState (const Options& options);

// --store: a shop's name.
std::string shopName (const Options& options);

// --behind-proxy: the proxies' addresses, none when not given.
std::set<std::string> proxies (const Options& options);

// An option that takes a whole number by its rule.
long long wholeNumber (const Options& options, const WholeNumberRule& rule);
} // namespace commands
} // namespace rsahex
