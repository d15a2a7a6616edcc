// The vendor's own people: who may sign in at /vendor, with which role, their second factor and their
// sessions, apart from the customers'.
// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include "checked.h"
#include "store_part.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace rsahex
{
enum class VendorRole
{
    owner,
    support
};

// What a vendor user may ask of the pages; the rule is vendorMay.
enum class VendorAction
{
    look,
    freeMachines,
    resendMail,
    endSessions,
    changeLicences, // more machines, a later expiry
    revoke,
    restore,
    deleteLicences,
    offers,
    shops,
    tokens,
    products,
    vendorUsers
};

// Support may look, free machines, resend mail and end sessions; everything else is the owner's.
bool vendorMay (VendorRole role, VendorAction action);

std::optional<VendorRole> vendorRoleNamed (const std::string& name);
std::string nameOf (VendorRole role);

struct VendorUser
{
    std::string email;
    VendorRole role = VendorRole::support;
    std::string passwordHash;
    bool secondFactor = false; // its TOTP set up and confirmed
    long long created = 0;
};

// A vendor's session, kept as the SHA-256 of its cookie's token: signedIn once the second factor was
// given too, before that only the password.
struct VendorSession
{
    std::string emailKey, csrf;
    bool signedIn = false;
};

class VendorUsers : public StorePart
{
public:
    using StorePart::StorePart;

    // Without a password hash, the user is mailed a link to set one (mailKind::vendorSetPassword) and
    // cannot sign in before.
    bool addUser (const std::string& email, VendorRole role, const std::string& passwordHash, long long now);
    std::vector<VendorUser> users();
    std::optional<VendorUser> user (const std::string& email);
    // The user, its recovery codes and its sessions; false when there was none.
    bool removeUser (const std::string& email, long long now);
    // The same, unless the check, asked with the users as they are within the removal's transaction
    // and the owners' rows locked, says why not: two removals at once, on any server of the database,
    // each see the other's. Else refused: the check's reason, or that there is no such user.
    Checked removeUserUnless (const std::string& email, long long now,
                              const std::function<Checked (const std::vector<VendorUser>&)>& check);

    // The second factor and the recovery codes cleared and the sessions ended, for a user who lost
    // them: the next sign-in sets a new one up. False when there is no such user.
    bool resetSecondFactor (const std::string& email, long long now);

    // A vendor user's set-password link (its SHA-256), used or not: the user's address while it is good.
    std::optional<std::string> linkUser (const std::string& hash, long long now);
    // Sets the link's user's password and uses up every link of the user, in one transaction, ending
    // the user's sessions; the address, or nothing when the link is used, expired, unknown or another's.
    std::optional<std::string> setPasswordByLink (const std::string& hash, const std::string& passwordHash,
                                                  long long now);

    // A row of the user's sign-in in the audit trail, as this part's actor: after is a JSON object.
    void noteSignIn (const std::string& action, const std::string& after, long long now);

    // The TOTP secret's bytes: the confirmed one, or one waiting to be confirmed, made here when there
    // is none.
    std::string secret (const std::string& email);
    std::string waitingSecret (const std::string& email);
    // Takes the step of a code once: false when that step or a later one was taken before.
    bool takeStep (const std::string& email, long long step);
    // The waiting secret confirmed, with the hashes of its recovery codes, which replace any before.
    void confirmSecret (const std::string& email, const std::vector<std::string>& codeHashes, long long now);
    // A recovery code's hash, used at most once.
    bool useRecoveryCode (const std::string& email, const std::string& hash, long long now);

    // Sessions end 30 minutes unused or 12 hours after they began.
    void addSession (const std::string& hash, const VendorSession& session, long long now);
    std::optional<VendorSession> session (const std::string& hash, long long now);
    void dropSession (const std::string& hash);
    long long endVendorSessions (const std::string& email);
};
} // namespace rsahex
