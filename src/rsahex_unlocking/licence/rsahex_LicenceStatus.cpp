// The licence: requests to rsahex-unlockd on the process's worker thread, and the state worked out from
// the key file and the clock.
// SPDX-License-Identifier: ISC
namespace rsahex
{
namespace
{
// Bounds on what is read: a key file of any key size the server makes is far smaller, and decrypting
// costs more than linearly in the text's length.
constexpr int maxKeyFileLength = 8192;
constexpr int maxReplyBytes = 65536;
constexpr int maxStateLength = 65536;
constexpr int probeTimeoutMs = 2000;
constexpr juce::int64 dayMs = 24 * 60 * 60 * 1000;
// A clock this far behind a time seen is taken for drift, not for a trick; a day's count is capped anyway.
constexpr juce::int64 clockSlackMs = 60 * 60 * 1000;
// The latest time seen is written when it has moved on this much, not at every look at the clock.
constexpr juce::int64 seenWriteStepMs = 60 * 60 * 1000;
// After a renewal the status tried by itself and that failed, the next waits this long.
constexpr juce::int64 autoRenewalPauseMs = 15 * 60 * 1000;

// Beside JUCE's own properties in its saved state, so that a stock client reads the same state.
const juce::Identifier tokenProperty ("rsahexRenew");
const juce::Identifier refusedProperty ("rsahexRefused");
const juce::Identifier seenProperty ("rsahexSeen");
const juce::Identifier keyProperty ("key");

// The day in UTC, by the civil calendar (days from 1970 to year, month, day), without the C library's
// time functions, which differ from platform to platform.
juce::String dayOf (juce::Time t)
{
    auto ms = t.toMilliseconds();
    auto z = (ms >= 0 ? ms / dayMs : (ms - dayMs + 1) / dayMs) + 719468;
    auto era = (z >= 0 ? z : z - 146096) / 146097;
    auto doe = z - era * 146097;
    auto yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    auto doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    auto mp = (5 * doy + 2) / 153;
    auto d = doy - (153 * mp + 2) / 5 + 1;
    auto m = mp < 10 ? mp + 3 : mp - 9;
    auto y = yoe + era * 400 + (m <= 2 ? 1 : 0);
    return juce::String (y).paddedLeft ('0', 4) + "-" + juce::String (m).paddedLeft ('0', 2) + "-" +
           juce::String (d).paddedLeft ('0', 2);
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

const std::pair<LicenceState::Reason, const char*> reasonNames[] = {
    { LicenceState::Reason::expired, "expired" },
    { LicenceState::Reason::revoked, "revoked" },
    { LicenceState::Reason::licenceEnded, "licence-ended" },
    { LicenceState::Reason::machineFreed, "machine-freed" },
    { LicenceState::Reason::wrongMachine, "wrong-machine" },
    { LicenceState::Reason::badSignature, "bad-signature" },
    { LicenceState::Reason::clockBack, "clock-back" },
};

// The process's one thread for every status's requests, and the statuses alive, by their storage's name.
// It outlives them all: a status gone leaves its request to end on this thread, which stops when the
// module's code is unloaded or the process ends.
struct Shared
{
    static Shared& get()
    {
        static Shared shared;
        return shared;
    }

    ~Shared()
    {
        pool.removeAllJobs (true, probeTimeoutMs + 1000);
    }

    juce::ThreadPool pool { 1 };
    std::vector<LicenceStatus*> statuses; // on the message thread only
};
} // namespace

// A request under way: its stream, which another thread may cancel, and whether it was abandoned.
struct LicenceStatus::Pending
{
    void cancel()
    {
        const juce::ScopedLock sl (lock);
        cancelled = true;

        if (stream != nullptr)
            stream->cancel();
    }

    bool isCancelled()
    {
        const juce::ScopedLock sl (lock);
        return cancelled;
    }

