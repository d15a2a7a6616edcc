// The answers a product shows its user, in the XML that OnlineUnlockStatus reads. Whatever the server
// itself got wrong reads as a fault to try again later, never as the customer's mistake.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "replies.h"

#include "key_loading.h"

namespace rsahex
{
namespace
{
// Turns an unlock result, or a request refused before it came to one, into a Reply of HTTP status,
// one line of XML and an outcome text. replyTo and refuse choose the words and hand them to error,
// keyFileReply or messageReply, which build the XML. The optional code reaches those builders
// through the thread's replyCode, which a CodeFor object sets for the length of one call. Details
// such as result.problem go into the outcome alone, not into the text that the customer reads.
const char* const tryAgainAt = "%H:%M UTC on %Y-%m-%d";
// Shared by three outcomes, so that the answer does not show whether an address has a licence or a
// password.
const char* const wrongPassword = "The e-mail address or the password is wrong.";

// The code that the module reads beside the text, for the replies to its requests: the stock
// client's are as they always were.
thread_local const char* replyCode = nullptr;

// The status is 200 unless the caller says otherwise: an ordinary refusal, such as an expired
// licence, is a successful HTTP exchange whose ERROR element carries the news.
Reply error (const juce::String& message, const std::string& outcome, int status = 200)
{
    juce::XmlElement xml ("ERROR");
    xml.setAttribute ("error", message);

    if (replyCode != nullptr)
        xml.setAttribute ("code", replyCode);

    return { status, xml.toString (juce::XmlElement::TextFormat().singleLine()).toStdString(), outcome };
}

Reply keyFileReply (const juce::String& message, const std::string& keyFile, const std::string& outcome,
                    const std::string& token = {})
{
    juce::XmlElement xml ("MESSAGE");
    xml.setAttribute ("message", message);

    if (replyCode != nullptr)
        xml.setAttribute ("code", replyCode);

    xml.createNewChildElement ("KEY")->addTextElement (juce::String (keyFile));

    // Only a reply with a token gets a RENEW element. Of the outcomes below, unlocked alone passes
    // one on; a renewed key file and a trial leave it out.
    if (! token.empty())
        xml.createNewChildElement ("RENEW")->setAttribute ("token", juce::String (token));

    return { 200, xml.toString (juce::XmlElement::TextFormat().singleLine()).toStdString(), outcome };
}

Reply messageReply (const juce::String& message, const std::string& outcome)
{
    juce::XmlElement xml ("MESSAGE");
    xml.setAttribute ("message", message);

    if (replyCode != nullptr)
        xml.setAttribute ("code", replyCode);

    return { 200, xml.toString (juce::XmlElement::TextFormat().singleLine()).toStdString(), outcome };
}

// Has no default case, so that a compiler can warn when an outcome is added without a code. A null
// result means that the reply carries no code attribute.
const char* codeOf (UnlockOutcome outcome)
{
    switch (outcome)
    {
        case UnlockOutcome::unlocked:
            return "unlocked";
        case UnlockOutcome::lockedByEmail:
            return "locked-email";
        case UnlockOutcome::lockedByClient:
            return "locked-client";
        case UnlockOutcome::lockedByMachine:
            return "locked-machine";
        // One code for all three, to match their shared text: different codes would give away what
        // the text holds back.
        case UnlockOutcome::wrongPassword:
        case UnlockOutcome::noLicence:
        case UnlockOutcome::noPassword:
            return "wrong-password";
        case UnlockOutcome::revoked:
            return "revoked";
        case UnlockOutcome::expired:
            return "expired";
        case UnlockOutcome::machineLimit:
            return "machine-limit";
        case UnlockOutcome::badExpiry:
            return "bad-expiry";
        case UnlockOutcome::deactivated:
            return "deactivated";
        case UnlockOutcome::notActivated:
            return "not-activated";
        case UnlockOutcome::deactivationLimit:
            return "deactivation-limit";
        case UnlockOutcome::renewed:
            return "renewed";
        case UnlockOutcome::trialStarted:
            return "trial";
        case UnlockOutcome::trialUsed:
            return "trial-used";
        case UnlockOutcome::noTrial:
            return "no-trial";
        // The server's faults: told as "try again later", without a code.
        case UnlockOutcome::busyEmail:
        case UnlockOutcome::busyClient:
        case UnlockOutcome::busyMachine:
        case UnlockOutcome::checkFailed:
        case UnlockOutcome::noKey:
            break;
    }

    return nullptr;
}

// The code set for one reply, and unset after it, whatever happens.
struct CodeFor
{
    explicit CodeFor (const char* code)
    {
        replyCode = code;
    }

    // Resets to null, not to the value before. When replyTo calls refuse, the inner object
    // therefore clears the outer one's code, which does no harm because those outcomes have none.
    ~CodeFor()
    {
        replyCode = nullptr;
    }
};

// Gives "1 machine", but "0 machines" and "3 machines".
std::string machinesText (long long count)
{
    return std::to_string (count) + (count == 1 ? " machine" : " machines");
}
} // namespace

Reply refuse (int status, const std::string& outcome, bool withCode)
{
    // The object needs a name: a temporary would be destroyed at the end of this line, and the
    // code would be gone before the reply is built. A status of 500 or more never has a code;
    // below that, "cut-short" is sent as "malformed", although its text says more.
    CodeFor code (withCode && status < 500 ? (outcome == "plain-http" ? "plain-http" : "malformed") : nullptr);

    // Tested first, so that a server fault gets this one text whatever its outcome says; the
    // particular reason stays in the outcome.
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

Reply replyTo (const UnlockResult& result, bool withCode)
{
    // Stays in force while the return statements below build their reply, and is unset as the
    // function leaves.
    CodeFor code (withCode ? codeOf (result.outcome) : nullptr);

    switch (result.outcome)
    {
        case UnlockOutcome::unlocked:
            return keyFileReply ("This machine is now unlocked.", result.keyFile, "unlocked", result.token);
        case UnlockOutcome::lockedByEmail:
            // With the format above, the time reads like "14:05 UTC on 2031-03-09", so the
            // customer needs no knowledge of the server's time zone.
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
        // The outcome stays distinct here although text and code are the same as for a wrong
        // password.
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
        // The busy outcomes and a failed check go through refuse with 503, a missing key with 500,
        // so the customer reads "try again later" in each case.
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
        case UnlockOutcome::deactivated:
            return messageReply ("This machine is no longer unlocked.", "deactivated");
        case UnlockOutcome::notActivated:
            return error ("This machine is not one that this licence unlocks.", "not-activated");
        case UnlockOutcome::deactivationLimit:
            return error ("This licence's machines have freed themselves as often as it allows in 30 days: ask the"
                          " vendor to free this one.",
                          "deactivation-limit");
        case UnlockOutcome::renewed:
            return keyFileReply ("This machine's licence is renewed.", result.keyFile, "renewed");
        case UnlockOutcome::trialStarted:
            return keyFileReply ("This machine's trial has started.", result.keyFile, "trial");
        case UnlockOutcome::trialUsed:
            return error ("This machine has had its trial of this product.", "trial-used");
        case UnlockOutcome::noTrial:
            return error ("This product has no trial.", "no-trial");
    }

    // Reached only by a value that is none of the cases above; it is answered as a server fault
    // and not left without a return value.
    return refuse (500, "unknown outcome");
}
} // namespace rsahex
