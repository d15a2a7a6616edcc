// The answers a product shows its user, in the XML that OnlineUnlockStatus reads. Whatever the server
// itself got wrong reads as a fault to try again later, never as the customer's mistake.
#include "replies.h"

#include "key_loading.h"

namespace rsahex
{
namespace
{
const char* const tryAgainAt = "%H:%M UTC on %Y-%m-%d";
const char* const wrongPassword = "The e-mail address or the password is wrong.";

Reply error (const juce::String& message, const std::string& outcome, int status = 200)
{
    juce::XmlElement xml ("ERROR");
    xml.setAttribute ("error", message);
    return { status, xml.toString (juce::XmlElement::TextFormat().singleLine()).toStdString(), outcome };
}

Reply keyFileReply (const juce::String& message, const std::string& keyFile, const std::string& outcome)
{
    juce::XmlElement xml ("MESSAGE");
    xml.setAttribute ("message", message);
    xml.createNewChildElement ("KEY")->addTextElement (juce::String (keyFile));
    return { 200, xml.toString (juce::XmlElement::TextFormat().singleLine()).toStdString(), outcome };
}

std::string machinesText (long long count)
{
    return std::to_string (count) + (count == 1 ? " machine" : " machines");
}
} // namespace

Reply refuse (int status, const std::string& outcome)
{
    if (status >= 500)
        return error ("The server cannot answer now; please try again later.", outcome, status);

    if (outcome == "cut-short")
        return error (
            "This product's request arrived cut short: it must be built with JUCE_USE_CURL=1 to unlock online.",
            outcome, status);

    if (outcome == "plain-http")
        return error ("This server takes passwords over HTTPS only.", outcome, status);

    return error ("The request is malformed.", outcome, status);
}

Reply replyTo (const UnlockResult& result)
{
    switch (result.outcome)
    {
        case UnlockOutcome::unlocked:
            return keyFileReply ("This machine is now unlocked.", result.keyFile, "unlocked");
        case UnlockOutcome::lockedByEmail:
            return error ("Too many wrong passwords for this e-mail address: try again after " +
                              utcText (result.lockedUntil, tryAgainAt) + ".",
                          "locked-email");
        case UnlockOutcome::lockedByClient:
            return error ("Too many wrong passwords from your network address: try again after " +
                              utcText (result.lockedUntil, tryAgainAt) + ".",
                          "locked-client");
        case UnlockOutcome::lockedByMachine:
            return error ("Too many wrong passwords from this machine: try again after " +
                              utcText (result.lockedUntil, tryAgainAt) + ".",
                          "locked-machine");
        case UnlockOutcome::wrongPassword:
            return error (wrongPassword, "wrong-password");
        case UnlockOutcome::noLicence:
            return error (wrongPassword, "no-licence");
        case UnlockOutcome::noPassword:
            return error (wrongPassword, "no-password");
        case UnlockOutcome::revoked:
            return error ("This licence has been revoked.", "revoked");
        case UnlockOutcome::expired:
            return error ("This licence expired on " + result.licence.expires + ".", "expired");
        case UnlockOutcome::machineLimit:
            return error ("This licence already unlocks " + machinesText (result.licence.machines) +
                              ", as many as it allows: ask for one to be freed to unlock this one.",
                          "machine-limit");
        case UnlockOutcome::busyEmail:
            return refuse (503, "busy-email");
        case UnlockOutcome::busyClient:
            return refuse (503, "busy-client");
        case UnlockOutcome::busyMachine:
            return refuse (503, "busy-machine");
        case UnlockOutcome::checkFailed:
            return refuse (503, "check-failed: " + result.problem);
        // Trying again changes nothing until the vendor mends the date: the product is told so, and
        // the log says which date.
        case UnlockOutcome::badExpiry:
            return error ("This licence's expiry date cannot be read: please ask the vendor to correct it.",
                          "bad-expiry: " + result.problem);
        case UnlockOutcome::noKey:
            return refuse (500, "no-key: " + result.problem);
    }

    return refuse (500, "unknown outcome");
}
} // namespace rsahex