    juce::CriticalSection lock;
    std::unique_ptr<juce::WebInputStream> stream;
    bool cancelled = false;
    // On the message thread only: for cancel() to call, and a renewal's callers that came later.
    juce::String path;
    std::vector<Callback> callbacks;
};

namespace
{
// On the worker thread: it touches nothing of the status, which may be gone when it returns.
LicenceStatus::Reply post (const juce::URL& server, const juce::String& path, const juce::StringPairArray& fields,
                           int timeoutMs, LicenceStatus::Pending& pending)
{
    auto url = server.getChildURL (path);

    for (auto& name : fields.getAllKeys())
        url = url.withParameter (name, fields[name]);

    LicenceStatus::Reply reply;
    juce::WebInputStream* stream = nullptr;

    {
        const juce::ScopedLock sl (pending.lock);

        if (pending.cancelled)
            return reply;

        pending.stream = std::make_unique<juce::WebInputStream> (url, true);
        stream = pending.stream.get();
        stream->withConnectionTimeout (timeoutMs).withNumRedirectsToFollow (0);
    }

    juce::MemoryOutputStream body;
    auto ok = stream->connect (nullptr);

    while (ok && ! stream->isExhausted() && ! pending.isCancelled())
    {
        if (body.writeFromInputStream (*stream, 8192) <= 0)
            break;

        if (body.getDataSize() > (size_t) maxReplyBytes)
            ok = false;
    }

    auto status = ok ? stream->getStatusCode() : 0;

    {
        const juce::ScopedLock sl (pending.lock);
        pending.stream = nullptr;
    }

    if (pending.isCancelled())
        return reply;

    if (status == 0)
    {
        // Whether the server is there at all: a connection taken now is a server that did not answer.
        juce::StreamingSocket probe;
        auto port = server.getPort() > 0 ? server.getPort() : (server.getScheme() == "https" ? 443 : 80);
        reply.connected = probe.connect (server.getDomain(), port, juce::jmin (timeoutMs, probeTimeoutMs));
        return reply;
    }

    reply.status = status;
    reply.text = body.toUTF8();
    auto xml = juce::parseXML (reply.text);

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

bool LicenceState::operator== (const LicenceState& o) const
{
    return kind == o.kind && reason == o.reason && expiry == o.expiry && daysLeft == o.daysLeft && renews == o.renews &&
           user == o.user && email == o.email;
}

juce::String LicenceState::describe (Reason reason)
{
    switch (reason)
    {
        case Reason::expired:
            return TRANS ("the key file has expired and was not renewed");
        case Reason::revoked:
            return TRANS ("the licence was revoked");
        case Reason::licenceEnded:
            return TRANS ("the licence has expired");
        case Reason::machineFreed:
            return TRANS ("this machine was freed from the licence");
        case Reason::wrongMachine:
            return TRANS ("the key file is for another machine");
        case Reason::badSignature:
            return TRANS ("the key file is not one of this product");
        case Reason::clockBack:
            return TRANS ("this computer's clock is behind; set it right, or activate again");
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
            return TRANS ("Not unlocked.");
        case Kind::unlocked:
            return TRANS ("Unlocked.");
        case Kind::unlockedUntil:
            return renews ? TRANS ("Unlocked.") : TRANS ("Unlocked until DAY.").replace ("DAY", dayOf (expiry));
        case Kind::trial:
            return (daysLeft == 1 ? TRANS ("Trial: 1 day left, until DAY.")
                                  : TRANS ("Trial: N days left, until DAY.").replace ("N", juce::String (daysLeft)))
                .replace ("DAY", dayOf (expiry));
        case Kind::relocked:
            if (reason == Reason::expired)
                return TRANS ("Locked again: the key file expired on DAY and was not renewed.")
                    .replace ("DAY", dayOf (expiry));

            return TRANS ("Locked again: REASON.").replace ("REASON", describe (reason));
    }

    return {};
}

LicenceStorage LicenceStorage::inFile (const juce::File& file)
{
    LicenceStorage storage;
    // A whole file in place of the old, by a rename: a reader sees the old state or the new, never half.
    storage.save = [file] (const juce::String& text)
    {
        file.getParentDirectory().createDirectory();
        juce::TemporaryFile temporary (file);

        if (temporary.getFile().replaceWithText (text, false, false, nullptr))
            temporary.overwriteTargetFileWithTemporary();
    };
    storage.load = [file] { return file.getSize() <= maxStateLength ? file.loadFileAsString() : juce::String(); };
    storage.name = file.getFullPathName();
    return storage;
}

// What a key file says, decrypted as OnlineUnlockStatus decrypts it, so that the module can tell
// why one does not unlock.
struct LicenceStatus::KeyFacts
{
    bool readable = false;    // decrypts to a key of this product with a user and an e-mail address
    bool appliesHere = false; // JUCE's own checks take it for this machine
    bool stockUnlocked = false;
    bool expires = false;
    bool trial = false;
    juce::Time expiry, date;
    juce::String user, email;
};

LicenceStatus::KeyFacts LicenceStatus::readKeyFile (const juce::String& text)
{
    KeyFacts read;
    stockState = {};
    load(); // a fresh state: nothing saved is trusted but the key file

    if (text.isEmpty() || text.length() > maxKeyFileLength)
        return read;

    juce::BigInteger value;
    value.parseString (text.fromLastOccurrenceOf ("#", false, false).trim(), 16);

    if (value.isZero() || ! publicKey.isValid())
        return read;

    publicKey.applyToValue (value);
    auto data = value.toMemoryBlock();

    if (! juce::CharPointer_UTF8::isValidString (static_cast<const char*> (data.getData()), (int) data.getSize()))
        return read;

    auto xml = juce::parseXML (data.toString());

    if (xml == nullptr || ! xml->hasTagName ("key"))
        return read;

    read.user = xml->getStringAttribute ("user");
    read.email = xml->getStringAttribute ("email");
    read.readable =
        read.user.isNotEmpty() && read.email.isNotEmpty() && doesProductIDMatch (xml->getStringAttribute ("app"));
    read.expires = xml->hasAttribute ("expiryTime") && xml->hasAttribute ("expiring_mach");
    read.expiry = juce::Time (xml->getStringAttribute ("expiryTime").getHexValue64());
    read.date = juce::Time (xml->getStringAttribute ("date").getHexValue64());
    read.trial = read.user == "Trial" && read.email == "trial";
    read.appliesHere = read.readable && OnlineUnlockStatus::applyKeyFile (text);
    read.stockUnlocked = read.appliesHere && (bool) OnlineUnlockStatus::isUnlocked();
    return read;
}

LicenceStatus::LicenceStatus (const juce::URL& serverURL, const juce::String& product, const juce::String& key,
                              LicenceStorage where)
    : LicenceStatus (serverURL, product, key, std::move (where), Options {})
{
}

LicenceStatus::LicenceStatus (const juce::URL& serverURL, const juce::String& product, const juce::String& key,
                              LicenceStorage where, Options o)
    : server (serverURL), productID (product), publicKey (key), storage (std::move (where)), options (std::move (o))
{
    // One name a product (or storage), shared by every process: a change reads the newest state under it.
    auto lockName =
        "rsahex-" + juce::String::toHexString ((storage.name.isNotEmpty() ? storage.name : productID).hashCode64());
    fileLock = std::make_unique<juce::InterProcessLock> (lockName);
    Shared::get().statuses.push_back (this);
    selfReference = this; // made here, so that a thread of the stock request only copies it
    reload();
    startTimer (juce::jmax (10, options.checkIntervalMs));
}

LicenceStatus::~LicenceStatus()
{
    stopTimer();

    for (auto& p : pending)
        p->cancel();

    auto& all = Shared::get().statuses;
    all.erase (std::remove (all.begin(), all.end(), this), all.end());
}

juce::Time LicenceStatus::now() const
{
    return options.clock ? options.clock() : juce::Time::getCurrentTime();
}

// JUCE's own checks decide whether the key unlocks; the module adds the clock, and the reason.
LicenceState LicenceStatus::judge (juce::Time time)
{
    if (facts == nullptr || factsOf != saved.key)
    {
        facts = std::make_unique<KeyFacts> (readKeyFile (saved.key));
        factsOf = saved.key;
    }

    auto& f = *facts;
    LicenceState s;

    if (saved.key.isEmpty())
        return s;

    s.kind = LicenceState::Kind::relocked;

    if (! f.readable)
    {
        s.reason = LicenceState::Reason::badSignature;
        return s;
    }

    if (! f.appliesHere)
    {
        s.reason = LicenceState::Reason::wrongMachine;
        return s;
    }

    s.user = f.user;
    s.email = f.email;

    if (! f.expires)
    {
        s.kind = f.stockUnlocked ? LicenceState::Kind::unlocked : LicenceState::Kind::relocked;
        s.reason = f.stockUnlocked ? LicenceState::Reason::none : LicenceState::Reason::wrongMachine;
        return s;
    }

    s.expiry = f.expiry;
    auto t = time.toMilliseconds();

    // A clock put back: earlier than the key file's making, or than a time this product has seen.
    if (t + clockSlackMs < f.date.toMilliseconds() || t + clockSlackMs < saved.seen)
    {
        s.reason = LicenceState::Reason::clockBack;
        return s;
    }

    auto left = f.expiry.toMilliseconds() - t;

    if (left <= 0)
    {
        s.reason = saved.refused != LicenceState::Reason::none ? saved.refused : LicenceState::Reason::expired;
        return s;
    }

    auto given = f.expiry.toMilliseconds() - f.date.toMilliseconds();
    s.kind = f.trial ? LicenceState::Kind::trial : LicenceState::Kind::unlockedUntil;
    s.daysLeft = (int) ((juce::jmin (left, juce::jmax ((juce::int64) 0, given)) + dayMs - 1) / dayMs);
    s.renews = ! f.trial && saved.token.isNotEmpty() && saved.refused == LicenceState::Reason::none;
    return s;
}

// The state as stored, read into this status: the key file, the renewal token, the refusal, the time seen.
void LicenceStatus::adopt (const juce::String& text)
{
    lastText = text;
    auto tree = decodeState (text);
    saved.key = tree[keyProperty].toString();
    saved.token = tree[tokenProperty].toString();
    saved.refused = LicenceState::reasonNamed (tree[refusedProperty].toString());
    saved.seen = juce::jmax (saved.seen, (juce::int64) tree[seenProperty]);
    seenWritten = (juce::int64) tree[seenProperty];

    if (! isToken (saved.token))
        saved.token = {};
}

bool LicenceStatus::adoptIfChanged()
{
    auto text = storage.load ? storage.load() : juce::String();

    if (text == lastText)
        return false;

    adopt (text);
    return true;
}

void LicenceStatus::reload()
{
    saved = {};
    facts = nullptr;
    adopt (storage.load ? storage.load() : juce::String());
    look (false);
}

// Every change is made to the newest state stored, under a lock that other processes take too: edit
// says, given that state, whether it still applies. So a status that had not seen another's change
// never writes an older state over it.
void LicenceStatus::change (const std::function<bool (Saved&)>& edit)
{
    {
        const juce::InterProcessLock::ScopedLockType lock (*fileLock);
        adoptIfChanged();

        if (edit (saved))
            write();
    }

    setState (judge (now()));

    for (auto* other : Shared::get().statuses)
        if (other != this && storage.name.isNotEmpty() && other->storage.name == storage.name)
            if (other->adoptIfChanged())
                other->setState (other->judge (other->now()));
}

void LicenceStatus::write()
{
    saved.seen = juce::jmax (saved.seen, now().toMilliseconds());
    judge (now()); // JUCE's own state holds this key file, for save() to write
    writing = true;
    save(); // through saveState, which adds the module's own properties
    writing = false;
}

void LicenceStatus::setState (const LicenceState& s)
{
    auto changed = s != state;
    state = s;
    unlocked.store (s.isUnlocked(), std::memory_order_relaxed);

    if (! changed)
        return;

    listeners.call ([this] (Listener& l) { l.licenceStateChanged (state); });

    if (onStateChange)
        onStateChange (state);
}

void LicenceStatus::addListener (Listener* l)
{
    listeners.add (l);
}

void LicenceStatus::removeListener (Listener* l)
{
    listeners.remove (l);
}

// Another process's change, the clock's passing, and a key file falling due, without the product asking.
void LicenceStatus::timerCallback()
{
    look (true);
}

void LicenceStatus::look (bool mayRenew)
{
    auto time = now();
    adoptIfChanged();

    if (time.toMilliseconds() > saved.seen)
        saved.seen = time.toMilliseconds();

    setState (judge (time));

    if (saved.seen - seenWritten >= seenWriteStepMs && saved.key.isNotEmpty())
        change ([] (Saved&) { return true; });

    if (mayRenew && renewalDue (time) && pending.empty() && time.toMilliseconds() >= nextAutoRenewal)
    {
        nextAutoRenewal = time.toMilliseconds() + autoRenewalPauseMs;
        renewIfDue();
    }
}

bool LicenceStatus::renewalDue (juce::Time time) const
{
    if (facts == nullptr || saved.token.isEmpty() || ! facts->readable || ! facts->expires)
        return false;

    // The server's answer sets a clock put back right: its key file's date is the time seen from then on.
    if (state.reason == LicenceState::Reason::clockBack)
        return true;

    auto span = facts->expiry.toMilliseconds() - facts->date.toMilliseconds();
    auto left = facts->expiry.toMilliseconds() - time.toMilliseconds();
    return left * 2 <= span;
}

bool LicenceStatus::isBusy() const
{
    return ! pending.empty();
}

LicenceStatus::Result LicenceStatus::applyKeyFile (const juce::String& text)
{
    auto kept = saved;
    saved.key = text.length() <= maxKeyFileLength ? text : juce::String();
    saved.refused = LicenceState::Reason::none;
    auto s = judge (now());
    saved = kept;

    if (s.isUnlocked())
    {
        change (
            [text] (Saved& stored)
            {
                stored.key = text;
                stored.refused = LicenceState::Reason::none;
                return true;
            });
        return { true, "applied", TRANS ("This key file unlocks this machine."), state };
    }

    setState (judge (now())); // back to the key file kept

    switch (s.reason)
    {
        case LicenceState::Reason::expired:
            return { false, "expired", TRANS ("This key file expired on DAY.").replace ("DAY", dayOf (s.expiry)),
                     state };
        case LicenceState::Reason::wrongMachine:
            return { false, "wrong-machine", TRANS ("This key file is for another machine."), state };
        case LicenceState::Reason::clockBack:
            return { false, "clock-back", LicenceState::describe (s.reason), state };
        case LicenceState::Reason::none:
        case LicenceState::Reason::revoked:
        case LicenceState::Reason::licenceEnded:
        case LicenceState::Reason::machineFreed:
        case LicenceState::Reason::badSignature:
            break;
    }

    return { false, "bad-key-file", TRANS ("This is not a key file of this product."), state };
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

void LicenceStatus::request (const juce::String& path, juce::StringPairArray fields,
                             std::function<Result (const Reply&)> handle, Callback done)
{
    juce::WeakReference<LicenceStatus> self (this);
    auto job = std::make_shared<Pending>();
    job->path = path;
    job->callbacks.push_back (done);
    pending.push_back (job);

    Shared::get().pool.addJob (
        [url = server, timeout = options.timeoutMs, self, job, path, fields, handle]
        {
            auto reply = post (url, path, fields, timeout, *job);

            if (job->isCancelled())
                return;

            juce::MessageManager::callAsync (
                [self, job, reply, handle]
                {
                    // The status is gone, or the request was cancelled: its answer is nobody's now.
                    if (self.get() == nullptr || job->isCancelled())
                        return;

                    auto& list = self->pending;
                    list.erase (std::remove (list.begin(), list.end(), job), list.end());
                    auto result = handle (reply);
                    result.state = self->state;

                    for (auto& callback : job->callbacks)
                        if (callback)
                            callback (result);
                });
        });
}

void LicenceStatus::cancel()
{
    juce::WeakReference<LicenceStatus> self (this);
    auto cancelled = std::move (pending);
    pending.clear();

    for (auto& p : cancelled)
    {
        p->cancel();
        juce::MessageManager::callAsync (
            [self, callbacks = p->callbacks]
            {
                for (auto& callback : callbacks)
                    if (self != nullptr && callback)
                        callback ({ false, "cancelled", TRANS ("The request was cancelled."), self->state });
            });
    }
}

LicenceStatus::Result LicenceStatus::failure (const Reply& reply)
{
    if (reply.status == 0 && reply.connected)
        return { false, "no-answer", TRANS ("The licence server did not answer in time: try again later."), {} };

    if (reply.status == 0)
        return { false,
                 "no-connection",
                 TRANS ("Could not reach the licence server: check the connection and try again."),
                 {} };

    if (reply.status >= 500)
        return { false, "server-fault", TRANS ("The licence server could not answer now: try again later."), {} };

    if (reply.isXml && reply.message.isNotEmpty())
        return { false, reply.code, reply.message, {} };

    return { false, "unexpected-reply", getMessageForUnexpectedReply(), {} };
}

// A key file the server answered is installed only when it unlocks this machine now; otherwise the
// key file kept stays, and so does the token unless the reply brings a new one with its key. The
// server's time is the key file's date: the latest time seen starts again from it.
LicenceStatus::Result LicenceStatus::takeKey (const Reply& reply, const juce::String& code, const juce::String& basedOn,
                                              bool activation)
{
    auto candidate = readKeyFile (reply.key);
    facts = nullptr; // JUCE's own state now holds the candidate

    if (! candidate.appliesHere || (candidate.expires && candidate.expiry <= now()))
    {
        setState (judge (now()));
        return { false, "bad-key-file", getMessageForUnexpectedReply(), {} };
    }

    auto alreadyUnlocked = false;
    change (
        [&] (Saved& stored)
        {
            // A trial or a renewal answers for the state it was asked from: another status's newer key stays.
            if (! activation && stored.key != basedOn)
            {
                alreadyUnlocked = true;
                return false;
            }

            stored.key = reply.key;
            stored.refused = LicenceState::Reason::none;
            stored.seen = candidate.date.toMilliseconds();

            if (activation)
                stored.token = isToken (reply.token) ? reply.token : juce::String();

            return true;
        });

    if (alreadyUnlocked)
        return {
            state.isUnlocked(), "already-unlocked", TRANS ("The licence changed meanwhile: ") + state.describe(), {}
        };

    return { true, reply.code.isNotEmpty() ? reply.code : code, reply.message, {} };
}

void LicenceStatus::activate (const juce::String& email, const juce::String& password, Callback done)
{
    auto fields = machineFields();
    fields.set ("email", email);
    fields.set ("pw", password);
    fields.set ("os", juce::SystemStats::getOperatingSystemName());
    fields.set ("renew", "1");

    request (
        "unlock", fields,
        [this] (const Reply& reply) -> Result
        {
            if (reply.isXml && reply.key.isNotEmpty())
                return takeKey (reply, "unlocked", {}, true);

            return failure (reply);
        },
        std::move (done));
}

void LicenceStatus::deactivate (const juce::String& email, const juce::String& password, Callback done)
{
    auto fields = machineFields();
    fields.set ("email", email);
    fields.set ("pw", password);

    request (
        "deactivate", fields,
        [this, email] (const Reply& reply) -> Result
        {
            // The server no longer counts this machine: the key file goes too. A licence that
            // never had this machine says not-activated as well; the key kept goes only when
            // it is that licence's.
            adoptIfChanged();
            setState (judge (now()));
            auto ours = email.trim().equalsIgnoreCase (state.email);

            if (reply.isXml && (reply.code == "deactivated" || (reply.code == "not-activated" && ours)))
            {
                change (
                    [] (Saved& stored)
                    {
                        stored.key = stored.token = {};
                        stored.refused = LicenceState::Reason::none;
                        return true;
                    });
                return { true, reply.code, reply.message, {} };
            }

            return failure (reply);
        },
        std::move (done));
}

void LicenceStatus::startTrial (Callback done)
{
    if (state.isUnlocked())
    {
        juce::WeakReference<LicenceStatus> self (this);
        juce::MessageManager::callAsync (
            [self, done]
            {
                if (self != nullptr && done)
                    done ({ false, "already-unlocked", TRANS ("This machine is unlocked already."), self->state });
            });
        return;
    }

    auto basedOn = saved.key;
    request (
        "trial", machineFields(),
        [this, basedOn] (const Reply& reply) -> Result
        {
            if (reply.isXml && reply.key.isNotEmpty())
                return takeKey (reply, "trial", basedOn, false);

            return failure (reply);
        },
        std::move (done));
}

void LicenceStatus::renewIfDue (Callback done)
{
    adoptIfChanged();
    setState (judge (now())); // the clock may have moved past the expiry

    if (! renewalDue (now()))
    {
        juce::WeakReference<LicenceStatus> self (this);
        juce::MessageManager::callAsync (
            [self, done]
            {
                if (self != nullptr && done)
                    done ({ true, "not-due", TRANS ("The key file needs no renewal now."), self->state });
            });
        return;
    }

    // A renewal under way (the status's own, say) answers this caller too.
    for (auto& p : pending)
    {
        if (p->path == "renew")
        {
            p->callbacks.push_back (std::move (done));
            return;
        }
    }

    auto fields = machineFields();
    fields.set ("token", saved.token);
    auto basedOn = saved.key, token = saved.token;

    request (
        "renew", fields,
        [this, basedOn, token] (const Reply& reply) -> Result
        {
            if (reply.isXml && reply.key.isNotEmpty())
                return takeKey (reply, "renewed", basedOn, false);

            auto refusal = reply.isXml ? reasonOfRefusal (reply.code) : LicenceState::Reason::none;

            // The token is of no more use: the key file stands until it expires, then the
            // product relocks for this reason.
            if (refusal != LicenceState::Reason::none)
            {
                change (
                    [refusal, token] (Saved& stored)
                    {
                        if (stored.token != token)
                            return false;

                        stored.token = {};
                        stored.refused = refusal;
                        return true;
                    });
            }

            setState (judge (now()));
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
    auto tree = decodeState (stock);

    if (! tree.isValid())
        tree = juce::ValueTree ("REG");

    // The key file as it came, also one that JUCE's own checks refused, so that its reason stays.
    if (writing && saved.key.isNotEmpty())
        tree.setProperty (keyProperty, saved.key, nullptr);

    if (saved.token.isNotEmpty())
        tree.setProperty (tokenProperty, saved.token, nullptr);

    if (saved.refused != LicenceState::Reason::none)
        tree.setProperty (refusedProperty, LicenceState::nameOf (saved.refused), nullptr);

    if (saved.seen > 0)
        tree.setProperty (seenProperty, saved.seen, nullptr);

    auto text = encodeState (tree);

    // JUCE's own save() after its attemptWebserverUnlock (OnlineUnlockForm calls it on a thread of its
    // own) writes its state as ever; the next look on the message thread reads it.
    if (writing)
    {
        lastText = text;
        seenWritten = saved.seen;
    }

    if (storage.save)
        storage.save (text);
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

// The stock request, for anything that calls attemptWebserverUnlock on this object (from a thread of
// its own, as JUCE's OnlineUnlockForm does). JUCE applies the key file to its own state, which the
// status's next look would set aside: the status takes it on the message thread, as activate() would.
juce::String LicenceStatus::readReplyFromWebserver (const juce::String& email, const juce::String& password)
{
    auto fields = machineFields();
    fields.set ("email", email);
    fields.set ("pw", password);
    fields.set ("os", juce::SystemStats::getOperatingSystemName());
    Pending request;
    auto reply = post (server, "unlock", fields, options.timeoutMs, request);

    if (reply.isXml && reply.key.isNotEmpty())
    {
        juce::MessageManager::callAsync (
            [self = juce::WeakReference<LicenceStatus> (selfReference), reply]
            {
                if (self != nullptr)
                    self->takeKey (reply, "unlocked", {}, true);
            });
    }

    return reply.text;
}
} // namespace rsahex
