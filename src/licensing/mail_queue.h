// The mail the server owes its customers, and the single-use links it carries.
// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include "checked.h"
#include "store_part.h"

#include <optional>
#include <string>
#include <vector>

namespace rsahex
{
// The kinds of mail, each with its templates resources/mail/KIND.txt.mustache and KIND.html.mustache:
// the first two carry a link to set a password, and so does the vendor user's.
namespace mailKind
{
constexpr const char* setPassword = "set-password";     // a new licence without a password
constexpr const char* resetPassword = "reset-password"; // asked for on the forgot page
constexpr const char* changed = "licence-changed";      // more machines or a later expiry
constexpr const char* revoked = "licence-revoked";      // by the vendor, with a reason if given
constexpr const char* refunded = "licence-refunded";    // by a shop: revoked, or machines taken back
constexpr const char* machineFreed = "machine-freed";   // from the customer's pages
// A subscription renewed, cancelled, unpaid, ended or with a period refunded: details' change says which.
constexpr const char* subscription = "subscription-changed";
// A vendor user's first password, for the pages at /vendor: of no licence (its licence is 0), and its
// link is the vendor user's (vendorLinkPurpose), which no customer's page takes.
constexpr const char* vendorSetPassword = "vendor-set-password";
} // namespace mailKind

// A vendor user's link: "vendor-password:" and the user's address key.
constexpr const char* vendorLinkPurpose = "vendor-password:";

const std::vector<std::string>& mailKinds();
bool carriesLink (const std::string& kind);

struct QueuedMail;

// Whether what the mail tells still holds for the licence as it is now; else refused with why not: a
// revocation undone, a change or a refund overtaken by a later one, a password set some other way.
Checked newsHolds (const QueuedMail& mail, const LicenceRecord& licence);

// A mail waiting to be sent, claimed by the server that sends it.
struct QueuedMail
{
    long long id = 0, licence = 0, tries = 0;
    std::string kind, to; // kind: one of mailKinds()
    std::string details;  // a JSON object, or empty
};

// A mail as the vendor sees it: state is queued, sent, failed or cancelled.
struct MailRow
{
    long long id = 0, made = 0, licence = 0, tries = 0;
    std::string kind, to, state, problem;
};

enum class MailResent
{
    done,
    noMail,
    hasPassword // a set-password mail for a licence that has one now
};

enum class MailCancelled
{
    done,
    noMail,
    notQueued // sent, failed or cancelled already
};

class MailQueue : public StorePart
{
public:
    using StorePart::StorePart;

    // Mail is queued in the transaction of what it tells, so that none is lost, and sent as it can be:
    // a mail claimed is not claimed again for 5 minutes, and one that failed waits longer each time,
    // until it has failed (mailTries).
    // details: what the mail tells beyond its licence, a JSON object, or empty.
    void queueMail (const std::string& kind, long long licenceId, const std::string& to, long long now,
                    const std::string& details = {});
    // The mail that tells the address its password changed, in the caller's transaction.
    void passwordChanged (const std::string& email, long long now);
    // The licence-changed mail, when the change gave the customer more machines or a later expiry.
    void queueChangeMail (const LicenceRecord& before, const LicenceRecord& after, long long now);
    std::vector<QueuedMail> claimDueMail (long long now, long long limit);
    void mailSent (long long id, long long now);
    bool mailFailed (const QueuedMail& mail, long long now, const std::string& problem); // true: given up
    void mailRefused (long long id, const std::string& problem);
    // Not sent, since its news no longer holds: listed as cancelled, with why.
    void mailDropped (long long id, long long now, const std::string& why);
    long long unsentMail(); // still to be tried
    long long failedMail();
    // The oldest unsent mail's time of making, or nothing when none waits.
    std::optional<long long> oldestUnsentMail();

    // A mail with a link to set the address's new password, at most one an address in 10 minutes, in
    // one transaction.
    void queueResetMail (const std::string& email, long long now);
    // Whether a mail of the kind for the licence is waiting, or was sent since the time given.
    bool mailedSince (long long licenceId, const std::string& kind, long long since);

    // The mail of the address (without regard to case) in that state, when given, oldest first.
    std::vector<MailRow> mailList (const std::string& email, const std::string& state);
    std::optional<MailRow> mailById (long long id);
    // The mail queued again as a new one of its kind, licence and details (its link, if it has one, is
    // made when it is sent); the new mail's number is put in resent.
    MailResent resend (long long id, long long now, long long& resent);
    MailCancelled cancel (long long id, long long now);

    // Links that work once, kept as the SHA-256 of their token: the licence, while the link is good.
    void addLink (const std::string& hash, long long licenceId, const std::string& purpose, long long expires);
    std::optional<long long> linkLicence (const std::string& hash, const std::string& purpose, long long now);
    // The mail and the links of a licence being deleted, in the caller's transaction.
    void forgetLicence (long long licenceId);
    // A vendor user's link, good and unused, used up now, in the caller's transaction: its purpose
    // (vendorLinkPurpose and the user's address key). A customer's link is not taken, nor used up.
    std::optional<std::string> useVendorLink (const std::string& hash, long long now);
    // Every link of the purpose still out, used up now, in the caller's transaction.
    void useUpLinks (const std::string& purpose, long long now);
    // A removed vendor user's links used up and their set-password mail not sent, in the caller's
    // transaction.
    void vendorUserRemoved (const std::string& emailKey, long long now);

    // Sets the password of the account of the link's licence and uses the link up, in one transaction;
    // false when the link is used, expired or unknown, or its licence is revoked.
    bool setPasswordByLink (const std::string& hash, const std::string& passwordHash, long long now);
};
} // namespace rsahex
