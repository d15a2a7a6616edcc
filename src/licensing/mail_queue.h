// The mail the server owes its customers, and the single-use links it carries.
#pragma once

#include "store_part.h"

#include <optional>
#include <string>
#include <vector>

namespace rsahex
{
// A mail waiting to be sent, claimed by the server that sends it.
struct QueuedMail
{
    long long id = 0, licence = 0, tries = 0;
    std::string kind, to; // kind: "set-password"
};

class MailQueue : public StorePart
{
public:
    using StorePart::StorePart;

    // Mail is queued in the transaction of what it tells, so that none is lost, and sent as it can be:
    // a mail claimed is not claimed again for 5 minutes, and one that failed waits longer each time,
    // until it has failed (mailTries).
    using StorePart::queueMail;
    std::vector<QueuedMail> claimDueMail (long long now, long long limit);
    void mailSent (long long id, long long now);
    bool mailFailed (const QueuedMail& mail, long long now, const std::string& problem); // true: given up
    void mailRefused (long long id, const std::string& problem);
    long long unsentMail(); // still to be tried
    long long failedMail();
    // The oldest unsent mail's time of making, or nothing when none waits.
    std::optional<long long> oldestUnsentMail();

    // A mail with a link to set the address's new password, at most one an address in 10 minutes, in
    // one transaction.
    void queueResetMail (const std::string& email, long long now);
    // Whether a mail of the kind for the licence is waiting, or was sent since the time given.
    bool mailedSince (long long licenceId, const std::string& kind, long long since);

    // Links that work once, kept as the SHA-256 of their token: the licence, while the link is good.
    void addLink (const std::string& hash, long long licenceId, const std::string& purpose, long long expires);
    std::optional<long long> linkLicence (const std::string& hash, const std::string& purpose, long long now);

    // Sets the password of the account of the link's licence and uses the link up, in one transaction;
    // false when the link is used, expired or unknown, or its licence is revoked.
    bool setPasswordByLink (const std::string& hash, const std::string& passwordHash, long long now);
};
} // namespace rsahex
