// A product's requests beyond the unlock, each judged under the unlock's guessing limits.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "device_rules.h"

#include "key_loading.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace rsahex
{
namespace
{
// Each byte gives two lower-case digits, high half first and zeros kept: 0x0f becomes "0f", so 32
// bytes make 64 characters.
std::string hexOf (const unsigned char* bytes, size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;

    for (size_t i = 0; i < size; ++i)
        text += { digits[bytes[i] >> 4], digits[bytes[i] & 15] };

    return text;
}

UnlockResult outcome (UnlockOutcome outcome, const std::string& problem = {})
{
    UnlockResult result;
    result.outcome = outcome;
    result.problem = problem;
    return result;
}

// A client over its limit, or busy beyond the waits: told as the unlock tells it.
std::optional<UnlockResult> clientLimited (const GuessGuard& guess)
{
    // An empty optional means the caller may go on; a filled one is the answer to return as it
    // stands.
    if (guess.admitted())
        return std::nullopt;

    auto result = refusedBy (guess);
    // Only the outcome is replaced here; the rest of what refusedBy filled in is kept.
    result.outcome = guess.locked() ? UnlockOutcome::lockedByClient : UnlockOutcome::busyClient;
    return result;
}

// Falls back on the single machine when no list was sent, so the list is never without an element.
std::vector<std::string> machinesOf (const UnlockRequest& request)
{
    return request.machines.empty() ? std::vector<std::string> { request.machine } : request.machines;
}
} // namespace

// Returns 64 hex digits drawn from 32 random bytes, and throws when OpenSSL has none rather than
// hand out a predictable token.
std::string makeMachineToken()
{
    unsigned char bytes[32];

    if (RAND_bytes (bytes, sizeof (bytes)) != 1)
        throw std::runtime_error ("OpenSSL has no random bytes to give");

    auto token = hexOf (bytes, sizeof (bytes));
    // Wipes the raw bytes from the stack; the text returned is the caller's to look after.
    OPENSSL_cleanse (bytes, sizeof (bytes));
    return token;
}

// Hashes the token's text, not the bytes its digits stand for. The same token always gives the
// same 64 digits, which lets renew look a machine up by hash; another digest or letter case would
// no longer match hashes made here.
std::string machineTokenHash (const std::string& token)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;

    if (EVP_Digest (token.data(), token.size(), digest, &size, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error ("OpenSSL cannot make a SHA-256");

    return hexOf (digest, size);
}

UnlockResult deactivate (LicenceStore& store, const UnlockRequest& request, const std::string& client, long long now,
                         long long limit)
{
    std::string recordedAs;
    auto admitted = admit (store, request, client, now, recordedAs);

    // The caller must be admitted as for an unlock before anything is freed; a refusal goes back
    // unchanged.
    if (admitted.outcome != UnlockOutcome::unlocked)
        return admitted;

    auto freed = store.machines.deactivate (admitted.licence.id, recordedAs, limit, now, ! recordedAs.empty());
    // Any result other than freed or noMachine is told as the deactivation limit, so a new
    // CustomerFree value needs its own case here.
    auto result = outcome (freed == CustomerFree::freed       ? UnlockOutcome::deactivated
                           : freed == CustomerFree::noMachine ? UnlockOutcome::notActivated
                                                              : UnlockOutcome::deactivationLimit);
    result.licence = admitted.licence;
    return result;
}

// Renews by the machine's token alone: its hash finds the activation, and a key file is signed
// only if the licence still holds.
UnlockResult renew (LicenceStore& store, KeySigner& signer, const UnlockRequest& request, const std::string& client,
                    long long now)
{
    GuessGuard guess (store, Door::device, {}, client, now);

    if (auto limited = clientLimited (guess))
        return *limited;

    auto renewed = store.machines.renew (request.product, machineTokenHash (request.token), machinesOf (request), now);

    if (renewed.activation == Activation::gone)
    {
        // An unknown token counts as a wrong guess, so trying tokens runs into the client's limit.
        guess.wrong();
        return outcome (UnlockOutcome::notActivated);
    }

    // The token was found, so the guess is right even if the licence turns out revoked, expired or
    // unreadable in its date.
    guess.right();
    auto result = outcome (renewed.activation == Activation::revoked     ? UnlockOutcome::revoked
                           : renewed.activation == Activation::expired   ? UnlockOutcome::expired
                           : renewed.activation == Activation::badExpiry ? UnlockOutcome::badExpiry
                                                                         : UnlockOutcome::renewed);
    result.licence = renewed.licence;

    // At most 32 bytes of the stored text are quoted, which keeps a damaged value from filling the
    // answer.
    if (result.outcome == UnlockOutcome::badExpiry)
        result.problem = "the stored expiry date cannot be read: " + renewed.licence.expires.substr (0, 32);

    if (result.outcome != UnlockOutcome::renewed)
        return result;

    std::string problem;
    result.keyFile = keyFileFor (store, signer, renewed.licence, renewed.machine, renewed.expiry, now, problem);

    if (result.keyFile.empty())
        return outcome (UnlockOutcome::noKey, problem);

    return result;
}

UnlockResult startTrial (LicenceStore& store, KeySigner& signer, const UnlockRequest& request,
                         const std::string& client, long long now)
{
    GuessGuard guess (store, Door::device, {}, client, now);

    if (auto limited = clientLimited (guess))
        return *limited;

    std::string problem;

    // A product without a key to sign with gives no trial: it would be used up without a key file.
    auto product = store.licences.product (request.product);

    if (product && product->trialDays > 0 && ! signer.canSign (request.product, problem))
        return outcome (UnlockOutcome::noKey, problem);

    // Each trial asked for counts as a failure, so that one client's trials are bounded as its guesses.
    auto trial = store.trials.startTrial (request.product, machinesOf (request), client, now);
    // Counted whatever the store answered, and no path here calls right() to offset it.
    guess.wrong();

    if (trial.start != TrialStart::started)
        return outcome (trial.start == TrialStart::used ? UnlockOutcome::trialUsed : UnlockOutcome::noTrial);

    Licence fields;
    fields.app = juce::String::fromUTF8 (request.product.data(), (int) request.product.size());
    fields.email = "trial";
    fields.user = "Trial";
    fields.machines = juce::String (request.machine);
    // The trial's end is in seconds and juce::Time takes milliseconds: 1700000000 becomes
    // 1700000000000, which needs 64 bits.
    fields.expiry = juce::Time ((juce::int64) trial.expires * 1000);
    auto result = outcome (UnlockOutcome::trialStarted);
    result.keyFile = signer.sign (request.product, fields, now, problem);

    // Signing can still fail after canSign agreed; the empty key file shows it, and problem goes
    // back with the answer.
    if (result.keyFile.empty())
        return outcome (UnlockOutcome::noKey, problem);

    return result;
}
} // namespace rsahex
