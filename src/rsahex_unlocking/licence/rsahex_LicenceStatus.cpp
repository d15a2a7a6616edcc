// The licence: requests to rsahex-unlockd off the message thread, and the state worked out from the key file.
#include <ctime>

namespace rsahex
{
namespace
{
// Bounds on what is read: a key file of any key size the server makes is far smaller, and decrypting
// costs more than linearly in the text's length.
constexpr int maxKeyFileLength = 8192;
// post() checks this after each 8192-byte chunk, so a body may reach 65536 + 8192 = 73728 bytes in
// memory before it is given up.
constexpr int maxReplyBytes = 65536;
// Compared with characters in decodeState() and with the file's bytes in inFile(), in both cases
// before the costly work starts.
constexpr int maxStateLength = 65536;
constexpr int connectionTimeoutMs = 30000;
constexpr juce::int64 dayMs = 24 * 60 * 60 * 1000;

// Beside JUCE's own properties in its saved state, so that a stock client reads the same state.
const juce::Identifier tokenProperty ("rsahexRenew");
const juce::Identifier refusedProperty ("rsahexRefused");
const juce::Identifier keyProperty ("key");

// The date is in UTC, so the day shown does not depend on the machine's time zone. gmtime_r fills
// the local struct rather than a buffer shared between threads.
juce::String dayOf (juce::Time t)
{
    auto seconds = (std::time_t) (t.toMilliseconds() / 1000);
    std::tm utc {};
    gmtime_r (&seconds, &utc);
    char text[16] = {};
    std::strftime (text, sizeof (text), "%Y-%m-%d", &utc);
    return text;
}

// An invalid tree stands for every failure: empty, too long, not base64 or not a tree. reload()
// then reads empty properties from it and ends up locked; saveState() starts a new tree.
juce::ValueTree decodeState (const juce::String& text)
{
    juce::MemoryBlock data;

    if (text.isEmpty() || text.length() > maxStateLength || ! data.fromBase64Encoding (text) || data.isEmpty())
        return {};

    return juce::ValueTree::readFromGZIPData (data.getData(), data.getSize());
}

juce::String encodeState (const juce::ValueTree& tree)
{
    juce::MemoryOutputStream out;

    {
        // The inner scope matters: the compressor writes its last bytes when it is destroyed, so
        // reading the buffer before that would give a truncated state.
        juce::GZIPCompressorOutputStream zipped (out, 9);
        tree.writeToStream (zipped);
    }

    return out.getMemoryBlock().toBase64Encoding();
}

// Exactly 64 lowercase hex digits; uppercase ones are rejected too. Text of any other form is
// treated as no token, both from the saved state and from a reply.
bool isToken (const juce::String& text)
{
    return text.length() == 64 && text.containsOnly ("0123456789abcdef");
}

// The server's "expired" speaks of the licence, so it becomes licenceEnded; Reason::expired is
// kept for a key file whose time ran out. A code not listed gives none, which renewIfDue() takes
// as no refusal and so keeps the token.
LicenceState::Reason reasonOfRefusal (const juce::String& code)
{
    if (code == "revoked")
        return LicenceState::Reason::revoked;

    if (code == "expired")
        return LicenceState::Reason::licenceEnded;

    if (code == "not-activated")
        return LicenceState::Reason::machineFreed;

    return LicenceState::Reason::none;
}

// These names are written into the saved state, so renaming one makes a refusal saved earlier read
// back as none. Reason::none has no entry: nameOf() gives an empty string for it, and an unknown
// name reads back as none.
const std::pair<LicenceState::Reason, const char*> reasonNames[] = {
    { LicenceState::Reason::expired, "expired" },
    { LicenceState::Reason::revoked, "revoked" },
    { LicenceState::Reason::licenceEnded, "licence-ended" },
    { LicenceState::Reason::machineFreed, "machine-freed" },
    { LicenceState::Reason::wrongMachine, "wrong-machine" },
    { LicenceState::Reason::badSignature, "bad-signature" },
};
} // namespace

juce::String LicenceState::nameOf (Reason reason)
{
    for (auto& [r, name] : reasonNames)
        if (r == reason)
            return name;

    return {};
}

LicenceState::Reason LicenceState::reasonNamed (const juce::String& name)
{
    for (auto& [r, n] : reasonNames)
        if (name == n)
            return r;

    return Reason::none;
}

juce::String LicenceState::describe (Reason reason)
{
    switch (reason)
    {
        case Reason::expired:
            return "the key file has expired and was not renewed";
        case Reason::revoked:
            return "the licence was revoked";
        case Reason::licenceEnded:
            return "the licence has expired";
        case Reason::machineFreed:
            return "this machine was freed from the licence";
        case Reason::wrongMachine:
            return "the key file is for another machine";
        case Reason::badSignature:
            return "the key file is not one of this product";
        case Reason::none:
            break;
    }

    return {};
}

juce::String LicenceState::describe() const
{
    switch (kind)
    {
        case Kind::locked:
            return "Not unlocked.";
        case Kind::unlocked:
            return "Unlocked.";
        case Kind::unlockedUntil:
            return "Unlocked until " + dayOf (expiry) + ".";
        case Kind::trial:
            return "Trial: " + juce::String (daysLeft) + (daysLeft == 1 ? " day" : " days") + " left, until " +
                   dayOf (expiry) + ".";
        case Kind::relocked:
            // An expired key file is the one reason that needs a date, so it is worded here and
            // not by describe (Reason).
            if (reason == Reason::expired)
                return "Locked again: the key file expired on " + dayOf (expiry) + " and was not renewed.";

            return "Locked again: " + describe (reason) + ".";
    }

    return {};
}

LicenceStorage LicenceStorage::inFile (const juce::File& file)
{
    LicenceStorage storage;
    // The text goes to a temporary file first and replaces the target only once it is written in
    // full, so a failed write leaves the earlier state in place.
    storage.save = [file] (const juce::String& text)
    {
        file.getParentDirectory().createDirectory();
        juce::TemporaryFile temporary (file);

        if (temporary.getFile().replaceWithText (text, false, false, nullptr))
            temporary.overwriteTargetFileWithTemporary();
    };
    // The size is checked before reading, so an oversized file is never loaded; it counts as no
    // saved state.
    storage.load = [file] { return file.getSize() <= maxStateLength ? file.loadFileAsString() : juce::String(); };
    return storage;
}

// What a key file says, decrypted as OnlineUnlockStatus decrypts it, so that the module can tell
// why one does not unlock.
struct LicenceStatus::KeyFacts
{
    bool readable = false; // decrypts to a key of this product with a user and an e-mail address
    bool expires = false;
    bool trial = false;
    juce::Time expiry, date;
};

// Follows the same steps as JUCE's own check, so that a failure there can be explained. It changes
// nothing in the object, and each early return leaves readable false.
LicenceStatus::KeyFacts LicenceStatus::readKeyFile (const juce::String& text)
{
    KeyFacts facts;

    if (text.length() > maxKeyFileLength)
        return facts;

    juce::BigInteger value;
    // The hex is what follows the last "#", which lets a key file carry readable lines above it;
    // text without a "#" is taken whole.
    value.parseString (text.fromLastOccurrenceOf ("#", false, false).trim(), 16);

    if (value.isZero() || ! publicKey.isValid())
        return facts;

    publicKey.applyToValue (value);
    auto data = value.toMemoryBlock();

    // Decrypting with a key that does not match gives arbitrary bytes, so they are checked as
    // UTF-8 before being treated as text.
    if (! juce::CharPointer_UTF8::isValidString (static_cast<const char*> (data.getData()), (int) data.getSize()))
        return facts;

    auto xml = juce::parseXML (data.toString());

    if (xml == nullptr || ! xml->hasTagName ("key"))
        return facts;

    auto user = xml->getStringAttribute ("user"), email = xml->getStringAttribute ("email");
    // The same three conditions that JUCE sets before it looks at the machine numbers; evaluate()
    // relies on this to tell a foreign file from another machine's.
    facts.readable = user.isNotEmpty() && email.isNotEmpty() && doesProductIDMatch (xml->getStringAttribute ("app"));
    // Both attributes are needed; with just one of them the file counts as one that does not
    // expire.
    facts.expires = xml->hasAttribute ("expiryTime") && xml->hasAttribute ("expiring_mach");
    // Milliseconds since 1970 in hex: "5265c00" is 86400000, one day after the epoch. A missing
    // attribute reads as 0.
    facts.expiry = juce::Time (xml->getStringAttribute ("expiryTime").getHexValue64());
    facts.date = juce::Time (xml->getStringAttribute ("date").getHexValue64());
    facts.trial = user == "Trial" && email == "trial";
    return facts;
}

LicenceStatus::LicenceStatus (const juce::URL& serverURL, const juce::String& product, const juce::String& key,
                              LicenceStorage where)
    : server (serverURL), productID (product), publicKey (key), storage (std::move (where))
{
    // Runs after the members are set, since it uses the public key and the storage. Virtual calls
    // made from here reach this class's versions, not a subclass's, and onStateChange is not set
    // yet, so nobody is notified.
    reload();
}

LicenceStatus::~LicenceStatus()
{
    // Waits up to 35 seconds, longer than a connection may take to time out. A job works on
    // copies, and a reply already queued for the message thread is dropped by the weak reference
    // in request().
    pool.removeAllJobs (true, connectionTimeoutMs + 5000);
}

// JUCE's own checks decide whether the key unlocks; the module adds the clock, and the reason.
LicenceState LicenceStatus::evaluate (const juce::String& text, LicenceState::Reason refusal)
{
    stockState = {};
    load(); // a fresh state: nothing saved is trusted but the key file

    LicenceState s;

    if (text.isEmpty())
        return s;

    s.kind = LicenceState::Kind::relocked;
    auto facts = readKeyFile (text);

    if (! facts.readable)
    {
        s.reason = LicenceState::Reason::badSignature;
        return s;
    }

    // Qualified because this class's own applyKeyFile() hides JUCE's and itself calls evaluate().
    // The product, user and address were checked above, so a failure here is put down to the
    // machine.
    if (! OnlineUnlockStatus::applyKeyFile (text))
    {
        s.reason = LicenceState::Reason::wrongMachine;
        return s;
    }

    // JUCE's isUnlocked() speaks for key files without an expiry; for an expiring one it stays
    // false and getExpiryTime() carries the result, which is why the two are handled apart.
    if (! facts.expires)
    {
        s.kind = isUnlocked() ? LicenceState::Kind::unlocked : LicenceState::Kind::relocked;
        s.reason = isUnlocked() ? LicenceState::Reason::none : LicenceState::Reason::wrongMachine;
        return s;
    }

    s.expiry = getExpiryTime();
    auto left = s.expiry.toMilliseconds() - juce::Time::getCurrentTime().toMilliseconds();

    // JUCE accepts an expiring file for this machine whatever the clock says, so the time is
    // compared here. The exact moment of expiry already counts as past.
    if (left <= 0)
    {
        s.reason = refusal != LicenceState::Reason::none ? refusal : LicenceState::Reason::expired;
        return s;
    }

    s.kind = facts.trial ? LicenceState::Kind::trial : LicenceState::Kind::unlockedUntil;
    // Rounded up: 11 days and one hour left gives 12, and one millisecond gives 1, so an unlocked
    // state never shows 0 days.
    s.daysLeft = (int) ((left + dayMs - 1) / dayMs);
    return s;
}

// Works from storage alone and replaces the key, token and refusal in memory. Nothing is written
// back, even when a malformed token is dropped.
void LicenceStatus::reload()
{
    auto tree = decodeState (storage.load ? storage.load() : juce::String());
    keyText = tree[keyProperty].toString();
    token = tree[tokenProperty].toString();
    refused = LicenceState::reasonNamed (tree[refusedProperty].toString());

    if (! isToken (token))
        token = {};

    setState (evaluate (keyText, refused));
}

// evaluate() must come before persist(), because it puts the key file into the JUCE status that
// save() writes. The token is saved in the same step, so a caller that changes it does so before
// calling this. onStateChange runs before the write.
void LicenceStatus::install (const juce::String& text, LicenceState::Reason refusal)
{
    keyText = text;
    refused = refusal;
    setState (evaluate (keyText, refused));
    persist();
}

void LicenceStatus::forget()
{
    keyText = token = {};
    refused = LicenceState::Reason::none;
    // Evaluating empty text also blanks JUCE's status, so the key file does not survive in what
    // persist() writes.
    setState (evaluate ({}, refused));
    persist();
}

void LicenceStatus::persist()
{
    save(); // through saveState, which adds the module's own properties
}

void LicenceStatus::setState (const LicenceState& s)
{
    // daysLeft takes part, so an evaluation that finds one day fewer notifies as well, though the
    // kind is the same.
    auto changed =
        s.kind != state.kind || s.reason != state.reason || s.expiry != state.expiry || s.daysLeft != state.daysLeft;
    // Assigned before the callback, so that getLicenceState() called from inside it gives the new
    // state.
    state = s;

    if (changed && onStateChange)
        onStateChange (state);
}

bool LicenceStatus::isBusy() const
{
    // The pool has one thread, so requests are posted one after another; those still waiting count
    // too.
    return pool.getNumJobs() > 0;
}

// Tries the text first and installs it only if it unlocks. A rejected file has already replaced
// JUCE's status, so the kept one is evaluated again; otherwise the next save would write the
// rejected file. The token is left as it is.
LicenceStatus::Result LicenceStatus::applyKeyFile (const juce::String& text)
{
    // Text that is too long skips the evaluation and yields a default state, whose reason none
    // leads to "bad-key-file" below, as empty text does.
    auto s = text.length() <= maxKeyFileLength ? evaluate (text, LicenceState::Reason::none) : LicenceState {};

    if (s.isUnlocked())
    {
        install (text, LicenceState::Reason::none);
        return { true, "applied", "This key file unlocks this machine.", state };
    }

    evaluate (keyText, refused); // back to the key file kept

    switch (s.reason)
    {
        case LicenceState::Reason::expired:
            return { false, "expired", "This key file expired on " + dayOf (s.expiry) + ".", state };
        case LicenceState::Reason::wrongMachine:
            return { false, "wrong-machine", "This key file is for another machine.", state };
        default:
            return { false, "bad-key-file", "This is not a key file of this product.", state };
    }
}

juce::String LicenceStatus::getOfflineMachineID()
{
    return getLocalMachineIDs()[0];
}

// Sends at most eight machine numbers: of ten, the last two are dropped, and with eight or fewer
// removeRange() has nothing to remove. "mach" is the first of them, and empty when there are none.
juce::StringPairArray LicenceStatus::machineFields()
{
    auto ids = getLocalMachineIDs();
    ids.removeEmptyStrings();
    ids.removeRange (8, ids.size());

    juce::StringPairArray fields;
    fields.set ("product", getProductID());
    fields.set ("mach", ids[0]);
    fields.set ("machs", ids.joinIntoString (","));
    return fields;
}

// Blocks until the reply is read. The status is filled in only after the body, so every early
// return leaves it at 0, which failure() reports as no connection.
LicenceStatus::Reply LicenceStatus::post (const juce::URL& server, const juce::String& path,
                                          const juce::StringPairArray& fields)
{
    auto url = server.getChildURL (path);

    for (auto& name : fields.getAllKeys())
        url = url.withParameter (name, fields[name]);

    Reply reply;
    int status = 0;
    // The fields, a password among them, travel in the request body and not in the address.
    // Redirects are not followed, so they are not sent on to another place.
    auto stream = url.createInputStream (juce::URL::InputStreamOptions (juce::URL::ParameterHandling::inPostData)
                                             .withConnectionTimeoutMs (connectionTimeoutMs)
                                             .withNumRedirectsToFollow (0)
                                             .withStatusCode (&status));

    if (stream == nullptr)
        return reply;

    juce::MemoryOutputStream body;
    auto* thread = juce::Thread::getCurrentThread();

    while (! stream->isExhausted() && ! (thread != nullptr && thread->threadShouldExit()))
    {
        // A stream that stops giving data without reporting its end would otherwise keep this loop
        // spinning.
        if (body.writeFromInputStream (*stream, 8192) <= 0)
            break;

        if (body.getDataSize() > (size_t) maxReplyBytes)
            return reply;
    }

    reply.status = status;
    reply.text = body.toUTF8();
    auto xml = juce::parseXML (reply.text);

    // Anything but a 200 with one of these two roots stays non-XML for the handlers, though its
    // text is kept. An ERROR carries its wording in "error", a MESSAGE in "message".
    if (status == 200 && xml != nullptr && (xml->hasTagName ("MESSAGE") || xml->hasTagName ("ERROR")))
    {
        reply.isXml = true;
        reply.code = xml->getStringAttribute ("code");
        reply.message = xml->getStringAttribute (xml->hasTagName ("MESSAGE") ? "message" : "error").trim();

        if (auto* key = xml->getChildByName ("KEY"))
            reply.key = key->getAllSubText().trim();

        if (auto* renew = xml->getChildByName ("RENEW"))
            reply.token = renew->getStringAttribute ("token");
    }

    return reply;
}

// The job posts in the background; handle and done both run on the message thread, so handlers can
// change the licence without a lock. A state change inside handle calls onStateChange first, and
// done follows.
void LicenceStatus::request (const juce::String& path, juce::StringPairArray fields,
                             std::function<Result (const Reply&)> handle, Callback done)
{
    juce::WeakReference<LicenceStatus> self (this);
    pool.addJob (
        [url = server, self, path, fields, handle, done]
        {
            auto reply = post (url, path, fields);
            juce::MessageManager::callAsync (
                [self, reply, handle, done]
                {
                    // handle holds a plain pointer to this object, so it must not run once the
                    // object is gone.
                    if (self.get() == nullptr)
                        return;

                    auto result = handle (reply);
                    // Handlers leave the result's state empty; it is filled in here, after they
                    // have made their changes.
                    result.state = self->state;

                    if (done)
                        done (result);
                });
        });
}

// The order decides the wording: no answer, then 500 and above, then the server's own message.
// What remains, such as a 404, which post() never marks as XML, is an unexpected reply.
LicenceStatus::Result LicenceStatus::failure (const Reply& reply)
{
    if (reply.status == 0)
        return {
            false, "no-connection", "Could not reach the licence server: check the connection and try again.", {}
        };

    if (reply.status >= 500)
        return { false, "server-fault", "The licence server could not answer now: try again later.", {} };

    if (reply.isXml && reply.message.isNotEmpty())
        return { false, reply.code, reply.message, {} };

    return { false, "unexpected-reply", getMessageForUnexpectedReply(), {} };
}

// A key file the server answered is installed only when it unlocks this machine now; otherwise the
// key file kept stays, and so does the token unless the reply brings a new one with its key.
LicenceStatus::Result LicenceStatus::takeKey (const Reply& reply, const juce::String& code, bool takesToken)
{
    if (! evaluate (reply.key, LicenceState::Reason::none).isUnlocked())
    {
        evaluate (keyText, refused);
        return { false, "bad-key-file", getMessageForUnexpectedReply(), {} };
    }

    // Of the callers, activate() alone passes true. The old token is then dropped even if the
    // reply has no valid one; trial and renewal leave it untouched. This comes before install(),
    // which saves it.
    if (takesToken)
        token = isToken (reply.token) ? reply.token : juce::String();

    install (reply.key, LicenceState::Reason::none);
    return { true, reply.code.isNotEmpty() ? reply.code : code, reply.message, {} };
}

void LicenceStatus::activate (const juce::String& email, const juce::String& password, Callback done)
{
    auto fields = machineFields();
    fields.set ("email", email);
    fields.set ("pw", password);
    fields.set ("os", juce::SystemStats::getOperatingSystemName());
    // Asks for the renewal token that takeKey() then keeps.
    fields.set ("renew", "1");

    request (
        "unlock", fields,
        [this] (const Reply& reply) -> Result
        {
            if (reply.isXml && reply.key.isNotEmpty())
                return takeKey (reply, "unlocked", true);

            return failure (reply);
        },
        std::move (done));
}

void LicenceStatus::deactivate (const juce::String& email, const juce::String& password, Callback done)
{
    auto fields = machineFields();
    fields.set ("email", email);
    fields.set ("pw", password);

    // The address is compared when the reply arrives, against the key file held at that moment.
    // Any other answer, a wrong password for instance, changes nothing and goes through failure().
    request (
        "deactivate", fields,
        [this, email] (const Reply& reply) -> Result
        {
            // The server no longer counts this machine: the key file goes too. A licence that
            // never had this machine says not-activated as well; the key kept goes only when
            // it is that licence's.
            auto ours = email.trim().equalsIgnoreCase (getUserEmail());

            if (reply.isXml && (reply.code == "deactivated" || (reply.code == "not-activated" && ours)))
            {
                forget();
                return { true, reply.code, reply.message, {} };
            }

            return failure (reply);
        },
        std::move (done));
}

// Needs no account: the machine numbers and the product are all that is sent.
void LicenceStatus::startTrial (Callback done)
{
    request (
        "trial", machineFields(),
        [this] (const Reply& reply) -> Result
        {
            if (reply.isXml && reply.key.isNotEmpty())
                return takeKey (reply, "trial", false);

            return failure (reply);
        },
        std::move (done));
}

// Safe to skip or repeat as far as state goes: when no request is made, the state is still worked
// out afresh, so this is also how a running product notices that its key file has expired or a day
// has passed.
void LicenceStatus::renewIfDue (Callback done)
{
    auto facts = readKeyFile (keyText);
    auto now = juce::Time::getCurrentTime().toMilliseconds();
    auto span = facts.expiry.toMilliseconds() - facts.date.toMilliseconds();
    auto left = facts.expiry.toMilliseconds() - now;

    // With a 30-day span, 16 days left gives 32 > 30 and no request; 15 days gives 30 > 30, which
    // is false, so renewal is asked for. Past the expiry, left is negative and the request is made
    // too.
    if (token.isEmpty() || ! facts.readable || ! facts.expires || left * 2 > span)
    {
        setState (evaluate (keyText, refused)); // the clock may have moved past the expiry
        juce::WeakReference<LicenceStatus> self (this);
        // done is called later from the message queue, never from inside this call, just as when a
        // request is posted.
        juce::MessageManager::callAsync (
            [self, done]
            {
                if (self != nullptr && done)
                    done ({ true, "not-due", "The key file needs no renewal now.", self->state });
            });
        return;
    }

    auto fields = machineFields();
    fields.set ("token", token);

    request (
        "renew", fields,
        [this] (const Reply& reply) -> Result
        {
            if (reply.isXml && reply.key.isNotEmpty())
                return takeKey (reply, "renewed", false);

            auto refusal = reply.isXml ? reasonOfRefusal (reply.code) : LicenceState::Reason::none;

            // The token is of no more use: the key file stands until it expires, then the
            // product relocks for this reason.
            if (refusal != LicenceState::Reason::none)
            {
                // Cleared before install() so that the saved state loses it too. Refused with ten
                // days left, the product stays unlocked for those ten and then relocks with this
                // reason; a later install of a working key file resets the refusal.
                token = {};
                install (keyText, refusal);
            }
            else
            {
                // Time has passed during the request, so the expiry is checked again even though
                // nothing new was received.
                setState (evaluate (keyText, refused));
            }

            return failure (reply);
        },
        std::move (done));
}

juce::String LicenceStatus::getProductID()
{
    return productID;
}

bool LicenceStatus::doesProductIDMatch (const juce::String& returned)
{
    // An exact, case-sensitive match, used by readKeyFile() and by JUCE's own check alike.
    return returned == productID;
}

juce::RSAKey LicenceStatus::getPublicKey()
{
    return publicKey;
}

// JUCE's state with the module's own properties beside its own; read back only by reload().
void LicenceStatus::saveState (const juce::String& stock)
{
    // JUCE's status is rebuilt by each evaluate() and never holds the module's properties, so
    // leaving one out below is enough to remove it from storage.
    auto tree = decodeState (stock);

    if (! tree.isValid())
        tree = juce::ValueTree ("REG");

    if (token.isNotEmpty())
        tree.setProperty (tokenProperty, token, nullptr);

    if (refused != LicenceState::Reason::none)
        tree.setProperty (refusedProperty, LicenceState::nameOf (refused), nullptr);

    if (storage.save)
        storage.save (encodeState (tree));
}

juce::String LicenceStatus::getState()
{
    // JUCE's load() asks for its text here. What storage holds does not pass this way; reload()
    // reads it and hands on the key file alone.
    return stockState;
}

juce::String LicenceStatus::getWebsiteName()
{
    return server.getDomain();
}

juce::URL LicenceStatus::getServerAuthenticationURL()
{
    return server.getChildURL ("unlock");
}

// The stock request, for anything that calls attemptWebserverUnlock on this object; with renew=1 the
// token that comes back is not kept: activate() keeps it.
juce::String LicenceStatus::readReplyFromWebserver (const juce::String& email, const juce::String& password)
{
    // Posts on the calling thread, outside the pool, and returns the body unparsed for JUCE to
    // read; it is empty when no answer came. Unlike activate(), it sends no "renew" field.
    auto fields = machineFields();
    fields.set ("email", email);
    fields.set ("pw", password);
    fields.set ("os", juce::SystemStats::getOperatingSystemName());
    return post (server, "unlock", fields).text;
}
} // namespace rsahex
