// The rules of one unlock: the guessing limits, the password, the licence's state and machines, and the
// key file for the machine. What they decide is an outcome; how it is told is the caller's.
// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include "guess_guard.h"
#include "key_file.h"
#include "licence_store.h"
#include "transform.h"
#include "unlock_request.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace rsahex
{
// Whatever makes key files with the products' private keys: in this process, or in a process of its
// own that the network never reaches.
class KeySigner
{
public:
    virtual ~KeySigner() = default;

    // Whether the product's key can sign; the reason when not.
    virtual bool canSign (const std::string& product, std::string& problem) = 0;

    // The key file of the licence; empty, with the reason, when it cannot be made.
    virtual std::string sign (const std::string& product, const Licence& licence, long long now,
                              std::string& problem) = 0;
};

// The products' private keys, read from their files when they are loaded and never on a request: a
// product's row changed since, or a product added since, is not followed until the next load.
class ProductKeys : public KeySigner
{
public:
    // How a product's key is read from the file its row names: empty, or why not.
    using KeyReader = std::function<std::string (const Product&, Key&)>;

    // Every product's key from the file its row names now, in place of the keys held: all of them,
    // or none, the keys held kept, with the product, its path and why not. Without a reader, the
    // path is opened as it is.
    bool load (LicenceStore& store, std::string& problem, const KeyReader& read = {});

    // How many products the keys held are for.
    size_t size();

    bool canSign (const std::string& product, std::string& problem) override;
    std::string sign (const std::string& product, const Licence& licence, long long now, std::string& problem) override;
    // The fingerprint of the product's key held (as keyFingerprint has it), or empty with the reason.
    std::string fingerprint (const std::string& product, std::string& problem);

private:
    std::shared_ptr<const Key> keyFor (const std::string& product, std::string& problem);

    std::mutex lock;
    std::map<std::string, std::shared_ptr<const Key>> keys;
};

enum class UnlockOutcome
{
    unlocked,
    lockedByEmail,
    lockedByClient,
    lockedByMachine,
    wrongPassword,
    noLicence,  // told as a wrong password
    noPassword, // the licence waits for its password: told as a wrong password
    revoked,
    expired,
    machineLimit,
    // As many attempts as the limit allows are being checked now: try again in a moment.
    busyEmail,
    busyClient,
    busyMachine,
    // The server's own faults: the customer did nothing wrong, and may try again.
    checkFailed, // the password could not be checked (memory ran out)
    badExpiry,   // the licence's stored expiry date cannot be read: the vendor must mend it
    noKey,       // the product's key file is unusable
    // What a product's own requests beyond the unlock decide.
    deactivated,
    notActivated, // the licence does not record this machine, or not with this token
    deactivationLimit,
    renewed,
    trialStarted,
    trialUsed,
    noTrial
};

struct UnlockResult
{
    UnlockOutcome outcome = UnlockOutcome::wrongPassword;
    LicenceRecord licence;     // once the password was right
    long long lockedUntil = 0; // when locked
    std::string keyFile;       // when unlocked
    std::string machine;       // the machine ID that the key file names
    std::string token;         // when asked for: the machine's token to renew with, never kept
    std::string problem;       // for the log, when the server is at fault: never a secret
};

// What a guard that did not admit its attempt tells a product: locked, until when, or busy.
UnlockResult refusedBy (const GuessGuard& guess);

// The guessing limits and the password of a request that names an address, as an unlock checks
// them: unlocked once they pass, with the licence; recordedAs, the one of the request's machine IDs
// that the licence records the machine under, or empty.
UnlockResult admit (LicenceStore& store, const UnlockRequest& request, const std::string& client, long long now,
                    std::string& recordedAs);

// The key file of the licence for the machine, expiring at the licence's expiry (zero for never), or
// sooner when the product's key files expire sooner. Empty, with the reason, when it cannot be made.
std::string keyFileFor (LicenceStore& store, KeySigner& signer, const LicenceRecord& licence,
                        const std::string& machine, juce::Time expiry, long long now, std::string& problem);

// Throws DatabaseError when the database fails; nothing is half done then, and no key file made.
// moves: how many of a licence's machines may move to another of their IDs, or be deactivated, in
// any 30 days (serve --deactivations).
UnlockResult unlock (LicenceStore& store, KeySigner& signer, const UnlockRequest& request, const std::string& client,
                     long long now, long long moves);

// The key file for a machine that the customer, signed in, names on the pages: recorded as an unlock
// online would record it, with "offline" for its operating system.
UnlockResult unlockOffline (LicenceStore& store, KeySigner& signer, const LicenceRecord& licence,
                            const std::string& machine, long long now);
} // namespace rsahex
