// The customer's own pages under /account: server-rendered HTML through a template engine that
// escapes by default, forms that work without JavaScript, a CSRF token in a strict cookie, and a
// strict Content-Security-Policy.
// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include "database.h"
#include "http_server.h"
#include "routes.h"
#include "unlock_rules.h"

#include <functional>
#include <optional>

namespace rsahex
{
struct PageSettings
{
    bool secureCookies = true;      // false only for plain HTTP on loopback
    long long selfServiceFrees = 3; // machines a customer may free of one licence in 30 days
    // Takes an address that asked for a new password, once the page's answer is sent, to queue its
    // mail; without it, the mail is queued before the answer.
    std::function<void (const std::string&)> askReset;
    std::function<bool()> resetHasRoom; // with askReset: whether the address would be taken now
};

// The customer's pages, each a door of the route table (routes.cpp); each throws DatabaseError when
// the database fails.
namespace account
{
// A guard of every page: the vendor's names, shown on each page of the request.
void showNames (Visit& visit);

// A guard of the pages of a session: its session in visit.customer, or the refusal (a GET is led to
// the sign-in, a form is told it has expired).
std::optional<HttpReply> signedIn (Visit& visit);

HttpReply style (Visit& visit);
HttpReply logo (Visit& visit);
HttpReply passwordPage (Visit& visit); // a mailed link's
HttpReply setPassword (Visit& visit);
HttpReply signInPage (Visit& visit);
HttpReply signIn (Visit& visit);
HttpReply forgotPage (Visit& visit);
HttpReply forgot (Visit& visit);
HttpReply signOut (Visit& visit);
HttpReply licences (Visit& visit);
HttpReply confirmFree (Visit& visit);
HttpReply free (Visit& visit);
HttpReply keyFile (Visit& visit);       // a machine without internet's key file
HttpReply unlockOffline (Visit& visit); // the same unlock, told on the licences page
HttpReply notFound (Visit& visit);
} // namespace account

// The page for a request that is refused or failed before the pages' own code could answer it.
HttpReply accountFailure (int status);
} // namespace rsahex
