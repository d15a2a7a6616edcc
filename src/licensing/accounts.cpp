// The customer's account: one password for every licence of an address, in any product.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "licences.h"

#include "audit_trail.h"
#include "mail_queue.h"
#include "store_rows.h"

namespace rsahex
{
std::optional<std::string> Licences::accountPassword (const std::string& email)
{
    auto rows = db.query ("SELECT password_hash FROM accounts WHERE email_key = $1", { emailKey (email) });
    return rows.empty() ? std::nullopt : std::optional<std::string> (textOf (rows[0][0]));
}

// The account's password replaces every licence's own: a licence's own password is one set before
// the address had an account, which unlocks only that licence until then.
void Licences::setAccountPassword (const std::string& email, const std::string& hash, const std::string& action,
                                   long long now)
{
    auto key = emailKey (email);
    auto before = licencesOf (email);
    db.query ("INSERT INTO accounts (email_key, password_hash, set_at) VALUES ($1, $2, $3) ON CONFLICT (email_key)"
              " DO UPDATE SET password_hash = excluded.password_hash, set_at = excluded.set_at",
              { key, hash, now });
    db.query ("UPDATE licences SET password_hash = '', by_account = 1 WHERE email_key = $1 AND"
              " (password_hash <> '' OR by_account = 0)",
              { key });
    part<MailQueue>().passwordChanged (email, now);

    for (auto& licence : before)
    {
        auto after = licence;
        after.passwordHash = hash;
        part<AuditTrail>().record (action, after, stateOf (licence), stateOf (after), now);
    }
}

// Once the address has no licence left, nothing of it is kept but the audit trail.
void Licences::forgetAccountIfUnused (const std::string& email)
{
    db.query ("DELETE FROM accounts WHERE email_key = $1 AND NOT EXISTS (SELECT 1 FROM licences WHERE email_key = $1)",
              { emailKey (email) });
}
} // namespace rsahex
