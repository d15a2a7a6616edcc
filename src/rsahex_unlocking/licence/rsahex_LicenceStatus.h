// A product's licence as rsahex-unlockd serves it: JUCE's OnlineUnlockStatus, trusting only the key file.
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
        badSignature  // the key file does not decrypt with the product's public key, or is of another product
    };

    Kind kind = Kind::locked;
    Reason reason = Reason::none;
    juce::Time expiry; // of an expiring key file
    int daysLeft = 0;  // of a trial, rounded up

    bool isUnlocked() const
    {
        return kind == Kind::unlocked || kind == Kind::unlockedUntil || kind == Kind::trial;
    }

    // For the user, one line: "Unlocked.", "Unlocked until 2027-06-30.", "Trial: 12 days left.", ...
    juce::String describe() const;
    static juce::String describe (Reason);
    static juce::String nameOf (Reason); // as the saved state keeps it
    static Reason reasonNamed (const juce::String&);
};

// Where the state lives: two callbacks, so that a product keeps it beside its own settings (a plug-in's
// PropertiesFile, the registry, a file of its own), or a file by inFile().
struct LicenceStorage
{
    std::function<void (const juce::String&)> save;
    std::function<juce::String()> load;

    static LicenceStorage inFile (const juce::File&);
};

class LicenceStatus : public juce::OnlineUnlockStatus
{
public:
    // code is the server's (unlocked, deactivated, trial, renewed, wrong-password, ...) or one of the
    // module's own: no-connection, unexpected-reply, not-due, applied, expired, wrong-machine, bad-key-file.
    struct Result
    {
        bool succeeded = false;
        juce::String code, message;
        LicenceState state;
    };

    using Callback = std::function<void (const Result&)>;

    // server is the base URL that /unlock, /deactivate, /renew and /trial are under; publicKey is
    // the product's public key as "e,n" in hex. The constructor reads the saved state (see reload); a
    // subclass that gives getLocalMachineIDs() of its own calls reload() again in its constructor.
    LicenceStatus (const juce::URL& server, const juce::String& productID, const juce::String& publicKey,
                   LicenceStorage storage);
    ~LicenceStatus() override;

    // Each posts from a background thread and calls back on the message thread, then onStateChange
    // if the state changed. The password goes to the server and is kept nowhere.
    void activate (const juce::String& email, const juce::String& password, Callback done = {});
    void deactivate (const juce::String& email, const juce::String& password, Callback done = {});
    void startTrial (Callback done = {});

    // Asks for a fresh key file when less than half of the key file's span is left, or when it has
    // expired; answers "not-due" otherwise, and for a key file that never expires.
    void renewIfDue (Callback done = {});

    // What the user gives the vendor for an offline key file.
    juce::String getOfflineMachineID();

    // A key file the user brought (offline activation); kept only when it unlocks this machine now.
    Result applyKeyFile (const juce::String& keyFileText);

    LicenceState getLicenceState() const
    {
        return state;
    }

    // Reads the saved state again and re-applies its key file, as at construction.
    void reload();

    // Whether a request is under way.
    bool isBusy() const;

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
        int status = 0; // 0: no answer
        juce::String code, message, key, token, text;
        bool isXml = false;
    };

private:
    struct KeyFacts;
    KeyFacts readKeyFile (const juce::String&);
    LicenceState evaluate (const juce::String& keyText, LicenceState::Reason refused);
    void install (const juce::String& keyText, LicenceState::Reason refused);
    void forget();
    void persist();
    void setState (const LicenceState&);
    juce::StringPairArray machineFields();
    // On a background thread: it touches nothing of the object, which may be gone when it returns.
    static Reply post (const juce::URL& server, const juce::String& path, const juce::StringPairArray& fields);
    void request (const juce::String& path, juce::StringPairArray fields, std::function<Result (const Reply&)> handle,
                  Callback done);
    Result failure (const Reply&);
    Result takeKey (const Reply&, const juce::String& code, bool takesToken);

    juce::URL server;
    juce::String productID;
    juce::RSAKey publicKey;
    LicenceStorage storage;

    juce::String keyText, token, stockState;
    LicenceState::Reason refused = LicenceState::Reason::none; // the last renewal's refusal
    LicenceState state;
    juce::ThreadPool pool { 1 };

    JUCE_DECLARE_WEAK_REFERENCEABLE (LicenceStatus)
    JUCE_DECLARE_NON_COPYABLE (LicenceStatus)
};
} // namespace rsahex
