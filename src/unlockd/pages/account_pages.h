// The customer's own pages under /account: server-rendered HTML through a template engine that
// escapes by default, forms that work without JavaScript, a CSRF token in a strict cookie, and a
// strict Content-Security-Policy.
// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include "database.h"
#include "http_server.h"
#include "unlock_rules.h"

#include <functional>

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

// Answers a request under /account from the client address given; throws DatabaseError when the
// database fails.
HttpReply answerAccount (const HttpRequest& request, Database& database, KeySigner& keys, const PageSettings& settings,
                         const std::string& client, long long now);

// The page for a request that is refused or failed before the pages' own code could answer it.
HttpReply accountFailure (int status);
} // namespace rsahex
