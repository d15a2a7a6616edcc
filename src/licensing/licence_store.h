// Products, licences, the machines each licence unlocks, and recent failed passwords: every statement
// the server and its commands run, the same on SQLite and PostgreSQL.
#pragma once

#include "database.h"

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

enum class Activation
{
    recorded, // a new machine, now counted
    known,    // recorded before
    full      // new, and the licence has no machine left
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

    // In one transaction, with the licence locked, so that parallel requests never pass its count.
    Activation activate (const LicenceRecord& licence, const std::string& machine, const std::string& os,
                         long long now);

    // When failures at or past the limit were seen within the window, the time they let go.
    enum class Counted
    {
        byEmail,
        byClient
    };

    std::optional<long long> lockedUntil (Counted counted, const std::string& value, long long limit, long long window,
                                          long long now);
    void recordFailure (const std::string& email, const std::string& client, long long now, long long window);
    void clearFailures (const std::string& email);

private:
    Database& db;
};
} // namespace rsahex
