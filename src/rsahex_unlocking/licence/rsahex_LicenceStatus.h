// A product's licence as rsahex-unlockd serves it: JUCE's OnlineUnlockStatus, trusting only the key file.
// SPDX-License-Identifier: ISC
#pragma once

namespace rsahex
{
// What the product may do now, worked out from the key file and the clock alone.
struct LicenceState
{
    enum class Kind
    {
        locked,        // no key file
        unlocked,      // a key file that never expires
        unlockedUntil, // an expiring key file, good until expiry
        trial,         // a trial's key file, good until expiry
        relocked       // a key file that no longer unlocks, for the reason given
    };

    enum class Reason
    {
        none,
        expired,      // the key file's time is past and it was not renewed
        revoked,      // the server refused to renew: the licence is revoked
        licenceEnded, // the server refused to renew: the licence itself has expired
        machineFreed, // the server refused to renew: this machine is no longer one of the licence's
        wrongMachine, // the key file is for another machine
        badSignature, // the key file does not decrypt with the product's public key, or is of another product
        clockBack     // the clock is earlier than a time already seen, or than the key file's making
    };

    Kind kind = Kind::locked;
    Reason reason = Reason::none;
    juce::Time expiry;        // of an expiring key file
    int daysLeft = 0;         // of a trial or an expiring key file, rounded up, never more than it was given
    bool renews = false;      // an expiring key file that the module renews itself: its expiry is no licence's end
    juce::String user, email; // whom the key file licenses

    bool isUnlocked() const noexcept
    {
        return kind == Kind::unlocked || kind == Kind::unlockedUntil || kind == Kind::trial;
    }

    bool operator== (const LicenceState&) const;
    bool operator!= (const LicenceState& other) const
    {
        return ! operator== (other);
    }

    // For the user, one line: "Unlocked.", "Unlocked until 2027-06-30.", "Trial: 12 days left.", ...
    juce::String describe() const;
    static juce::String describe (Reason);
    static juce::String nameOf (Reason); // as the saved state keeps it
    static Reason reasonNamed (const juce::String&);
};

// Where the state lives: two callbacks, so that a product keeps it beside its own settings (a plug-in's
// PropertiesFile, the registry, a file of its own), or a file by inFile(). Statuses of one process
// whose storage has the same non-empty name keep one state: each change one makes, the others show
// at once (inFile names it by the file's path).
struct LicenceStorage
{
    std::function<void (const juce::String&)> save;
    std::function<juce::String()> load;
    juce::String name;

    static LicenceStorage inFile (const juce::File&);
};

// A product's licence. Every call but isUnlocked() is for the message thread; isUnlocked() is for any
// thread, the audio thread among them.
class LicenceStatus : public juce::OnlineUnlockStatus, private juce::Timer
{
public:
    // code is the server's (unlocked, deactivated, trial, renewed, wrong-password, ...) or one of the
    // module's own: no-connection, no-answer, cancelled, unexpected-reply, not-due, applied, expired,
    // wrong-machine, clock-back, bad-key-file, already-unlocked.
    struct Result
    {
        bool succeeded = false;
        juce::String code, message;
        LicenceState state;
    };

    using Callback = std::function<void (const Result&)>;

    struct Options
    {
        // How long a request waits to connect, and then for the server's bytes to keep coming.
        int timeoutMs = 10000;
        // How often the status looks at its storage and the clock, and renews a key file when due.
        int checkIntervalMs = 1000;
        // The time the licence is judged by; the system's clock unless a test gives its own.
        std::function<juce::Time()> clock;
    };

    // Told on the message thread whenever the state changes.
    struct Listener
    {
        virtual ~Listener() = default;
        virtual void licenceStateChanged (const LicenceState&) = 0;
    };

    // server is the base URL that /unlock, /deactivate, /renew and /trial are under; publicKey is
    // the product's public key as "e,n" in hex. The constructor reads the saved state (see reload); a
    // subclass that gives getLocalMachineIDs() of its own calls reload() again in its constructor.
    LicenceStatus (const juce::URL& server, const juce::String& productID, const juce::String& publicKey,
                   LicenceStorage storage, Options options);
    LicenceStatus (const juce::URL& server, const juce::String& productID, const juce::String& publicKey,
                   LicenceStorage storage);
    // Returns at once, whatever the network does: a request under way is abandoned and calls nothing back.
    ~LicenceStatus() override;

