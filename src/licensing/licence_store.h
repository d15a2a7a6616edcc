// Products, licences, the machines each licence unlocks, and recent attempts at passwords: every statement
// the server and its commands run, the same on SQLite and PostgreSQL.
#pragma once

#include "database.h"
#include "schema.h"

#include <juce_core/juce_core.h>

#include <optional>
#include <string>
#include <vector>

namespace rsahex
{
struct Product
{
    std::string id, keyPath;
};

struct LicenceRecord
{
    long long id = 0;
    std::string product, email, user;
    long long machines = 0;
    std::string expires; // YYYY-MM-DD, or empty for a licence that does not expire
    std::string passwordHash;
    bool revoked = false;
    long long used = 0; // machines recorded
};

struct MachineRecord
{
    std::string machine, os;
    long long firstSeen = 0, lastSeen = 0;
};

// What an activation found, judged with the licence locked.
enum class Activation
{
    recorded, // a new machine, now counted
    known,    // recorded before
    full,     // new, and the licence has no machine left
    revoked,
    expired,
    badExpiry, // the stored expiry date cannot be read
    gone       // the licence was deleted since its password was checked
};

struct ActivationResult
{
    Activation activation;
    LicenceRecord licence; // as the transaction read it
    juce::Time expiry;     // when the licence expires; zero for never
};

// One attempt at a password, counted before the password is checked.
struct Attempt
{
    enum class Verdict
    {
        counted,
        lockedByEmail, // failures reached the limit
        lockedByClient,
        busyEmail, // as many attempts as the limit are being checked now
        busyClient,
        lockedByMachine,
        busyMachine
    };

    Verdict verdict = Verdict::counted;
    long long id = 0;          // when counted
    long long lockedUntil = 0; // when locked: the time the limit lets go
};

// An address and a client address have limits of their own; so has each machine that a licence records,
// whose requests the others' failures never lock out.
struct GuessLimits
{
    long long perEmail, perClient, window, perMachine;
};

// Addresses are matched without regard to ASCII case, as people type them.
std::string emailKey (const std::string& email);

// One row of the audit trail: who changed what of which licence, and its state before and after, as
// JSON objects (empty when there was none). Never a password or a hash.
struct Event
{
    long long id = 0, at = 0, licence = 0;
    std::string actor, action, product, email, before, after;
};

// A licence's fields that a vendor may change; each one given is set. An empty expiry is "never".
struct LicenceChange
{
    std::optional<long long> machines;
    std::optional<std::string> expires, user;
};

// A token of the vendor's API, as kept: its name and whether it may only read, never the token itself.
struct Token
{
    std::string name;
    bool readOnly = false, revoked = false;
    long long created = 0;
};

// The licences an API listing asks for; empty strings and zero match all.
struct LicenceFilter
{
    std::string product, email, state; // state: active, revoked or expired
    std::string today;                 // YYYY-MM-DD: a licence expires at 00:00 UTC of its day
};

// An answer kept for an Idempotency-Key, with the hash of the request it answered.
struct KeptAnswer
{
    std::string requestHash, body;
    int status = 0;
};

// What a purchase in a shop grants: machines of a product, for ever or for a number of days. A shop's
// own name for it (a Stripe payment link, a Lemon Squeezy variant) finds it too.
struct Offer
{
    std::string name, product;
    long long machines = 0, days = 0; // no days: a licence that does not expire
    std::string stripePaymentLink, lemonSqueezyVariant;
};

// A purchase or a refund, as a shop's webhook told it.
struct StoreEvent
{
    enum class Kind
    {
        purchase,
        refund
    };

