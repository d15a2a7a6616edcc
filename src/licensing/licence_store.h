// Products, licences, the machines each licence unlocks, and recent attempts at passwords: every statement
// the server and its commands run, the same on SQLite and PostgreSQL.
#pragma once

#include "database.h"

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
        busyClient
    };

    Verdict verdict = Verdict::counted;
    long long id = 0;          // when counted
    long long lockedUntil = 0; // when locked: the time the limit lets go
};

struct GuessLimits
{
    long long perEmail, perClient, window;
};

// Addresses are matched without regard to ASCII case, as people type them.
std::string emailKey (const std::string& email);

class LicenceStore
{
public:
    explicit LicenceStore (Database& database) : db (database)
    {
    }

    // Creates the tables, or brings an older database up to date.
    void migrate();

    bool addProduct (const Product& product, long long now);
    std::vector<Product> products();
    std::optional<Product> product (const std::string& id);

    bool addLicence (const LicenceRecord& licence, long long now);
    std::optional<LicenceRecord> licence (const std::string& product, const std::string& email);
    std::vector<LicenceRecord> licences (const std::string& product);
    bool revoke (const std::string& product, const std::string& email, long long now);
    bool setPassword (const std::string& product, const std::string& email, const std::string& hash);

    std::vector<MachineRecord> machines (long long licenceId);
    bool freeMachine (long long licenceId, const std::string& machine);

    // In one transaction, with the licence locked, so that parallel requests never pass its count: the
    // revocation, the expiry and the machines as they are when the machine is recorded. Its password
    // was right, so the address's count of attempts is cleared in the same transaction.
    ActivationResult activate (long long licenceId, const std::string& machine, const std::string& os, long long now);

    // Counts the attempt, unless the address or the client already reached its limit within the
    // window, in one transaction that parallel attempts for the same address or client wait for, so
    // that no more than the limit are ever let through to a password check.
    Attempt countAttempt (const std::string& email, const std::string& client, const GuessLimits& limits,
                          long long now);

    // A wrong password; an attempt that the server could not judge is not the customer's guess.
    void attemptFailed (long long id);
    void forgetAttempt (long long id);

    // What a right password does to the address's count, apart from an activation.
    void clearAttempts (const std::string& email);

private:
    Database& db;
};
} // namespace rsahex
