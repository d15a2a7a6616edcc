// The answers a product shows its user, in the XML that OnlineUnlockStatus reads.
#include "unlock_rules.h"

#include "key_file.h"
#include "key_loading.h"
#include "passwords.h"

#include <ctime>

namespace rsahex
{
namespace
{
Reply error (const juce::String& message, const std::string& outcome, int status = 200)
{
    juce::XmlElement xml ("ERROR");
    xml.setAttribute ("error", message);
    return { status, xml.toString (juce::XmlElement::TextFormat().singleLine()).toStdString(), outcome };
}

Reply keyFileReply (const juce::String& message, const juce::String& keyFile, const std::string& outcome)
{
    juce::XmlElement xml ("MESSAGE");
    xml.setAttribute ("message", message);
    xml.createNewChildElement ("KEY")->addTextElement (keyFile);
    return { 200, xml.toString (juce::XmlElement::TextFormat().singleLine()).toStdString(), outcome };
}

juce::String fromUtf8 (const std::string& text)
{
    return juce::String::fromUTF8 (text.data(), (int) text.size());
}

const char* const tryAgainAt = "%H:%M UTC on %Y-%m-%d";
const char* const wrongPassword = "The e-mail address or the password is wrong.";
} // namespace

const Key* ProductKeys::keyFor (LicenceStore& store, const std::string& product, std::string& problem)
{
    std::lock_guard<std::mutex> guard (lock);
    auto found = keys.find (product);

    if (found != keys.end())
        return found->second.get();

    auto record = store.product (product);

    if (! record)
    {
        problem = "no product " + product;
        return nullptr;
    }

    auto key = std::make_unique<Key>();
    problem = readKeyFile (record->keyPath, record->keyPath, true, *key);

    if (! problem.empty())
        return nullptr;

    return keys.emplace (product, std::move (key)).first->second.get();
}

Reply refuse (int status, const std::string& outcome)
{
    if (status >= 500)
        return error ("The server cannot answer now; please try again later.", outcome, status);

    if (outcome == "cut-short")
        return error (
            "This product's request arrived cut short: it must be built with JUCE_USE_CURL=1 to unlock online.",
            outcome, status);

    return error ("The request is malformed.", outcome, status);
}

Reply unlock (LicenceStore& store, ProductKeys& keys, const UnlockRequest& request, const std::string& client,
              long long now)
{
    using Counted = LicenceStore::Counted;

    if (auto until = store.lockedUntil (Counted::byEmail, request.email, guessesPerEmail, guessWindow, now))
        return error ("Too many wrong passwords for this e-mail address: try again after " +
                          utcText (*until, tryAgainAt) + ".",
                      "locked-email");

    if (auto until = store.lockedUntil (Counted::byClient, client, guessesPerClient, guessWindow, now))
        return error ("Too many wrong passwords from your network address: try again after " +
                          utcText (*until, tryAgainAt) + ".",
                      "locked-client");

    auto licence = store.licence (request.product, request.email);

    if (! passwordMatches (request.password, licence ? &licence->passwordHash : nullptr))
    {
        store.recordFailure (request.email, client, now, guessWindow);
        return error (wrongPassword, licence ? "wrong-password" : "no-licence");
    }

    store.clearFailures (request.email);

    if (licence->revoked)
        return error ("This licence has been revoked.", "revoked");

    juce::Time expiry;

    if (! licence->expires.empty() && readDay (licence->expires, expiry) && expiry.toMilliseconds() <= now * 1000)
        return error ("This licence expired on " + licence->expires + ".", "expired");

    std::string problem;
    auto key = keys.keyFor (store, request.product, problem);

    if (key == nullptr)
        return refuse (500, "no-key: " + problem);

    if (store.activate (*licence, request.machine, request.os, now) == Activation::full)
        return error ("This licence already unlocks " + std::to_string (licence->machines) +
                          (licence->machines == 1 ? " machine" : " machines") +
                          ", as many as it allows: ask for one to be freed to unlock this one.",
                      "machine-limit");

    Licence granted;
    granted.app = fromUtf8 (request.product);
    granted.email = fromUtf8 (licence->email);
    granted.user = fromUtf8 (licence->user.empty() ? licence->email : licence->user);
    granted.machines = fromUtf8 (request.machine);
    granted.expiry = expiry;
    auto keyFile = makeKeyFile (granted, *key, juce::Time ((juce::int64) now * 1000));
    return keyFileReply ("This machine is now unlocked.", keyFile, "unlocked");
}
} // namespace rsahex
