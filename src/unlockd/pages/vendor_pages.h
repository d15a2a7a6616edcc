// The vendor's pages under /vendor: a sign-in of a password and a TOTP code (or a recovery code), the
// TOTP set-up on the first sign-in, and the overview behind them, in sessions of their own.
// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include "database.h"
#include "http_server.h"

#include <functional>
#include <string>

namespace rsahex
{
struct VendorPageSettings
{
    bool secureCookies = true; // false only for plain HTTP on loopback
    // The fingerprint of a product's key, from the process that holds the keys; empty with the reason.
    std::function<std::string (const std::string& product, std::string& problem)> keyFingerprint;
};

// Answers a request under /vendor from the client address given; throws DatabaseError when the
// database fails.
HttpReply answerVendorPages (const HttpRequest& request, Database& database, const VendorPageSettings& settings,
                             const std::string& client, long long now);
} // namespace rsahex
