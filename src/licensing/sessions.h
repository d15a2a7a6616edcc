// The customer's sessions on the pages.
// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include "store_part.h"

#include <optional>
#include <string>
#include <vector>

namespace rsahex
{
// A customer signed in on the pages: the address, and the form token of the session. Signed in with
// the account's password, the session holds every licence of the address, those added later too, and
// lists none; signed in with a licence's own password from before the account had one, it lists the
// licences whose password that is.
struct CustomerSession
{
    std::string emailKey, csrf;
    std::vector<long long> licences;
};

class Sessions : public StorePart
{
public:
    using StorePart::StorePart;

    // The customer's sessions, kept as the SHA-256 of their cookie's token: a session ends after 30
    // minutes unused, or 12 hours after it began.
    void addSession (const std::string& hash, const CustomerSession& session, long long now);
    std::optional<CustomerSession> session (const std::string& hash, long long now);
    void dropSession (const std::string& hash);
    // Every session of the address, ended, in the caller's transaction: after a new password, a
    // revocation or a deletion. The number ended.
    long long endSessions (const std::string& email);
    // Ended when the vendor asks: with an event of the address when there were any, as every change
    // the vendor makes has.
    long long endSessions (const std::string& email, long long now);
    // The address's sessions that have not ended at the time.
    long long sessionsOf (const std::string& email, long long now);
};
} // namespace rsahex
