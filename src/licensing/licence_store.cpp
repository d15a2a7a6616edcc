// The statements, with bound parameters only; the two databases differ only in how a table numbers
// its rows and how the first server to start takes the schema.
#include "licence_store.h"

namespace rsahex
{
namespace
{
const int schemaVersion = 1;

long long number (const std::optional<std::string>& text)
{
    return text ? std::stoll (*text) : 0;
}

std::string textOf (const std::optional<std::string>& text)
{
    return text.value_or (std::string());
}

const char* const licenceColumns =
    "SELECT l.id, l.product, l.email, l.user_name, l.machines, l.expires, l.password_hash, l.revoked, "
    "(SELECT COUNT(*) FROM machines m WHERE m.licence = l.id) FROM licences l ";

LicenceRecord licenceOf (const Row& row)
{
    LicenceRecord licence;
    licence.id = number (row[0]);
    licence.product = textOf (row[1]);
    licence.email = textOf (row[2]);
    licence.user = textOf (row[3]);
    licence.machines = number (row[4]);
    licence.expires = textOf (row[5]);
    licence.passwordHash = textOf (row[6]);
    licence.revoked = row[7].has_value();
    licence.used = number (row[8]);
    return licence;
}
} // namespace

std::string emailKey (const std::string& email)
{
    auto key = email;

    for (auto& c : key)
        if (c >= 'A' && c <= 'Z')
            c = (char) (c - 'A' + 'a');

    return key;
}

void LicenceStore::migrate()
{
    auto serial = db.isPostgres() ? "BIGSERIAL PRIMARY KEY" : "INTEGER PRIMARY KEY";
    Transaction transaction (db);

    // Servers that start together on one PostgreSQL database take turns at creating it.
    if (db.isPostgres())
        db.query ("SELECT pg_advisory_xact_lock (7294361)");

    db.query ("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)");
    auto rows = db.query ("SELECT MAX(version) FROM schema_version");
    auto version = rows.empty() ? 0 : number (rows[0][0]);

    if (version > schemaVersion)
        throw DatabaseError ("the database was made by a newer rsahex-unlockd (schema version " +
                             std::to_string (version) + ")");

    if (version < 1)
    {
        db.query ("CREATE TABLE products (id TEXT PRIMARY KEY, key_path TEXT NOT NULL, created BIGINT NOT NULL)");
        db.query (std::string ("CREATE TABLE licences (id ") + serial +
                  ", product TEXT NOT NULL REFERENCES products (id), email TEXT NOT NULL,"
                  " email_key TEXT NOT NULL, user_name TEXT NOT NULL, machines BIGINT NOT NULL, expires TEXT,"
                  " password_hash TEXT NOT NULL, revoked BIGINT, created BIGINT NOT NULL, last_used BIGINT,"
                  " UNIQUE (product, email_key))");
        db.query ("CREATE TABLE machines (licence BIGINT NOT NULL REFERENCES licences (id), machine TEXT NOT NULL,"
                  " os TEXT NOT NULL, first_seen BIGINT NOT NULL, last_seen BIGINT NOT NULL,"
                  " PRIMARY KEY (licence, machine))");
        db.query ("CREATE TABLE failures (email_key TEXT NOT NULL, client TEXT NOT NULL, at BIGINT NOT NULL)");
        db.query ("CREATE INDEX failures_by_email ON failures (email_key, at)");
        db.query ("CREATE INDEX failures_by_client ON failures (client, at)");
        db.query ("CREATE INDEX failures_by_time ON failures (at)");
        db.query ("INSERT INTO schema_version (version) VALUES ($1)", { (long long) schemaVersion });
    }

    transaction.commit();
}

bool LicenceStore::addProduct (const Product& product, long long now)
{
    Transaction transaction (db);

    if (! db.query ("SELECT 1 FROM products WHERE id = $1", { product.id }).empty())
        return false;

    db.query ("INSERT INTO products (id, key_path, created) VALUES ($1, $2, $3)", { product.id, product.keyPath, now });
    transaction.commit();
    return true;
}

std::vector<Product> LicenceStore::products()
{
    std::vector<Product> result;

    for (auto& row : db.query ("SELECT id, key_path FROM products ORDER BY id"))
        result.push_back ({ textOf (row[0]), textOf (row[1]) });

    return result;
}

std::optional<Product> LicenceStore::product (const std::string& id)
{
    auto rows = db.query ("SELECT id, key_path FROM products WHERE id = $1", { id });

    if (rows.empty())
        return std::nullopt;

    return Product { textOf (rows[0][0]), textOf (rows[0][1]) };
}

bool LicenceStore::addLicence (const LicenceRecord& licence, long long now)
{
    Transaction transaction (db);

    if (! db.query ("SELECT 1 FROM licences WHERE product = $1 AND email_key = $2",
                    { licence.product, emailKey (licence.email) })
              .empty())
        return false;

    db.query ("INSERT INTO licences (product, email, email_key, user_name, machines, expires, password_hash, created)"
              " VALUES ($1, $2, $3, $4, $5, $6, $7, $8)",
              { licence.product, licence.email, emailKey (licence.email), licence.user, licence.machines,
                licence.expires.empty() ? Value() : Value (licence.expires), licence.passwordHash, now });
    transaction.commit();
    return true;
}

std::optional<LicenceRecord> LicenceStore::licence (const std::string& product, const std::string& email)
{
    auto rows = db.query (std::string (licenceColumns) + "WHERE l.product = $1 AND l.email_key = $2",
                          { product, emailKey (email) });

    if (rows.empty())
        return std::nullopt;

    return licenceOf (rows[0]);
}

std::vector<LicenceRecord> LicenceStore::licences (const std::string& product)
{
    std::vector<LicenceRecord> result;
    auto rows = product.empty() ? db.query (std::string (licenceColumns) + "ORDER BY l.product, l.email_key")
                                : db.query (std::string (licenceColumns) + "WHERE l.product = $1 ORDER BY l.email_key",
                                            { product });

    for (auto& row : rows)
        result.push_back (licenceOf (row));

    return result;
}

bool LicenceStore::revoke (const std::string& product, const std::string& email, long long now)
{
    Transaction transaction (db);
    auto rows = db.query ("UPDATE licences SET revoked = $3 WHERE product = $1 AND email_key = $2 AND revoked IS NULL"
                          " RETURNING id",
                          { product, emailKey (email), now });
    transaction.commit();
    return ! rows.empty();
}

bool LicenceStore::setPassword (const std::string& product, const std::string& email, const std::string& hash)
{
    Transaction transaction (db);
    auto rows = db.query ("UPDATE licences SET password_hash = $3 WHERE product = $1 AND email_key = $2 RETURNING id",
                          { product, emailKey (email), hash });
    transaction.commit();
    return ! rows.empty();
}

std::vector<MachineRecord> LicenceStore::machines (long long licenceId)
{
    std::vector<MachineRecord> result;

    for (auto& row : db.query ("SELECT machine, os, first_seen, last_seen FROM machines WHERE licence = $1"
                               " ORDER BY first_seen, machine",
                               { licenceId }))
        result.push_back ({ textOf (row[0]), textOf (row[1]), number (row[2]), number (row[3]) });

    return result;
}

bool LicenceStore::freeMachine (long long licenceId, const std::string& machine)
{
    Transaction transaction (db);
    auto rows =
        db.query ("DELETE FROM machines WHERE licence = $1 AND machine = $2 RETURNING machine", { licenceId, machine });
    transaction.commit();
    return ! rows.empty();
}

Activation LicenceStore::activate (const LicenceRecord& licence, const std::string& machine, const std::string& os,
                                   long long now)
{
    Transaction transaction (db);

    // Writing the licence's row first locks it: a parallel activation of the same licence waits here
    // until this one has committed, and then counts what it recorded.
    db.query ("UPDATE licences SET last_used = $2 WHERE id = $1", { licence.id, now });

    if (! db.query ("UPDATE machines SET last_seen = $3 WHERE licence = $1 AND machine = $2 RETURNING machine",
                    { licence.id, machine, now })
              .empty())
    {
        transaction.commit();
        return Activation::known;
    }

    auto rows = db.query ("SELECT COUNT(*) FROM machines WHERE licence = $1", { licence.id });
    auto limit = db.query ("SELECT machines FROM licences WHERE id = $1", { licence.id });

    if (limit.empty() || number (rows[0][0]) >= number (limit[0][0]))
        return Activation::full;

    db.query ("INSERT INTO machines (licence, machine, os, first_seen, last_seen) VALUES ($1, $2, $3, $4, $4)",
              { licence.id, machine, os, now });
    transaction.commit();
    return Activation::recorded;
}

std::optional<long long> LicenceStore::lockedUntil (Counted counted, const std::string& value, long long limit,
                                                    long long window, long long now)
{
    auto column = std::string (counted == Counted::byEmail ? "email_key" : "client");

    // The limit-th most recent failure in the window: while it is there, the limit is reached.
    auto sql = "SELECT at FROM failures WHERE " + column + " = $1 AND at > $2 ORDER BY at DESC LIMIT 1 OFFSET " +
               std::to_string (limit - 1);
    auto rows = db.query (sql, { counted == Counted::byEmail ? emailKey (value) : value, now - window });

    if (rows.empty())
        return std::nullopt;

    return number (rows[0][0]) + window;
}

void LicenceStore::recordFailure (const std::string& email, const std::string& client, long long now, long long window)
{
    Transaction transaction (db);
    db.query ("DELETE FROM failures WHERE at <= $1", { now - window });
    db.query ("INSERT INTO failures (email_key, client, at) VALUES ($1, $2, $3)", { emailKey (email), client, now });
    transaction.commit();
}

void LicenceStore::clearFailures (const std::string& email)
{
    db.query ("DELETE FROM failures WHERE email_key = $1", { emailKey (email) });
}
} // namespace rsahex
