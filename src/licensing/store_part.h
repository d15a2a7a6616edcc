// What each part of the store holds (the database and the actor), and the licence that every part
// reads. Each part writes its own tables; a step in another's it asks of that part.
// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include "database.h"

#include <optional>
#include <string>
#include <vector>

namespace rsahex
{
struct LicenceRecord
{
    long long id = 0;
    std::string product, email, user;
    long long machines = 0;
    std::string expires;      // YYYY-MM-DD, or empty for a licence that does not expire
    std::string passwordHash; // the account's, or else the licence's own from before the account had one
    bool revoked = false;
    long long used = 0; // machines recorded
};

// Addresses are matched without regard to ASCII case, as people type them.
std::string emailKey (const std::string& email);

class StorePart
{
public:
    // Changes are put down in the audit trail as the actor's: "command:USER", "client:ADDRESS".
    explicit StorePart (Database& database, std::string actorName = "library")
        : db (database), actor (std::move (actorName))
    {
    }

    // After mailTries failed tries, or at once for an address that no mail may be sent to, a mail has
    // failed: it stays unsent, with its tries at mailTries and its last problem, and is not tried again.
    static constexpr long long mailTries = 20;

    // A new licence's by_account, its address being $3: 1 when the address's account has a password.
    static constexpr const char* accountMark =
        "(SELECT COUNT(*) FROM accounts WHERE email_key = $3 AND password_hash <> '')";

protected:
    // Another part of the store, on the same database, in the same transaction, as the same actor.
    template <typename Part>
    Part part() const
    {
        return Part (db, actor);
    }

    Database& db;
    std::string actor;
};
} // namespace rsahex