    Kind kind = Kind::purchase;
    std::string store, id; // the shop, and its event's own id: each is acted on once
    std::string lemonSqueezyVariant, stripePaymentLink, offer; // the first given names the offer
    std::string email, user, order;                            // the order that a refund names again
};

enum class StoreOutcome
{
    licenceMade,
    machinesAdded, // to the licence of the product the customer had
    revoked,       // the refunded order made the licence
    machinesTakenBack,
    replayed,     // the event was acted on before: nothing changes
    unknownOffer, // nothing changes and the event is not kept, so that the shop's retry may succeed
    noPurchase,   // a refund of an order whose licence the vendor has deleted since
    refundKept,   // a refund before its purchase, kept for it: that purchase then grants nothing
    refundedBefore
};

struct StoreResult
{
    StoreOutcome outcome;
    LicenceRecord licence;
};

// A customer signed in on the pages: the licences whose password they gave, and the form token of
// the session.
struct CustomerSession
{
    std::string emailKey, csrf;
    std::vector<long long> licences;
};

// A mail waiting to be sent, claimed by the server that sends it.
struct QueuedMail
{
    long long id = 0, licence = 0, tries = 0;
    std::string kind, to; // kind: "set-password"
};

// What a customer's own freeing of a machine found.
enum class CustomerFree
{
    freed,
    noMachine,   // the licence records no such machine
    limitReached // the customer freed as many of the licence's machines as they may within the time
};

enum class Changed
{
    done,
    noLicence,
    belowRecorded // fewer machines than the licence records: free some first
};

class LicenceStore
{
public:
    // Changes are put down in the audit trail as the actor's: "command:USER", "client:ADDRESS".
    explicit LicenceStore (Database& database, std::string actorName = "library")
        : db (database), actor (std::move (actorName))
    {
    }

    // Creates the tables, or brings an older database up to date; throws SchemaMismatch for a newer one.
    void migrate();

    bool addProduct (const Product& product, long long now);
    std::vector<Product> products();
    std::optional<Product> product (const std::string& id);

    bool addLicence (const LicenceRecord& licence, long long now);
    std::optional<LicenceRecord> licence (const std::string& product, const std::string& email);
    std::vector<LicenceRecord> licences (const std::string& product);
    bool revoke (const std::string& product, const std::string& email, long long now);
    bool setPassword (const std::string& product, const std::string& email, const std::string& hash, long long now);

    std::vector<MachineRecord> machines (long long licenceId);
    bool freeMachine (long long licenceId, const std::string& machine, long long now);

    // The rest of a licence's life, each change one transaction with its event.
    Changed updateLicence (long long licenceId, const LicenceChange& change, long long now);
    bool restore (const std::string& product, const std::string& email, long long now);
    bool deleteLicence (long long licenceId, long long now);
    bool updateProduct (const Product& product, long long now);

    // All of them or none: the index of the first that could not be added (its product unknown, or a
    // licence of it for that address already there), or -1 once all were.
    long long importLicences (const std::vector<LicenceRecord>& licences, long long now);

    std::optional<LicenceRecord> licenceById (long long id);

    // A page of licences in the order they were made, from the one after afterId: stable while more
    // are added.
    std::vector<LicenceRecord> licencePage (const LicenceFilter& filter, long long afterId, long long limit);

    // Tokens are kept as the SHA-256 of their text, which has 256 random bits.
    bool addToken (const std::string& name, const std::string& hash, bool readOnly, long long now);
    std::vector<Token> tokens();
    bool revokeToken (const std::string& name, long long now);
    std::optional<Token> tokenWithHash (const std::string& hash);

    // A creation with an Idempotency-Key first claims the key: nothing when this request now holds
    // it, else what the key holds (status 0 while its first request is still being answered). The
    // answer is then kept for repeats, or the claim given up when the server failed.
    std::optional<KeptAnswer> claimKey (const std::string& token, const std::string& key,
                                        const std::string& requestHash, long long now);
    void keepAnswer (const std::string& token, const std::string& key, int status, const std::string& body);
    void releaseKey (const std::string& token, const std::string& key);

    // The audit trail in order, from the event after afterId, at most limit of them; for an address
    // (without regard to case) and from a time, when given.
    std::vector<Event> events (const std::string& email, long long since, long long afterId, long long limit);

    // Offers, and the secrets that shops sign their webhooks with.
    bool addOffer (const Offer& offer, long long now); // false when a name, link or variant is taken
    std::vector<Offer> offers();
    void setStoreSecret (const std::string& store, const std::string& secret, long long now);
    std::optional<std::string> storeSecret (const std::string& store);

    // A shop's event, in one transaction with the keeping of its id.
    StoreResult act (const StoreEvent& event, long long now);

    // Mail is queued in the transaction of what it tells, so that none is lost, and sent as it can be:
    // a mail claimed is not claimed again for 5 minutes, and one that failed waits longer each time.
    // After mailTries failed tries, or at once for an address that no mail may be sent to, it has
    // failed: it stays unsent, with its tries at mailTries and its last problem, and is not tried again.
    static constexpr long long mailTries = 20;
    void queueMail (const std::string& kind, long long licenceId, const std::string& to, long long now);
    std::vector<QueuedMail> claimDueMail (long long now, long long limit);
    void mailSent (long long id, long long now);
    bool mailFailed (const QueuedMail& mail, long long now, const std::string& problem); // true: given up
    void mailRefused (long long id, const std::string& problem);
    long long unsentMail(); // still to be tried
    long long failedMail();
    // The oldest unsent mail's time of making, or nothing when none waits.
    std::optional<long long> oldestUnsentMail();

