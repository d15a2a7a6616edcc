// The vendor's pages under /vendor: a sign-in of a password and a TOTP code (or a recovery code), the
// TOTP set-up on the first sign-in, and the overview behind them, in sessions of their own.
// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include "database.h"
#include "http_server.h"
#include "routes.h"

#include <functional>
#include <optional>
#include <string>

namespace rsahex
{
struct VendorPageSettings
{
    bool secureCookies = true; // false only for plain HTTP on loopback
    // The fingerprint of a product's key, from the process that holds the keys; empty with the reason.
    std::function<std::string (const std::string& product, std::string& problem)> keyFingerprint;
};

struct VendorDesk;

// The vendor's pages, each a door of the route table (routes.cpp); each throws DatabaseError when the
// database fails.
namespace vendorPages
{
// A guard of the dashboard: a signed-in session and its user in visit, or the refusal (a GET is led
// to the sign-in, a form is told it has expired).
std::optional<HttpReply> signedIn (Visit& visit);

// A guard of the dashboard after signedIn: a POST's fields read once into visit.form, and refused
// unless they carry the session's form token, whichever page answers it and whether or not one does.
std::optional<HttpReply> formRead (Visit& visit);

HttpReply passwordPage (Visit& visit); // a mailed link's, before any session
HttpReply setPassword (Visit& visit);
HttpReply signIn (Visit& visit);
HttpReply setUp (Visit& visit);
HttpReply signOut (Visit& visit);

// A part of the dashboard behind the guards, as the signed-in user; a query of bytes that are not
// text is refused first.
HttpReply atDesk (Visit& visit, HttpReply (*part) (VendorDesk&));
} // namespace vendorPages
} // namespace rsahex
