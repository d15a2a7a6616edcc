// One unlock from the first count to the key file. The key file is made only once the machine is
// recorded for good, so that no machine holds a key file that the licence does not count.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "unlock_rules.h"

#include "device_rules.h"
#include "key_file.h"
#include "key_loading.h"
#include "passwords.h"
#include "settings_actions.h"
#include "store_rows.h"

#include <climits>

namespace rsahex
{
namespace
{
juce::String fromUtf8 (const std::string& text)
{
    return juce::String::fromUTF8 (text.data(), (int) text.size());
}

UnlockResult outcome (UnlockOutcome outcome, const std::string& problem = {})
{
    UnlockResult result;
    result.outcome = outcome;
    result.problem = problem;
    return result;
}

UnlockOutcome outcomeOf (Attempt::Verdict verdict)
{
    switch (verdict)
    {
        case Attempt::Verdict::lockedByEmail:
            return UnlockOutcome::lockedByEmail;
        case Attempt::Verdict::lockedByClient:
            return UnlockOutcome::lockedByClient;
        case Attempt::Verdict::busyEmail:
            return UnlockOutcome::busyEmail;
        case Attempt::Verdict::lockedByMachine:
            return UnlockOutcome::lockedByMachine;
        case Attempt::Verdict::busyMachine:
            return UnlockOutcome::busyMachine;
        case Attempt::Verdict::busyClient:
        case Attempt::Verdict::counted:
            break;
    }

    return UnlockOutcome::busyClient;
}

UnlockOutcome outcomeOf (Activation activation)
{
    switch (activation)
    {
        case Activation::recorded:
        case Activation::known:
            return UnlockOutcome::unlocked;
        case Activation::full:
            return UnlockOutcome::machineLimit;
        case Activation::revoked:
            return UnlockOutcome::revoked;
        case Activation::expired:
            return UnlockOutcome::expired;
        case Activation::badExpiry:
            return UnlockOutcome::badExpiry;
        case Activation::gone:
            break;
    }

    return UnlockOutcome::noLicence;
}
} // namespace

bool ProductKeys::load (LicenceStore& store, std::string& problem, const KeyReader& read)
{
    // Bounded, as a key file is, so that rows made by hand cannot make the signer read without end.
    constexpr size_t mostProducts = 10000;
    auto products = store.licences.products();

    if (products.size() > mostProducts)
    {
        problem = "more than " + std::to_string (mostProducts) + " products";
        return false;
    }

    std::map<std::string, std::shared_ptr<const Key>> loaded;

    for (auto& product : products)
    {
        auto key = std::make_shared<Key>();
        auto reason = product.keyPath.size() >= PATH_MAX
                          ? "its key's path is longer than " + std::to_string (PATH_MAX - 1) + " bytes"
                      : read ? read (product, *key)
                             : readKeyFile (product.keyPath, product.keyPath, true, *key);

        if (! reason.empty())
        {
            problem = "product " + product.id + ": " + reason;
            return false;
        }

        loaded.emplace (product.id, std::move (key));
    }

    std::lock_guard<std::mutex> guard (lock);
    keys.swap (loaded);
    return true;
}

size_t ProductKeys::size()
{
    std::lock_guard<std::mutex> guard (lock);
    return keys.size();
}

std::shared_ptr<const Key> ProductKeys::keyFor (const std::string& product, std::string& problem)
{
    std::lock_guard<std::mutex> guard (lock);
    auto found = keys.find (product);

    if (found != keys.end())
        return found->second;

    problem = "no key loaded for " + product;
    return nullptr;
}

std::string ProductKeys::fingerprint (const std::string& product, std::string& problem)
{
    auto key = keyFor (product, problem);
    return key == nullptr ? std::string() : keyFingerprint (*key);
}

bool ProductKeys::canSign (const std::string& product, std::string& problem)
{
    return keyFor (product, problem) != nullptr;
}

std::string ProductKeys::sign (const std::string& product, const Licence& licence, long long now, std::string& problem)
{
    auto key = keyFor (product, problem);
    return key == nullptr ? std::string()
                          : makeKeyFile (licence, *key, juce::Time ((juce::int64) now * 1000)).toStdString();
}

std::string keyFileFor (LicenceStore& store, KeySigner& signer, const LicenceRecord& licence,
                        const std::string& machine, juce::Time expiry, long long now, std::string& problem)
{
    auto product = store.licences.product (licence.product);

    // The product's key files expire the earlier of their own days and the licence's, so that a
    // revocation reaches a machine that stays offline within those days.
    if (product && product->keyFileDays > 0)
    {
        auto soonest = juce::Time ((juce::int64) (now + product->keyFileDays * 86400) * 1000);

        if (expiry.toMilliseconds() == 0 || soonest < expiry)
            expiry = soonest;
    }

    Licence fields;
    fields.app = fromUtf8 (licence.product);
    fields.email = fromUtf8 (licence.email);
    fields.user = fromUtf8 (licence.user.empty() ? licence.email : licence.user);
    fields.machines = fromUtf8 (machine);
    fields.expiry = expiry;
    return signer.sign (licence.product, fields, now, problem);
}

namespace
{
// The machine recorded, then its key file made: a machine recorded without one is served again.
UnlockResult activateAndSign (LicenceStore& store, KeySigner& signer, const LicenceRecord& licence,
                              const std::string& machine, const std::string& os, long long now, bool recordedBefore,
                              const std::string& recordedAs = {}, long long moves = 0)
{
    std::string problem;

    if (! signer.canSign (licence.product, problem))
        return outcome (UnlockOutcome::noKey, problem);

    auto activated = store.machines.activate (licence.id, machine, os, now, recordedBefore, recordedAs, moves);
    auto result = outcome (outcomeOf (activated.activation));
    result.licence = activated.licence;
    result.machine = activated.machine;

    if (activated.activation == Activation::badExpiry)
        result.problem = "the stored expiry date cannot be read: " + activated.licence.expires.substr (0, 32);

    if (result.outcome != UnlockOutcome::unlocked)
        return result;

    result.keyFile = keyFileFor (store, signer, activated.licence, activated.machine, activated.expiry, now, problem);

    if (result.keyFile.empty())
        return outcome (UnlockOutcome::noKey, problem);

    return result;
}
} // namespace

UnlockResult refusedBy (const GuessGuard& guess)
{
    auto result = outcome (outcomeOf (guess.attempt().verdict));
    result.lockedUntil = guess.lockedUntil();
    return result;
}

UnlockResult admit (LicenceStore& store, const UnlockRequest& request, const std::string& client, long long now,
                    std::string& recordedAs)
{
    // A machine that the licence already records has a limit of its own: the one that the product
    // derives from its machine, which someone guessing elsewhere does not know.
    auto licence = store.licences.licence (request.product, request.email);
    recordedAs = licence ? store.machines.recordedAmong (licence->id, request.machines.empty()
                                                                          ? std::vector<std::string> { request.machine }
                                                                          : request.machines)
                         : std::string();
    GuessGuard guess (store, Door::unlock, request.email, client, now,
                      recordedAs.empty() ? std::string() : machineKeyOf (licence->id, recordedAs));

    if (! guess.admitted())
        return refusedBy (guess);

    // A licence still waiting for its password is checked against none, at the same cost.
    auto waiting = licence && licence->passwordHash.empty();
    auto check = checkPassword (request.password, licence && ! waiting ? &licence->passwordHash : nullptr);

    if (check == PasswordCheck::failed)
        return outcome (UnlockOutcome::checkFailed, "the password could not be checked");

    if (check == PasswordCheck::differs)
    {
        guess.wrong (licence ? &*licence : nullptr);
        return outcome (! licence ? UnlockOutcome::noLicence
                        : waiting ? UnlockOutcome::noPassword
                                  : UnlockOutcome::wrongPassword);
    }

    // Right: whatever keeps the server from serving it now (no key, the database) is the server's.
    guess.right();
    auto result = outcome (UnlockOutcome::unlocked);
    result.licence = *licence;
    return result;
}

UnlockResult unlock (LicenceStore& store, KeySigner& signer, const UnlockRequest& request, const std::string& client,
                     long long now, long long moves)
{
    std::string recordedAs;
    auto admitted = admit (store, request, client, now, recordedAs);

    if (admitted.outcome != UnlockOutcome::unlocked)
        return admitted;

    auto result = activateAndSign (store, signer, admitted.licence, request.machine, request.os, now,
                                   ! recordedAs.empty(), recordedAs, moves);

    // A new token for the machine in place of the one it had: only its hash is kept.
    if (result.outcome == UnlockOutcome::unlocked && request.renew)
    {
        result.token = makeMachineToken();
        store.machines.setToken (admitted.licence.id, result.machine, machineTokenHash (result.token));
    }

    return result;
}

UnlockResult unlockOffline (LicenceStore& store, KeySigner& signer, const LicenceRecord& licence,
                            const std::string& machine, long long now)
{
    return activateAndSign (store, signer, licence, machine, "offline", now,
                            store.machines.records (licence.id, machine));
}
} // namespace rsahex
