// The vendor's own people, their second factor and their sessions.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "vendor_users.h"

#include "attempts.h"
#include "audit_trail.h"
#include "mail_queue.h"
#include "store_rows.h"

#include <nlohmann/json.hpp>
#include <sodium.h>

namespace rsahex
{
namespace
{
// In seconds: 1800 since the session was last seen, and 43200 since it was made, however busy it
// is.
constexpr long long idleSeconds = 30 * 60, longestSeconds = 12 * 3600;
constexpr size_t secretBytes = 20; // RFC 4226 4's recommended 160 bits, HMAC-SHA1's own length

// Reads the columns by position, so each query that feeds it must select email, role,
// password_hash, totp_since and created in this order. A role stored as anything but "owner"
// becomes support, the one that may do less. The second factor counts as set up once totp_since
// has a value, not when a secret is merely stored.
VendorUser userOf (const std::vector<std::optional<std::string>>& row)
{
    return { textOf (row[0]), textOf (row[1]) == "owner" ? VendorRole::owner : VendorRole::support, textOf (row[2]),
             row[3].has_value(), number (row[4]) };
}

// libsodium writes a closing NUL, which has its place in the buffer and is taken off again: 20
// bytes give 40 digits.
std::string hexOf (const std::string& bytes)
{
    std::string hex (bytes.size() * 2 + 1, '\0');
    sodium_bin2hex (hex.data(), hex.size(), (const unsigned char*) bytes.data(), bytes.size());
    hex.pop_back();
    return hex;
}

// The reverse of hexOf. An odd number of digits, or a character that is no hex digit, gives an
// empty string rather than the part before it.
std::string bytesOf (const std::string& hex)
{
    std::string bytes (hex.size() / 2, '\0');
    size_t length = 0;

    if (sodium_hex2bin ((unsigned char*) bytes.data(), bytes.size(), hex.data(), hex.size(), nullptr, &length,
                        nullptr) != 0)
        return {};

    bytes.resize (length);
    return bytes;
}
} // namespace

// Support may do the actions that return at once; the rest leave the switch and ask for an owner.
// Having no default lets a compiler warn of an action not listed, and such an action would fall to
// owners alone.
bool vendorMay (VendorRole role, VendorAction action)
{
    switch (action)
    {
        case VendorAction::look:
        case VendorAction::freeMachines:
        case VendorAction::resendMail:
        case VendorAction::endSessions:
            return true;
        case VendorAction::changeLicences:
        case VendorAction::revoke:
        case VendorAction::restore:
        case VendorAction::deleteLicences:
        case VendorAction::offers:
        case VendorAction::shops:
        case VendorAction::tokens:
        case VendorAction::products:
        case VendorAction::vendorUsers:
            break;
    }

    return role == VendorRole::owner;
}

// Exact, in lower case. Unlike userOf, which reads any other stored text as support, this gives
// nothing for a name it does not know.
std::optional<VendorRole> vendorRoleNamed (const std::string& name)
{
    if (name == "owner")
        return VendorRole::owner;

    if (name == "support")
        return VendorRole::support;

    return std::nullopt;
}

std::string nameOf (VendorRole role)
{
    return role == VendorRole::owner ? "owner" : "support";
}

// Users are told apart by emailKey of the address, while the address itself is stored as it was
// given. An address whose key is already there changes nothing and gives false.
bool VendorUsers::addUser (const std::string& email, VendorRole role, const std::string& passwordHash, long long now)
{
    Transaction transaction (db);

    if (! db.query ("SELECT 1 FROM vendor_users WHERE email_key = $1", { emailKey (email) }).empty())
        return false;

    db.query ("INSERT INTO vendor_users (email_key, email, role, password_hash, created) VALUES ($1, $2, $3, $4, $5)",
              { emailKey (email), email, nameOf (role), passwordHash, now });
    auto after = nlohmann::json { { "vendor-user", email }, { "role", nameOf (role) } };

    // An empty hash means that the user is to choose a password through a mailed link. The mail is
    // queued in the same transaction as the user, so neither is committed without the other.
    if (passwordHash.empty())
    {
        part<MailQueue>().queueMail (mailKind::vendorSetPassword, 0, email, now);
        after["mailed"] = true;
    }

    part<AuditTrail>().record ("vendor-user-add", {}, {}, after.dump(), now);
    transaction.commit();
    return true;
}

std::vector<VendorUser> VendorUsers::users()
{
    std::vector<VendorUser> result;

    for (auto& row : db.query ("SELECT email, role, password_hash, totp_since, created FROM vendor_users ORDER BY"
                               " email_key"))
        result.push_back (userOf (row));

    return result;
}

std::optional<VendorUser> VendorUsers::user (const std::string& email)
{
    auto rows = db.query ("SELECT email, role, password_hash, totp_since, created FROM vendor_users WHERE"
                          " email_key = $1",
                          { emailKey (email) });
    return rows.empty() ? std::nullopt : std::optional<VendorUser> (userOf (rows[0]));
}

// Removes with a check that refuses nothing, so false is left to mean that there is no such user.
bool VendorUsers::removeUser (const std::string& email, long long now)
{
    return bool (removeUserUnless (email, now, [] (const std::vector<VendorUser>&) { return Checked(); }));
}

// The check sees all the users before the removal, the one to be removed among them, and its
// refusal is passed on as it is. A refusal, or an unknown address, returns before the commit.
Checked VendorUsers::removeUserUnless (const std::string& email, long long now,
                                       const std::function<Checked (const std::vector<VendorUser>&)>& check)
{
    Transaction transaction (db);

    // Locks the owners' rows on PostgreSQL (SQLite's write lock takes every transaction in turn): a
    // removal at once waits here, then reads the users as this one left them.
    db.query ("UPDATE vendor_users SET role = role WHERE role = 'owner'");
    // Must come after the lock. With a check that keeps one owner, two removals at once could
    // otherwise each read two owners, both pass, and leave none.
    if (auto allowed = check (users()); ! allowed)
        return allowed;

    auto key = emailKey (email);
    // RETURNING hands back the address as stored and the role, which the audit event needs once
    // the row is gone.
    auto rows = db.query ("DELETE FROM vendor_users WHERE email_key = $1 RETURNING email, role", { key });

    if (rows.empty())
        return Checked::refused ("There is no vendor user " + email + ".");

    db.query ("DELETE FROM vendor_recovery_codes WHERE email_key = $1", { key });
    // This passes the key where an address is expected, and emailKey is applied to it again: the
    // key of a key must be that same key, or the sessions would not be found.
    endVendorSessions (key);
    part<MailQueue>().vendorUserRemoved (key, now);
    part<AuditTrail>().record (
        "vendor-user-remove", {},
        nlohmann::json { { "vendor-user", textOf (rows[0][0]) }, { "role", textOf (rows[0][1]) } }.dump(), {}, now);
    transaction.commit();
    return {};
}

// Puts the user back to having no second factor: with totp_since and the secret null,
// waitingSecret makes a new secret when next asked. The password is left as it is, and the
// sessions are ended.
bool VendorUsers::resetSecondFactor (const std::string& email, long long now)
{
    Transaction transaction (db);
    auto key = emailKey (email);
    auto rows = db.query ("SELECT email, totp_since FROM vendor_users WHERE email_key = $1", { key });

    if (rows.empty())
        return false;

    // The last step goes too. Kept, it would make takeStep measure the new secret's codes against
    // a step used with the old one.
    db.query ("UPDATE vendor_users SET totp_secret = NULL, totp_since = NULL, totp_step = NULL WHERE email_key = $1",
              { key });
    db.query ("DELETE FROM vendor_recovery_codes WHERE email_key = $1", { key });
    auto ended = endVendorSessions (key);
    auto user = textOf (rows[0][0]);
    part<AuditTrail>().record (
        "vendor-user-reset", {},
        nlohmann::json { { "vendor-user", user }, { "second-factor", rows[0][1] ? "set-up" : "waiting" } }.dump(),
        nlohmann::json { { "vendor-user", user }, { "second-factor", "waiting" }, { "sessions-ended", ended } }.dump(),
        now);
    transaction.commit();
    return true;
}

namespace
{
// The user's address key of a vendor link's purpose, or nothing for a customer's link.
std::optional<std::string> keyOfPurpose (const std::optional<std::string>& purpose)
{
    auto prefix = std::string (vendorLinkPurpose);

    // A purpose that is the bare prefix, with no key after it, is refused as well.
    if (! purpose || purpose->size() <= prefix.size() || purpose->compare (0, prefix.size(), prefix) != 0)
        return std::nullopt;

    return purpose->substr (prefix.size());
}
} // namespace

// Looks without using the link up, so a page can be shown first and setPasswordByLink still take
// the link afterwards. A link is over at the very second it expires. Nothing is given either when
// the link's user has since been removed.
std::optional<std::string> VendorUsers::linkUser (const std::string& hash, long long now)
{
    auto rows = db.query ("SELECT purpose FROM links WHERE hash = $1 AND used IS NULL AND expires > $2", { hash, now });
    auto key = rows.empty() ? std::nullopt : keyOfPurpose (rows[0][0]);
    auto found = key ? user (*key) : std::nullopt;
    return found ? std::optional<std::string> (found->email) : std::nullopt;
}

// The link is used, the password stored and the sessions ended in one transaction. Both early
// returns come before its commit: one for a link that is no vendor user's, one for a user who is
// gone.
std::optional<std::string> VendorUsers::setPasswordByLink (const std::string& hash, const std::string& passwordHash,
                                                           long long now)
{
    Transaction transaction (db);
    auto purpose = part<MailQueue>().useVendorLink (hash, now);
    auto key = keyOfPurpose (purpose);

    if (! key)
        return std::nullopt;

    auto set = db.query ("UPDATE vendor_users SET password_hash = $2 WHERE email_key = $1 RETURNING email",
                         { *key, passwordHash });

    if (set.empty())
        return std::nullopt;

    part<MailQueue>().useUpLinks (*purpose, now);
    // Sessions begun under the earlier password end with it, so the user signs in anew.
    endVendorSessions (*key);
    auto email = textOf (set[0][0]);
    part<AuditTrail>().record ("vendor-password-set", {}, {},
                               nlohmann::json { { "vendor-user", email }, { "by", "link" } }.dump(), now);
    transaction.commit();
    return email;
}

void VendorUsers::noteSignIn (const std::string& action, const std::string& after, long long now)
{
    part<AuditTrail>().record (action, {}, {}, after, now);
}

// The confirmed secret alone: an unknown user and one whose secret still waits to be confirmed
// both give an empty string, so the caller must not check a code against an empty result.
std::string VendorUsers::secret (const std::string& email)
{
    auto rows = db.query ("SELECT totp_secret FROM vendor_users WHERE email_key = $1 AND totp_since IS NOT NULL",
                          { emailKey (email) });
    return rows.empty() ? std::string() : bytesOf (textOf (rows[0][0]));
}

// The counterpart of secret(): it answers while totp_since is null, and gives an empty string once
// confirmSecret has set it, so a secret in use is not shown again this way.
std::string VendorUsers::waitingSecret (const std::string& email)
{
    auto key = emailKey (email);
    auto rows = db.query ("SELECT totp_secret FROM vendor_users WHERE email_key = $1 AND totp_since IS NULL", { key });

    if (rows.empty())
        return {};

    // The same secret is given each time until it is confirmed, so loading the page again does not
    // spoil what an authenticator app has already taken in.
    if (rows[0][0])
        return bytesOf (*rows[0][0]);

    // Two pages asked for at once make one secret between them: the first one kept.
    std::string bytes (secretBytes, '\0');
    randombytes_buf (bytes.data(), bytes.size());
    // Writes where no secret is stored yet; a second request arriving late changes no row.
    db.query ("UPDATE vendor_users SET totp_secret = $2 WHERE email_key = $1 AND totp_since IS NULL AND"
              " totp_secret IS NULL",
              { key, hexOf (bytes) });
    // Read back rather than returning the bytes made here, since another request's secret may be
    // the one kept. No row now means that the user was removed or the secret confirmed in between.
    rows = db.query ("SELECT totp_secret FROM vendor_users WHERE email_key = $1 AND totp_since IS NULL", { key });
    return rows.empty() ? std::string() : bytesOf (textOf (rows[0][0]));
}

// In one statement, so that two requests with the same code cannot both take it.
bool VendorUsers::takeStep (const std::string& email, long long step)
{
    // A step must be greater than the last one taken: after 100, both 100 and 99 are refused and
    // 101 passes. A row comes back when the update took place, so an unknown user gives false too.
    return ! db.query ("UPDATE vendor_users SET totp_step = $2 WHERE email_key = $1 AND (totp_step IS NULL OR"
                       " totp_step < $2) RETURNING 1",
                       { emailKey (email), step })
                 .empty();
}

void VendorUsers::confirmSecret (const std::string& email, const std::vector<std::string>& codeHashes, long long now)
{
    // One transaction, so that a second factor is not switched on without its recovery codes.
    // Setting totp_since is what moves the secret from waitingSecret to secret(). Codes from
    // before are deleted, so the new set replaces them rather than adding to them.
    Transaction transaction (db);
    auto key = emailKey (email);
    db.query ("UPDATE vendor_users SET totp_since = $2 WHERE email_key = $1", { key, now });
    db.query ("DELETE FROM vendor_recovery_codes WHERE email_key = $1", { key });

    for (auto& hash : codeHashes)
        db.query ("INSERT INTO vendor_recovery_codes (email_key, hash) VALUES ($1, $2)", { key, hash });

    transaction.commit();
}

bool VendorUsers::useRecoveryCode (const std::string& email, const std::string& hash, long long now)
{
    // Testing and marking in one statement lets a code through once, even for two requests
    // together. The row stays, with the time of its use.
    return ! db.query ("UPDATE vendor_recovery_codes SET used = $3 WHERE email_key = $1 AND hash = $2 AND used IS NULL"
                       " RETURNING 1",
                       { emailKey (email), hash, now })
                 .empty();
}

void VendorUsers::addSession (const std::string& hash, const VendorSession& session, long long now)
{
    // Clears out everybody's ended sessions whenever a new one is added. The limits are the exact
    // opposite of those in session(), so no session that it would still accept is deleted here.
    db.query ("DELETE FROM vendor_sessions WHERE seen < $1 OR created < $2",
              { now - idleSeconds, now - longestSeconds });
    // The fifth value serves as both created and seen: a new session starts both its clocks now.
    db.query (
        "INSERT INTO vendor_sessions (hash, email_key, csrf, signed_in, created, seen) VALUES ($1, $2, $3, $4, $5,"
        " $5)",
        { hash, session.emailKey, session.csrf, (long long) session.signedIn, now });
}

std::optional<VendorSession> VendorUsers::session (const std::string& hash, long long now)
{
    // Checks the session and moves its idle clock in one statement; the conditions see the old
    // time. Last seen at 1000, it is good at 2800 and over at 2801. created is not moved, so use
    // does not stretch the 12 hours. Ended rows are refused here even while addSession has not yet
    // cleared them.
    auto rows = db.query ("UPDATE vendor_sessions SET seen = $2 WHERE hash = $1 AND seen >= $3 AND created >= $4"
                          " RETURNING email_key, csrf, signed_in",
                          { hash, now, now - idleSeconds, now - longestSeconds });

    if (rows.empty())
        return std::nullopt;

    return VendorSession { textOf (rows[0][0]), textOf (rows[0][1]), number (rows[0][2]) != 0 };
}

void VendorUsers::dropSession (const std::string& hash)
{
    // Ends this one session: the user's others stay, and so do the devices that endVendorSessions
    // forgets. An unknown hash deletes nothing.
    db.query ("DELETE FROM vendor_sessions WHERE hash = $1", { hash });
}

// Signed out everywhere, the user's browsers are strangers again: a device cookie copied from one of
// them no longer answers to a guessing limit of its own.
long long VendorUsers::endVendorSessions (const std::string& email)
{
    // Opens no transaction of its own: removal, reset and a new password call it inside theirs, so
    // the sessions end together with the change that asks for it.
    part<Attempts>().forgetDevices ("vendor", email);
    // One row comes back for each session deleted, and their number is what resetSecondFactor puts
    // in its audit event.
    return (long long) db.query ("DELETE FROM vendor_sessions WHERE email_key = $1 RETURNING 1", { emailKey (email) })
        .size();
}
} // namespace rsahex
