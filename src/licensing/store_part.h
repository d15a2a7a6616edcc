// What each part of the store holds (the database and the actor), the licence that every part reads,
// and the steps that one part takes in another's tables within its own transaction.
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
    // Each is defined with the part it belongs to, which makes the public ones its own: audit_trail.cpp,
    // licences.cpp, sessions.cpp, mail_queue.cpp and accounts.cpp.
    void record (const std::string& action, const LicenceRecord& licence, const std::string& before,
                 const std::string& after, long long now);
    std::optional<LicenceRecord> licence (const std::string& product, const std::string& email);
    std::optional<LicenceRecord> licenceById (long long id);
    std::vector<LicenceRecord> licencesOf (const std::string& email); // of every product
    // Every session of the address, ended: after a new password, a revocation or a deletion, and when
    // the vendor asks. The number ended.
    long long endSessions (const std::string& email);
    // details: what the mail tells beyond its licence, a JSON object, or empty.
    void queueMail (const std::string& kind, long long licenceId, const std::string& to, long long now,
                    const std::string& details = {});
    void passwordChanged (const std::string& email, long long now);
    // The licence-changed mail, when the change gave the customer more machines or a later expiry.
    void queueChangeMail (const LicenceRecord& before, const LicenceRecord& after, long long now);

    // The address's account (accounts.cpp): its password's hash once one is set, which every licence of
    // the address takes; set, with an event of the action for each licence; forgotten with the last
    // licence of the address.
    std::optional<std::string> accountPassword (const std::string& email);
    void setAccountPassword (const std::string& email, const std::string& hash, const std::string& action,
                             long long now);
    void forgetAccountIfUnused (const std::string& email);

    Database& db;
    std::string actor;
};
} // namespace rsahex