    // Deletes what is older than the time given: sessions, links used or expired, mail sent, kept API
    // answers and the shops' event IDs; the audit trail only with a time of its own. The rows deleted.
    long long prune (long long before, std::optional<long long> auditBefore = {});
    // A mail with a link to set a new password for each licence of the address, at most one a licence
    // in 10 minutes, in one transaction.
    void queueResetMail (const std::string& email, long long now);

    // The customer's sessions, kept as the SHA-256 of their cookie's token: a session ends after 30
    // minutes unused, or 12 hours after it began.
    void addSession (const std::string& hash, const CustomerSession& session, long long now);
    std::optional<CustomerSession> session (const std::string& hash, long long now);
    void dropSession (const std::string& hash);
    // Every session of the address, ended: after a new password, a revocation or a deletion, and when
    // the vendor asks. The number ended.
    long long endSessions (const std::string& email);
    std::vector<LicenceRecord> licencesOf (const std::string& email); // of every product
    long long freesByCustomer (long long licenceId, long long since);
    // Frees the machine unless the customer freed the limit since the time given: counted and freed
    // in one transaction with the licence locked, so that frees sent at once, to any of the servers
    // of the database, never pass the limit.
    CustomerFree freeByCustomer (long long licenceId, const std::string& machine, long long since, long long limit,
                                 long long now);
    // Whether a mail of the kind for the licence is waiting, or was sent since the time given.
    bool mailedSince (long long licenceId, const std::string& kind, long long since);

    // Links that work once, kept as the SHA-256 of their token: the licence, while the link is good.
    void addLink (const std::string& hash, long long licenceId, const std::string& purpose, long long expires);
    std::optional<long long> linkLicence (const std::string& hash, const std::string& purpose, long long now);

    // Sets the password that the link is for and uses the link up, in one transaction; false when
    // the link is used, expired or unknown.
    bool setPasswordByLink (const std::string& hash, const std::string& passwordHash, long long now);

    // In one transaction, with the licence locked, so that parallel requests never pass its count: the
    // revocation, the expiry and the machines as they are when the machine is recorded. Its password
    // was right, so its count of attempts is cleared in the same transaction: the address's, or, for
    // a machine the licence recorded before, that machine's alone, so that the customer's success
    // never gives back the guesses of someone elsewhere.
    ActivationResult activate (long long licenceId, const std::string& machine, const std::string& os, long long now,
                               bool recordedBefore = false);

    // Whether the licence records the machine (in capitals, as it is kept).
    bool records (long long licenceId, const std::string& machine);

    // Counts the attempt, unless its limit was already reached within the window, in one transaction
    // that parallel attempts of the same limit wait for, so that no more than the limit are ever let
    // through to a password check. With a machine that the licence records, the machine's own limit is
    // the only one: the attempt still counts towards the address's and the client's, for the
    // requests from elsewhere.
    Attempt countAttempt (const std::string& email, const std::string& client, const GuessLimits& limits, long long now,
                          const std::optional<std::pair<long long, std::string>>& recorded = {});

    // A wrong password, put down in the audit trail when it was for a licence, with the lock it
    // starts when it reaches one of the limits; an attempt that the server could not judge is not the
    // customer's guess.
    void attemptFailed (long long id, const LicenceRecord* licence = nullptr, long long now = 0,
                        const GuessLimits* limits = nullptr);
    void forgetAttempt (long long id);

private:
    void passwordChanged (const LicenceRecord& licence, long long now);
    bool dropMachine (long long licenceId, const std::string& machine, long long now);
    void lockAttempts (const std::string& emailKey, const std::string& client, const Value& machineKey);
    void record (const std::string& action, const LicenceRecord& licence, const std::string& before,
                 const std::string& after, long long now);
    StoreResult refundOrder (const StoreEvent& event, long long now);
    StoreResult purchase (const StoreEvent& event, long long now);

    Database& db;
    std::string actor;
};

// A licence's state as the audit trail shows it: machines, expiry, user, state, whether it has a
// password.
std::string stateOf (const LicenceRecord& licence);
} // namespace rsahex
