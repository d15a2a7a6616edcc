// The mail the server owes its customers, and the single-use links it carries.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "mail_queue.h"

#include "audit_trail.h"
#include "licences.h"
#include "sessions.h"
#include "store_rows.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace rsahex
{
namespace
{
// A mail's state from its columns, as the vendor sees it.
constexpr const char* mailState = "CASE WHEN cancelled IS NOT NULL THEN 'cancelled' WHEN sent IS NOT NULL THEN 'sent'"
                                  " WHEN tries >= 20 THEN 'failed' ELSE 'queued' END";

// The SQL text of mailState spells the number out, while the queries below bind mailTries as a
// parameter; this keeps the two in step, so that a mail listed as failed is one that claimDueMail
// no longer picks up.
static_assert (StorePart::mailTries == 20, "mailState counts a mail failed after 20 tries");

// Reads the columns by position, so its order must stay that of mailColumns(): four numbers, then
// four texts. The braces also fill MailRow in the order its fields are declared, which puts
// created into made.
MailRow mailRowOf (const Row& row)
{
    return { number (row[0]), number (row[1]), number (row[2]), number (row[3]),
             textOf (row[4]), textOf (row[5]), textOf (row[6]), textOf (row[7]) };
}

// The common start of mailList and mailById. It ends in a blank after the table's name, so that a
// caller can append its WHERE directly.
std::string mailColumns()
{
    return std::string ("SELECT id, created, licence, tries, kind, to_address, ") + mailState + ", problem FROM mail ";
}
} // namespace

const std::vector<std::string>& mailKinds()
{
    // Built at the first call and kept for the life of the process, so the reference returned
    // stays valid.
    static const std::vector<std::string> kinds { mailKind::setPassword,       mailKind::resetPassword,
                                                  mailKind::changed,           mailKind::revoked,
                                                  mailKind::refunded,          mailKind::machineFreed,
                                                  mailKind::vendorSetPassword, mailKind::subscription };
    return kinds;
}

bool carriesLink (const std::string& kind)
{
    return kind == mailKind::setPassword || kind == mailKind::resetPassword || kind == mailKind::vendorSetPassword;
}

// Compares the details stored when the mail was queued with the licence as it is now. The tests
// run in order and the first that fails gives the reason; a kind that none of them names, such as
// machine-freed, passes.
Checked newsHolds (const QueuedMail& mail, const LicenceRecord& licence)
{
    // Parsed without exceptions: a text that is no JSON gives a discarded value, which is no
    // object, so that said() then answers with its fallback for each name.
    auto details = nlohmann::json::parse (mail.details.empty() ? "{}" : mail.details, nullptr, false);
    auto said = [&] (const char* name, const nlohmann::json& otherwise)
    { return details.is_object() && details.contains (name) ? details[name] : otherwise; };
    auto expires = said ("expires", "");
    // A count that no licence should have: details without machines then differ from the licence,
    // and a licence-changed mail that lacks them is refused instead of sent with a gap.
    auto machines = said ("machines", -1);

    if (mail.kind == mailKind::setPassword && ! licence.passwordHash.empty())
        return Checked::refused ("the licence has a password now");

    if (mail.kind == mailKind::revoked && ! licence.revoked)
        return Checked::refused ("the licence is no longer revoked");

    if (mail.kind == mailKind::changed && licence.revoked)
        return Checked::refused ("the licence is revoked now");

    // Both figures must still be those the mail tells. If it tells of 5 machines and the licence
    // has 7 by now, it is refused, even though the later change was in the customer's favour too.
    // A expiry that is not a string is refused before it is compared.
    if (mail.kind == mailKind::changed &&
        (machines != licence.machines || ! expires.is_string() || expires != licence.expires))
        return Checked::refused ("the licence was changed again since");

    // A refund mail tells one of two things, told apart by revoked in its details: true for a
    // licence revoked, anything else, or nothing, for machines taken back. Each is checked against
    // its own state of the licence.
    if (mail.kind == mailKind::refunded && said ("revoked", false) == true && ! licence.revoked)
        return Checked::refused ("the licence is no longer revoked");

    // Machines taken back, then the licence revoked by a later refund or by the vendor.
    if (mail.kind == mailKind::refunded && said ("revoked", false) != true && licence.revoked)
        return Checked::refused ("the licence is revoked now");

    // Reached with the licence not revoked, as the test before has refused that case; what is left
    // to compare is the number of machines.
    if (mail.kind == mailKind::refunded && said ("revoked", false) != true && machines != licence.machines)
        return Checked::refused ("the licence's machines were changed again since");

    if (mail.kind == mailKind::subscription && licence.revoked)
        return Checked::refused ("the licence is revoked now");

    if (mail.kind == mailKind::subscription && (! expires.is_string() || expires != licence.expires))
        return Checked::refused ("the licence's expiry was changed again since");

    return {};
}

// Opens no transaction of its own, so the mail is kept or lost together with the change it tells
// of, when the caller has one open.
void MailQueue::queueMail (const std::string& kind, long long licenceId, const std::string& to, long long now,
                           const std::string& details)
{
    // $4 fills both created and next_try, which makes the mail due at once. Empty details are
    // stored as NULL.
    db.query ("INSERT INTO mail (kind, licence, to_address, created, tries, next_try, details) VALUES ($1, $2, $3, $4,"
              " 0, $4, $5)",
              { kind, licenceId, to, now, details.empty() ? Value() : Value (details) });
}

// Judges each gain by itself: fewer machines but a later expiry is still mailed, and so is the
// reverse. From 2030-01-31 to no expiry counts as later; from no expiry to any date does not.
void MailQueue::queueChangeMail (const LicenceRecord& before, const LicenceRecord& after, long long now)
{
    // YYYY-MM-DD compares as text; no expiry is the latest.
    auto later = ! before.expires.empty() && (after.expires.empty() || after.expires > before.expires);

    if (after.revoked || (after.machines <= before.machines && ! later))
        return;

    // Machines and expires are the names that newsHolds reads back before the mail goes out;
    // renaming them here alone would have each such mail refused.
    queueMail (mailKind::changed, after.id, after.email, now,
               nlohmann::json { { "machines_before", before.machines },
                                { "machines", after.machines },
                                { "expires_before", before.expires },
                                { "expires", after.expires } }
                   .dump());
}

std::vector<MailRow> MailQueue::mailList (const std::string& email, const std::string& state)
{
    // Both forms of the condition use $1, so the same two parameters fit the query with an address
    // and without one.
    std::vector<MailRow> found;
    // An address's mail is found by the index of the lowered addresses, which a condition that may
    // match every row would not use.
    auto rows = db.query (mailColumns() + "WHERE " + (email.empty() ? "$1 = ''" : "LOWER(to_address) = $1") +
                              " AND ($2 = '' OR " + mailState + " = $2) ORDER BY id",
                          { emailKey (email), state });

    for (auto& row : rows)
        found.push_back (mailRowOf (row));

    return found;
}

std::optional<MailRow> MailQueue::mailById (long long id)
{
    auto rows = db.query (mailColumns() + "WHERE id = $1", { id });
    return rows.empty() ? std::nullopt : std::optional<MailRow> (mailRowOf (rows[0]));
}

// Makes a new row and leaves the old one as it is, whatever its state. The new mail goes to the
// address the old one was sent to, not to the one the licence may have now, and takes the old
// details with it.
MailResent MailQueue::resend (long long id, long long now, long long& resent)
{
    Transaction transaction (db);
    auto rows = db.query ("SELECT kind, licence, to_address, details FROM mail WHERE id = $1", { id });

    if (rows.empty())
        return MailResent::noMail;

    auto kind = textOf (rows[0][0]);
    auto licence = part<Licences>().licenceById (number (rows[0][1]));

    // A vendor user's mail is of no licence: sent again while the user waits for a password.
    if (kind == mailKind::vendorSetPassword)
    {
        auto user = db.query ("SELECT password_hash FROM vendor_users WHERE email_key = $1",
                              { emailKey (textOf (rows[0][2])) });

        if (user.empty())
            return MailResent::noMail;

        if (! textOf (user[0][0]).empty())
            return MailResent::hasPassword;

        // An empty record stands in for the licence, so that the checks, the insert and the audit
        // entry below serve a vendor user's mail as well.
        licence = LicenceRecord {};
    }

    if (! licence)
        return MailResent::noMail;

    // Holds for the first password's mail alone; a reset mail is of use to an account that has a
    // password, so it may be sent again.
    if (kind == mailKind::setPassword && ! licence->passwordHash.empty())
        return MailResent::hasPassword;

    resent = number (
        db.query ("INSERT INTO mail (kind, licence, to_address, created, tries, next_try, details) VALUES"
                  " ($1, $2, $3, $4, 0, $4, $5) RETURNING id",
                  { kind, licence->id, textOf (rows[0][2]), now, rows[0][3] ? Value (*rows[0][3]) : Value() })[0][0]);
    part<AuditTrail>().record ("mail-resend", *licence, nlohmann::json { { "mail", id }, { "kind", kind } }.dump(),
                               nlohmann::json { { "mail", resent }, { "kind", kind } }.dump(), now);
    transaction.commit();
    return MailResent::done;
}

// The first read tells an unknown mail from one that can't be cancelled. Whether it is still
// queued is decided by the UPDATE's own conditions, so a mail sent between the two steps is
// reported as notQueued.
MailCancelled MailQueue::cancel (long long id, long long now)
{
    Transaction transaction (db);
    auto mail = mailById (id);

    if (! mail)
        return MailCancelled::noMail;

    // Marked sent as well, so that nothing that waits for unsent mail waits for it.
    if (db.query ("UPDATE mail SET cancelled = $2, sent = $2, problem = 'cancelled by the vendor' WHERE id = $1 AND"
                  " sent IS NULL AND tries < $3 RETURNING id",
                  { id, now, mailTries })
            .empty())
        return MailCancelled::notQueued;

    // A vendor user's mail has no licence to find, and is audited with an empty record.
    auto licence = part<Licences>().licenceById (mail->licence);
    part<AuditTrail>().record (
        "mail-cancel", licence ? *licence : LicenceRecord {},
        nlohmann::json { { "mail", id }, { "kind", mail->kind }, { "state", "queued" } }.dump(),
        nlohmann::json { { "mail", id }, { "kind", mail->kind }, { "state", "cancelled" } }.dump(), now);
    transaction.commit();
    return MailCancelled::done;
}

// One mail for the address, whose link sets the account's password: through a licence that is not
// revoked when there is one, as a revoked licence's link sets nothing.
void MailQueue::queueResetMail (const std::string& email, long long now)
{
    Transaction transaction (db);
    auto all = part<Licences>().licencesOf (email);
    auto through =
        std::find_if (all.begin(), all.end(), [] (const LicenceRecord& licence) { return ! licence.revoked; });

    // Every licence is revoked, or there is none. With none, begin() is end() as well, and nothing
    // is queued below.
    if (through == all.end())
        through = all.begin();

    // Asks for each licence of the address, not just the chosen one: the choice may have changed
    // since the last request, and the limit of one mail in 600 seconds is the address's.
    auto asked = std::any_of (all.begin(), all.end(),
                              [&] (const LicenceRecord& licence)
                              { return mailedSince (licence.id, mailKind::resetPassword, now - 600); });

    if (through != all.end() && ! asked)
        queueMail (mailKind::resetPassword, through->id, through->email, now);

    transaction.commit();
}

// Claiming moves next_try 300 seconds ahead and leaves tries alone. A server that stops before it
// reports the outcome therefore holds the mail up for 5 minutes, after which it is due again;
// mailSent, mailFailed, mailRefused or mailDropped settles it sooner.
std::vector<QueuedMail> MailQueue::claimDueMail (long long now, long long limit)
{
    Transaction transaction (db);
    std::vector<QueuedMail> claimed;

    // Servers that share the database each claim their own: the UPDATE takes the row's lock and
    // checks again.
    for (auto& row : db.query ("SELECT id, licence, tries, kind, to_address, details FROM mail WHERE sent IS NULL AND"
                               " tries < $3 AND next_try <= $1 ORDER BY next_try LIMIT $2",
                               { now, limit, mailTries }))
        if (! db.query ("UPDATE mail SET next_try = $2 WHERE id = $1 AND sent IS NULL AND next_try <= $3 RETURNING id",
                        { number (row[0]), now + 300, now })
                  .empty())
            claimed.push_back ({ number (row[0]), number (row[1]), number (row[2]), textOf (row[3]), textOf (row[4]),
                                 textOf (row[5]) });

    transaction.commit();
    return claimed;
}

void MailQueue::mailSent (long long id, long long now)
{
    // A mail cancelled while the relay already had it was sent all the same, and is listed so.
    db.query ("UPDATE mail SET sent = $2, problem = NULL, cancelled = NULL WHERE id = $1", { id, now });
}

// Counts from the tries that the mail had when claimed: with 0 the next try is 2 seconds away,
// with 12 it is 8192, and with 13 the shift gives 16384, which the cap cuts to 14400. The shift
// stops at 13, so it can't overflow. A claim with 19 tries behind it reaches 20 and returns true.
bool MailQueue::mailFailed (const QueuedMail& mail, long long now, const std::string& problem)
{
    // 2 s, 4 s, 8 s, ... and at most 4 hours between tries: one that is back soon is used soon, and a
    // relay that is down for a day loses nothing, since the 20th try comes about 28 hours after the
    // first. A mail that fails for longer is one the relay will not take.
    auto wait = std::min (4 * 3600LL, 2LL << std::min (mail.tries, 13LL));
    db.query ("UPDATE mail SET tries = $2, next_try = $3, problem = $4 WHERE id = $1",
              { mail.id, std::min (mail.tries + 1, mailTries), now + wait, problem.substr (0, 512) });
    return mail.tries + 1 >= mailTries;
}

// Sets tries to the limit at once, so the mail is listed as failed and not tried again. Sent stays
// empty, which is what failedMail counts.
void MailQueue::mailRefused (long long id, const std::string& problem)
{
    db.query ("UPDATE mail SET tries = $2, problem = $3 WHERE id = $1", { id, mailTries, problem.substr (0, 512) });
}

// Sets sent along with cancelled, as cancel does, which takes the mail out of the counts of unsent
// and failed mail; mailState tests cancelled first, so it is still listed as cancelled.
void MailQueue::mailDropped (long long id, long long now, const std::string& why)
{
    db.query ("UPDATE mail SET sent = $2, cancelled = $2, problem = $3 WHERE id = $1",
              { id, now, ("not sent: " + why).substr (0, 512) });
}

long long MailQueue::unsentMail()
{
    return number (db.query ("SELECT COUNT(*) FROM mail WHERE sent IS NULL AND tries < $1", { mailTries })[0][0]);
}

long long MailQueue::failedMail()
{
    return number (db.query ("SELECT COUNT(*) FROM mail WHERE sent IS NULL AND tries >= $1", { mailTries })[0][0]);
}

std::optional<long long> MailQueue::oldestUnsentMail()
{
    // MIN over no rows still yields one row, holding NULL, so the value has to be tested as well
    // as the row.
    auto rows = db.query ("SELECT MIN(created) FROM mail WHERE sent IS NULL AND tries < $1", { mailTries });
    return rows.empty() || ! rows[0][0] ? std::nullopt : std::optional<long long> (number (rows[0][0]));
}

// Cancelled and dropped mail has a time in sent too, and so counts here from that time on.
bool MailQueue::mailedSince (long long licenceId, const std::string& kind, long long since)
{
    // A mail that failed is waited for no longer.
    return ! db.query ("SELECT 1 FROM mail WHERE licence = $1 AND kind = $2 AND"
                       " ((sent IS NULL AND tries < $4) OR sent >= $3)",
                       { licenceId, kind, since, mailTries })
                 .empty();
}

void MailQueue::addLink (const std::string& hash, long long licenceId, const std::string& purpose, long long expires)
{
    db.query ("INSERT INTO links (hash, licence, purpose, expires) VALUES ($1, $2, $3, $4)",
              { hash, licenceId, purpose, expires });
}

// Looks without using the link up, so a page can be shown for it first; setPasswordByLink checks
// again when the password arrives. A link is no longer good in the very second it expires.
std::optional<long long> MailQueue::linkLicence (const std::string& hash, const std::string& purpose, long long now)
{
    auto rows =
        db.query ("SELECT licence FROM links WHERE hash = $1 AND purpose = $2 AND used IS NULL AND expires > $3",
                  { hash, purpose, now });
    return rows.empty() ? std::nullopt : std::optional<long long> (number (rows[0][0]));
}

// Tests and marks the link in one statement, so of two requests with the same link one gets the
// purpose and the other nothing. The user's address key is what follows the first 16 characters of
// the purpose.
std::optional<std::string> MailQueue::useVendorLink (const std::string& hash, long long now)
{
    static_assert (std::char_traits<char>::length (vendorLinkPurpose) == 16, "the prefix's length below");
    auto rows = db.query ("UPDATE links SET used = $2 WHERE hash = $1 AND used IS NULL AND expires > $2 AND"
                          " SUBSTR(purpose, 1, 16) = 'vendor-password:' RETURNING purpose",
                          { hash, now });
    return rows.empty() ? std::nullopt : rows[0][0];
}

void MailQueue::useUpLinks (const std::string& purpose, long long now)
{
    db.query ("UPDATE links SET used = $2 WHERE purpose = $1 AND used IS NULL", { purpose, now });
}

void MailQueue::forgetLicence (long long licenceId)
{
    db.query ("DELETE FROM links WHERE licence = $1", { licenceId });
    db.query ("DELETE FROM mail WHERE licence = $1", { licenceId });
}

// Takes the address as its key, already lowered, since it is compared with the lowered column and
// appended to the purpose as it stands. Mail that has failed is marked cancelled too, as tries is
// not asked about.
void MailQueue::vendorUserRemoved (const std::string& emailKey, long long now)
{
    useUpLinks (std::string (vendorLinkPurpose) + emailKey, now);
    db.query ("UPDATE mail SET sent = $3, cancelled = $3, problem = 'not sent: the vendor user was removed' WHERE"
              " kind = $1 AND LOWER(to_address) = $2 AND sent IS NULL",
              { std::string (mailKind::vendorSetPassword), emailKey, now });
}

// A new password, by anyone, uses up every link still out for a licence of the address, and the links
// that its password mail still waiting would make, and ends the sessions that the old one began.
void MailQueue::passwordChanged (const std::string& email, long long now)
{
    // Both updates below share this condition, so $1 must be the address's key in each. It reaches
    // all licences of the address, as they share one password.
    auto ofAddress = std::string (" licence IN (SELECT id FROM licences WHERE email_key = $1)");
    db.query ("UPDATE links SET used = $2 WHERE" + ofAddress + " AND used IS NULL", { emailKey (email), now });
    db.query ("UPDATE mail SET sent = $2, cancelled = $2, problem = 'not sent: a new password was set first' WHERE" +
                  ofAddress + " AND kind IN ('set-password', 'reset-password') AND sent IS NULL AND tries < $3",
              { emailKey (email), now, mailTries });
    part<Sessions>().endSessions (email);
}

// The link is used up first, and that UPDATE lets a single request through. The commit is reached
// when the licence exists, is not revoked and has its new password.
bool MailQueue::setPasswordByLink (const std::string& hash, const std::string& passwordHash, long long now)
{
    Transaction transaction (db);
    auto rows = db.query ("UPDATE links SET used = $2 WHERE hash = $1 AND purpose = 'password' AND used IS NULL AND"
                          " expires > $2 RETURNING licence",
                          { hash, now });

    if (rows.empty())
        return false;

    auto licence = part<Licences>().licenceById (number (rows[0][0]));

    if (! licence || licence->revoked)
        return false;

    // Goes by the address, not by the one licence the link was made for, so the password is that
    // of the whole account.
    part<Licences>().setAccountPassword (licence->email, passwordHash, "password-set-by-link", now);
    transaction.commit();
    return true;
}
} // namespace rsahex