    // Each posts from the process's one worker thread and calls back on the message thread, then the
    // listeners if the state changed. The password goes to the server and is kept nowhere.
    void activate (const juce::String& email, const juce::String& password, Callback done = {});
    void deactivate (const juce::String& email, const juce::String& password, Callback done = {});
    void startTrial (Callback done = {});

    // Asks for a fresh key file when less than half of the key file's span is left, or when it has
    // expired; answers "not-due" otherwise, and for a key file that never expires. The status also
    // does this by itself when a key file falls due.
    void renewIfDue (Callback done = {});

    // Abandons the requests under way: each calls back "cancelled", and what the server answers is not taken.
    void cancel();

    // What the user gives the vendor for an offline key file.
    juce::String getOfflineMachineID();

    // A key file the user brought (offline activation); kept only when it unlocks this machine now.
    Result applyKeyFile (const juce::String& keyFileText);

    LicenceState getLicenceState() const
    {
        return state;
    }

    // Whether the product is unlocked now (a licence, an expiring key file or a trial): lock-free and
    // wait-free, for the audio thread. It hides JUCE's own isUnlocked(), which is false for an
    // expiring key file and may not be read off the message thread.
    bool isUnlocked() const noexcept
    {
        return unlocked.load (std::memory_order_relaxed);
    }

    void addListener (Listener*);
    void removeListener (Listener*);

    // Reads the saved state again and re-applies its key file, as at construction.
    void reload();

    // Whether a request is under way.
    bool isBusy() const;

    // One more listener, for a product that wants a function; the component does not use it.
    std::function<void (const LicenceState&)> onStateChange;

    // OnlineUnlockStatus
    juce::String getProductID() override;
    bool doesProductIDMatch (const juce::String&) override;
    juce::RSAKey getPublicKey() override;
    void saveState (const juce::String&) override;
    juce::String getState() override;
    juce::String getWebsiteName() override;
    juce::URL getServerAuthenticationURL() override;
    juce::String readReplyFromWebserver (const juce::String& email, const juce::String& password) override;

    // The server's reply to one request.
    struct Reply
    {
        int status = 0;         // 0: no answer
        bool connected = false; // with status 0: the server took the connection but did not answer
        juce::String code, message, key, token, text;
        bool isXml = false;
    };

    struct Pending;

private:
    // What the storage holds, beside JUCE's own properties.
    struct Saved
    {
        juce::String key, token;
        LicenceState::Reason refused = LicenceState::Reason::none; // the last renewal's refusal
        juce::int64 seen = 0;                                      // the latest time seen, in ms
    };

    struct KeyFacts;
    KeyFacts readKeyFile (const juce::String&);
    LicenceState judge (juce::Time now);
    juce::Time now() const;
    void adopt (const juce::String& text);
    bool adoptIfChanged();
    void change (const std::function<bool (Saved&)>& edit);
    void write();
    void setState (const LicenceState&);
    void timerCallback() override;
    void look (bool mayRenew);
    bool renewalDue (juce::Time) const;
    juce::StringPairArray machineFields();
    void request (const juce::String& path, juce::StringPairArray fields, std::function<Result (const Reply&)> handle,
                  Callback done);
    Result failure (const Reply&);
    Result takeKey (const Reply&, const juce::String& code, const juce::String& basedOn, bool activation);

    juce::URL server;
    juce::String productID;
    juce::RSAKey publicKey;
    LicenceStorage storage;
    Options options;

    Saved saved;
    juce::String lastText, stockState, factsOf;
    std::unique_ptr<KeyFacts> facts;
    juce::int64 seenWritten = 0, nextAutoRenewal = 0;
    bool writing = false;
    juce::WeakReference<LicenceStatus> selfReference;
    LicenceState state;
    std::atomic<bool> unlocked { false };
    static_assert (std::atomic<bool>::is_always_lock_free, "isUnlocked() must be lock-free");
    juce::ListenerList<Listener> listeners;
    std::vector<std::shared_ptr<Pending>> pending;
    std::unique_ptr<juce::InterProcessLock> fileLock;

    JUCE_DECLARE_WEAK_REFERENCEABLE (LicenceStatus)
    JUCE_DECLARE_NON_COPYABLE (LicenceStatus)
};
} // namespace rsahex
