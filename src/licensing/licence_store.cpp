// The statements, with bound parameters only; the two databases differ only in how a table numbers
// its rows and how the first server to start takes the schema.
#include "licence_store.h"

#include "key_loading.h"
#include "licence_state.h"
#include "store_rows.h"

#include <nlohmann/json.hpp>

namespace rsahex
{
namespace
{
const int schemaVersion = 9;

// An attempt still unjudged after this long was left by a server that stopped while checking it.
const long long abandonedAfter = 60;

std::string machineKeyOf (long long licenceId, const std::string& machine)
{
    return std::to_string (licenceId) + " " + machine;
}

// Revoked, expired, or not known to be valid: anything but recorded stops the activation.
Activation judge (const LicenceRecord& licence, long long now, juce::Time& expiry)
{
    if (licence.revoked)
        return Activation::revoked;

    // A date that cannot be read is no proof that the licence is still valid.
    if (! licence.expires.empty() && ! readDay (licence.expires, expiry))
        return Activation::badExpiry;

    if (hasExpired (licence.expires, now))
        return Activation::expired;

    return Activation::recorded;
}

// SQLite can only rebuild a table that others refer to with its foreign keys unchecked, which a
// transaction cannot switch: off around the schema's steps, and on again after them.
struct ForeignKeysOff
{
    explicit ForeignKeysOff (Database& database) : db (database)
    {
        if (! db.isPostgres())
            db.query ("PRAGMA foreign_keys = OFF");
    }

    ~ForeignKeysOff()
    {
        try
        {
            if (! db.isPostgres())
                db.query ("PRAGMA foreign_keys = ON");
        }
        catch (const DatabaseError&)
        {
        }
    }

    Database& db;
};

// SQLite gave a deleted licence's number to the next one made, and with it the links, sessions,
// orders and mail that still named it: the table is made again with AUTOINCREMENT, every row and
// number kept, and counts on from the largest number anything ever named, so that no number that
// was deleted before is given again. PostgreSQL's sequences never give a number twice.
void numberLicencesOnce (Database& db)
{
    auto highest =
        number (db.query ("SELECT MAX(id) FROM (SELECT MAX(id) AS id FROM licences UNION ALL SELECT"
                          " MAX(licence) FROM events UNION ALL SELECT MAX(licence) FROM orders UNION ALL"
                          " SELECT MAX(licence) FROM mail UNION ALL SELECT MAX(licence) FROM links) AS seen")[0][0]);
    auto made = textOf (db.query ("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'licences'")[0][0]);
    auto key = std::string ("(id INTEGER PRIMARY KEY,");
    auto columns = made.find (key);

    if (made.find ("AUTOINCREMENT") == std::string::npos)
    {
        if (columns == std::string::npos)
            throw DatabaseError ("the licences table is not as rsahex-unlockd made it");

        std::vector<std::string> indexes;

        for (auto& row : db.query ("SELECT sql FROM sqlite_master WHERE type = 'index' AND tbl_name = 'licences' AND"
                                   " sql IS NOT NULL"))
            indexes.push_back (textOf (row[0]));

        db.query ("CREATE TABLE licences_numbered (id INTEGER PRIMARY KEY AUTOINCREMENT," +
                  made.substr (columns + key.size()));
        db.query ("INSERT INTO licences_numbered SELECT * FROM licences");
        db.query ("DROP TABLE licences");
        db.query ("ALTER TABLE licences_numbered RENAME TO licences");

        for (auto& index : indexes)
            db.query (index);
    }

    db.query ("DELETE FROM sqlite_sequence WHERE name = 'licences'");
    db.query ("INSERT INTO sqlite_sequence (name, seq) VALUES ('licences', $1)", { highest });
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

namespace
{
bool hasTable (Database& db, const std::string& table)
{
    return ! db.query (db.isPostgres() ? "SELECT 1 FROM information_schema.tables WHERE table_schema ="
                                         " current_schema() AND table_name = $1"
                                       : "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = $1",
                       { table })
                 .empty();
}

bool hasColumn (Database& db, const std::string& table, const std::string& column)
{
    return ! db.query (db.isPostgres() ? "SELECT 1 FROM information_schema.columns WHERE table_schema ="
                                         " current_schema() AND table_name = $1 AND column_name = $2"
                                       : "SELECT 1 FROM pragma_table_info ($1) WHERE name = $2",
                       { table, column })
                 .empty();
}

long long versionOf (Database& db)
{
    auto rows = db.query ("SELECT MAX(version) FROM schema_version");
    return rows.empty() || ! rows[0][0] ? 0 : number (rows[0][0]);
}

// What purchases in the shops grant, the shops' signing secrets, the events acted on, the orders
// for their refunds, the customers' mail, its links and the customers' sessions.
void createShopsAndMail (Database& db, const std::string& serial)
{
    db.query ("CREATE TABLE IF NOT EXISTS offers (name TEXT PRIMARY KEY, product TEXT NOT NULL REFERENCES products"
              " (id), machines BIGINT NOT NULL, days BIGINT, stripe_payment_link TEXT UNIQUE,"
              " lemonsqueezy_variant TEXT UNIQUE, created BIGINT NOT NULL)");
    db.query ("CREATE TABLE IF NOT EXISTS store_secrets (store TEXT PRIMARY KEY, secret TEXT NOT NULL,"
              " set_at BIGINT NOT NULL)");
    db.query ("CREATE TABLE IF NOT EXISTS store_events (store TEXT NOT NULL, event_id TEXT NOT NULL,"
              " at BIGINT NOT NULL, PRIMARY KEY (store, event_id))");
    db.query ("CREATE TABLE IF NOT EXISTS orders (store TEXT NOT NULL, order_id TEXT NOT NULL, licence BIGINT NOT"
              " NULL, machines BIGINT NOT NULL, made_licence BIGINT NOT NULL, refunded BIGINT, at BIGINT NOT NULL,"
              " PRIMARY KEY (store, order_id))");
    db.query ("CREATE TABLE IF NOT EXISTS mail (id " + serial +
              ", kind TEXT NOT NULL, licence BIGINT NOT NULL, to_address TEXT NOT NULL, created BIGINT NOT NULL,"
              " tries BIGINT NOT NULL, next_try BIGINT NOT NULL, sent BIGINT, problem TEXT)");
    db.query ("CREATE INDEX IF NOT EXISTS mail_due ON mail (sent, next_try)");
    db.query ("CREATE TABLE IF NOT EXISTS links (hash TEXT PRIMARY KEY, licence BIGINT NOT NULL, purpose TEXT NOT"
              " NULL, expires BIGINT NOT NULL, used BIGINT)");
    db.query ("CREATE TABLE IF NOT EXISTS sessions (hash TEXT PRIMARY KEY, email_key TEXT NOT NULL, licences TEXT"
              " NOT NULL, csrf TEXT NOT NULL, created BIGINT NOT NULL, seen BIGINT NOT NULL)");
}

SchemaMismatch mismatch (long long found)
{
    auto numbers = "version " + std::to_string (found) + ", this rsahex-unlockd's is " + std::to_string (schemaVersion);

    if (found > schemaVersion)
        return SchemaMismatch ("the database's schema is " + numbers +
                               ": a newer rsahex-unlockd has upgraded it. Stop this one and run the newer one"
                               " (see Upgrading in the README)");

    return SchemaMismatch ("the database's schema is " + numbers +
                           ": it is older, as a backup put back under a running server would be. Restart this"
                           " server to upgrade it (see Upgrading in the README)");
}
} // namespace

// Every change to the schema is a step of its own, with the next number, and schemaVersion is that
// number. A step once released is never changed: a database already stamped with its number would
// never see the change (step 6 was, and step 7 mends what that left). Each step creates only what is
// missing, so that it may run again over a database that has part of it.
void LicenceStore::migrate()
{
    std::string serial = db.isPostgres() ? "BIGSERIAL PRIMARY KEY" : "INTEGER PRIMARY KEY";
    ForeignKeysOff unchecked (db);
    Transaction transaction (db);

    // Servers that start together on one PostgreSQL database take turns at creating it.
    if (db.isPostgres())
        db.query ("SELECT pg_advisory_xact_lock (7294361)");

    db.query ("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)");
    auto version = versionOf (db);

    if (version > schemaVersion)
        throw mismatch (version);

    if (version < 1)
    {
        db.query ("CREATE TABLE IF NOT EXISTS products (id TEXT PRIMARY KEY, key_path TEXT NOT NULL,"
                  " created BIGINT NOT NULL)");
        db.query ("CREATE TABLE IF NOT EXISTS licences (id " + serial +
                  ", product TEXT NOT NULL REFERENCES products (id), email TEXT NOT NULL,"
                  " email_key TEXT NOT NULL, user_name TEXT NOT NULL, machines BIGINT NOT NULL, expires TEXT,"
                  " password_hash TEXT NOT NULL, revoked BIGINT, created BIGINT NOT NULL, last_used BIGINT,"
                  " UNIQUE (product, email_key))");
        db.query ("CREATE TABLE IF NOT EXISTS machines (licence BIGINT NOT NULL REFERENCES licences (id), machine"
                  " TEXT NOT NULL, os TEXT NOT NULL, first_seen BIGINT NOT NULL, last_seen BIGINT NOT NULL,"
                  " PRIMARY KEY (licence, machine))");

        db.query ("CREATE TABLE IF NOT EXISTS failures (email_key TEXT NOT NULL, client TEXT NOT NULL,"
                  " at BIGINT NOT NULL)");
        db.query ("CREATE INDEX IF NOT EXISTS failures_by_email ON failures (email_key, at)");
        db.query ("CREATE INDEX IF NOT EXISTS failures_by_client ON failures (client, at)");
        db.query ("CREATE INDEX IF NOT EXISTS failures_by_time ON failures (at)");
        db.query ("INSERT INTO schema_version (version) VALUES (1)");
    }

    // Every attempt is counted before its password is checked, as a failure once it is judged one
    // (failed is set), and taken back when the server could not judge it: attempts have numbers.
    if (version < 2)
    {
        db.query ("CREATE TABLE IF NOT EXISTS attempts (id " + serial +
                  ", email_key TEXT NOT NULL, client TEXT NOT NULL, at BIGINT NOT NULL, failed BIGINT)");

        if (hasTable (db, "failures"))
        {
            db.query ("INSERT INTO attempts (email_key, client, at, failed) SELECT email_key, client, at, 1"
                      " FROM failures");
            db.query ("DROP TABLE failures");
        }

        db.query ("CREATE INDEX IF NOT EXISTS attempts_by_email ON attempts (email_key, at)");
        db.query ("CREATE INDEX IF NOT EXISTS attempts_by_client ON attempts (client, at)");
        db.query ("CREATE INDEX IF NOT EXISTS attempts_by_time ON attempts (at)");
        db.query ("INSERT INTO schema_version (version) VALUES (2)");
    }

    // The attempts from a machine a licence records: "LICENCE MACHINE".
    if (version < 3)
    {
        if (! hasColumn (db, "attempts", "machine_key"))
            db.query ("ALTER TABLE attempts ADD COLUMN machine_key TEXT");

        db.query ("CREATE INDEX IF NOT EXISTS attempts_by_machine ON attempts (machine_key, at)");
        db.query ("INSERT INTO schema_version (version) VALUES (3)");
    }

    // The audit trail. A deleted licence's events keep its number, product and address.
    if (version < 4)
    {
        db.query ("CREATE TABLE IF NOT EXISTS events (id " + serial +
                  ", at BIGINT NOT NULL, actor TEXT NOT NULL, action TEXT NOT NULL, licence BIGINT, product TEXT"
                  " NOT NULL, email TEXT NOT NULL, email_key TEXT NOT NULL, before_state TEXT, after_state TEXT)");
        db.query ("CREATE INDEX IF NOT EXISTS events_by_email ON events (email_key, id)");
        db.query ("CREATE INDEX IF NOT EXISTS events_by_time ON events (at)");
        db.query ("INSERT INTO schema_version (version) VALUES (4)");
    }

    // The vendor's API: its tokens, the answers kept for idempotent creation, and listings by product.
    if (version < 5)
    {
        db.query ("CREATE TABLE IF NOT EXISTS tokens (id " + serial +
                  ", name TEXT NOT NULL UNIQUE, hash TEXT NOT NULL UNIQUE, read_only BIGINT NOT NULL,"
                  " created BIGINT NOT NULL, revoked BIGINT)");
        db.query ("CREATE TABLE IF NOT EXISTS kept_answers (token TEXT NOT NULL, idempotency_key TEXT NOT NULL,"
                  " request_hash TEXT NOT NULL, status BIGINT NOT NULL, body TEXT NOT NULL, created BIGINT NOT NULL,"
                  " PRIMARY KEY (token, idempotency_key))");
        db.query ("CREATE INDEX IF NOT EXISTS licences_by_email ON licences (email_key, id)");
        db.query ("INSERT INTO schema_version (version) VALUES (5)");
    }

    if (version < 6)
    {
        createShopsAndMail (db, serial);
        db.query ("INSERT INTO schema_version (version) VALUES (6)");
    }

    // Step 6 took the mail, its links and the customers' sessions after databases had been stamped 6
    // without them: such a database gets what it lacks.
    if (version < 7)
    {
        createShopsAndMail (db, serial);
        db.query ("INSERT INTO schema_version (version) VALUES (7)");
    }

    // A licence's number is never given again.
    if (version < 8)
    {
        if (! db.isPostgres())
            numberLicencesOnce (db);

        db.query ("INSERT INTO schema_version (version) VALUES (8)");
    }

    // Refunds that came before their purchases: a shop does not promise the order of its events.
    if (version < 9)
    {
        db.query ("CREATE TABLE IF NOT EXISTS waiting_refunds (store TEXT NOT NULL, order_id TEXT NOT NULL,"
                  " at BIGINT NOT NULL, PRIMARY KEY (store, order_id))");
        db.query ("INSERT INTO schema_version (version) VALUES (9)");
    }

    transaction.commit();
}

void checkSchema (Database& db)
{
    auto version = versionOf (db);

    if (version != schemaVersion)
        throw mismatch (version);
}

bool LicenceStore::addProduct (const Product& product, long long now)
{
    Transaction transaction (db);

    if (! db.query ("SELECT 1 FROM products WHERE id = $1", { product.id }).empty())
        return false;

    db.query ("INSERT INTO products (id, key_path, created) VALUES ($1, $2, $3)", { product.id, product.keyPath, now });
    LicenceRecord none;
    none.product = product.id;
    record ("product-add", none, {}, nlohmann::json { { "key", product.keyPath } }.dump(), now);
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
    auto added = this->licence (licence.product, licence.email);
    record ("licence-add", *added, {}, stateOf (*added), now);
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

    if (rows.empty())
        return false;

    auto after = *licence (product, email);
    auto before = after;
    before.revoked = false;
    endSessions (email);
    record ("licence-revoke", after, stateOf (before), stateOf (after), now);
    transaction.commit();
    return true;
}

bool LicenceStore::setPassword (const std::string& product, const std::string& email, const std::string& hash,
                                long long now)
{
    Transaction transaction (db);
    auto before = licence (product, email);

    if (! before)
        return false;

    db.query ("UPDATE licences SET password_hash = $2 WHERE id = $1", { before->id, hash });
    passwordChanged (*before, now);
    auto after = *before;
    after.passwordHash = hash;
    record ("licence-password", after, stateOf (*before), stateOf (after), now);
    transaction.commit();
    return true;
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

bool LicenceStore::freeMachine (long long licenceId, const std::string& machine, long long now)
{
    Transaction transaction (db);

    if (! dropMachine (licenceId, machine, now))
        return false;

    transaction.commit();
    return true;
}

// The machine's row and its event, in the caller's transaction.
bool LicenceStore::dropMachine (long long licenceId, const std::string& machine, long long now)
{
    auto rows =
        db.query ("DELETE FROM machines WHERE licence = $1 AND machine = $2 RETURNING os", { licenceId, machine });

    if (rows.empty())
        return false;

    record ("machine-free", *licenceById (licenceId),
            nlohmann::json { { "machine", machine }, { "os", textOf (rows[0][0]) } }.dump(), {}, now);
    return true;
}

ActivationResult LicenceStore::activate (long long licenceId, const std::string& machine, const std::string& os,
                                         long long now, bool recordedBefore)
{
    Transaction transaction (db);
    ActivationResult result { Activation::gone, {}, {} };

    // Writing the licence's row first locks it: a parallel activation, revocation or freeing of the
    // same licence waits here until this one has committed, and then sees what it recorded.
    auto rows = db.query ("UPDATE licences SET last_used = $2 WHERE id = $1"
                          " RETURNING id, product, email, user_name, machines, expires, password_hash, revoked, 0",
                          { licenceId, now });

    if (rows.empty())
        return result;

    // The password was right: its count is cleared, whatever the licence's state. A password changed
    // since the check does not undo it: the check was right when it was made.
    auto& licence = result.licence = licenceOf (rows[0]);

    if (recordedBefore)
        db.query ("DELETE FROM attempts WHERE machine_key = $1", { machineKeyOf (licenceId, machine) });
    else
        db.query ("DELETE FROM attempts WHERE email_key = $1", { emailKey (licence.email) });

    result.activation = judge (licence, now, result.expiry);

    if (result.activation == Activation::recorded &&
        ! db.query ("UPDATE machines SET last_seen = $3 WHERE licence = $1 AND machine = $2 RETURNING machine",
                    { licenceId, machine, now })
              .empty())
        result.activation = Activation::known;

    if (result.activation == Activation::recorded)
    {
        licence.used = number (db.query ("SELECT COUNT(*) FROM machines WHERE licence = $1", { licenceId })[0][0]);

        if (licence.used >= licence.machines)
            result.activation = Activation::full;
        else
        {
            db.query ("INSERT INTO machines (licence, machine, os, first_seen, last_seen) VALUES ($1, $2, $3, $4, $4)",
                      { licenceId, machine, os, now });
            record ("machine-add", licence, {}, nlohmann::json { { "machine", machine }, { "os", os } }.dump(), now);
        }

        licence.used += result.activation == Activation::recorded ? 1 : 0;
    }

    transaction.commit();
    return result;
}

// SQLite's write lock already puts every attempt in turn. On PostgreSQL, the attempts of one limit
// take turns: a machine's alone, or an address's and then a client's, never the other way, so that two
// never wait for each other. The two-number keys never meet the one-number key of the schema.
void LicenceStore::lockAttempts (const std::string& key, const std::string& client, const Value& machineKey)
{
    if (! std::holds_alternative<std::monostate> (machineKey))
    {
        db.query ("SELECT pg_advisory_xact_lock (72945, hashtext ($1))", { machineKey });
        return;
    }

    db.query ("SELECT pg_advisory_xact_lock (72943, hashtext ($1))", { key });
    db.query ("SELECT pg_advisory_xact_lock (72944, hashtext ($1))", { client });
}

bool LicenceStore::records (long long licenceId, const std::string& machine)
{
    return ! db.query ("SELECT 1 FROM machines WHERE licence = $1 AND machine = $2", { licenceId, machine }).empty();
}

Attempt LicenceStore::countAttempt (const std::string& email, const std::string& client, const GuessLimits& limits,
                                    long long now, const std::optional<std::pair<long long, std::string>>& recorded)
{
    auto key = emailKey (email);
    auto machineKey = recorded ? Value (machineKeyOf (recorded->first, recorded->second)) : Value();
    Transaction transaction (db);

    if (db.isPostgres())
        lockAttempts (key, client, machineKey);

    db.query ("DELETE FROM attempts WHERE at <= $1", { now - limits.window });

    // Attempts still being checked count towards the limit, so that no more than the limit are ever
    // checked at once. One left by a server that ended while checking it counts as a failure.
    auto limitReached = [&] (const char* column, const Value& value, long long limit, Attempt::Verdict locked,
                             Attempt::Verdict busy, Attempt& attempt)
    {
        auto where = std::string (" FROM attempts WHERE ") + column + " = $1 AND at > $2";
        auto failure = std::string (" AND (failed IS NOT NULL OR at <= $3)");
        auto counted = number (db.query ("SELECT COUNT(*)" + where, { value, now - limits.window })[0][0]);

        if (counted < limit)
            return false;

        // The limit-th most recent failure in the window: while it is there, the limit is reached.
        auto rows = db.query ("SELECT at" + where + failure + " ORDER BY at DESC LIMIT 1 OFFSET $4",
                              { value, now - limits.window, now - abandonedAfter, limit - 1 });
        attempt.verdict = rows.empty() ? busy : locked;
        attempt.lockedUntil = rows.empty() ? 0 : number (rows[0][0]) + limits.window;
        return true;
    };

    using Verdict = Attempt::Verdict;
    Attempt attempt;
    auto limited = recorded ? limitReached ("machine_key", machineKey, limits.perMachine, Verdict::lockedByMachine,
                                            Verdict::busyMachine, attempt)
                            : limitReached ("email_key", key, limits.perEmail, Verdict::lockedByEmail,
                                            Verdict::busyEmail, attempt) ||
                                  limitReached ("client", client, limits.perClient, Verdict::lockedByClient,
                                                Verdict::busyClient, attempt);

    if (! limited)
        attempt.id = number (
            db.query ("INSERT INTO attempts (email_key, client, at, machine_key) VALUES ($1, $2, $3, $4) RETURNING id",
                      { key, client, now, machineKey })[0][0]);

    transaction.commit();
    return attempt;
}

void LicenceStore::attemptFailed (long long id, const LicenceRecord* licence, long long now, const GuessLimits* limits)
{
    Transaction transaction (db);
    auto rows =
        db.query ("UPDATE attempts SET failed = 1 WHERE id = $1 RETURNING email_key, client, machine_key, at", { id });
    LicenceRecord none;
    auto& subject = licence != nullptr ? *licence : none;

    if (licence != nullptr)
        record ("wrong-password", *licence, {}, {}, now);

    // The failure that reaches a limit starts a lock: the audit trail says which, until when, and
    // the failure's client address and machine, which set it off.
    if (! rows.empty() && limits != nullptr)
    {
        auto& row = rows[0];

        // Failures of one limit are judged in turn, under the locks that count them, so that exactly
        // one of them finds the limit reached.
        if (db.isPostgres())
            lockAttempts (textOf (row[0]), textOf (row[1]), row[2] ? Value (*row[2]) : Value());

        none.email = textOf (row[0]);
        auto at = number (row[3]);
        long long oldest = 0;
        auto reaches = [&] (const char* column, const Value& value, long long limit)
        {
            auto counted = db.query (std::string ("SELECT COUNT(*), MIN(at) FROM attempts WHERE ") + column +
                                         " = $1 AND at > $2 AND failed IS NOT NULL",
                                     { value, at - limits->window })[0];
            oldest = number (counted[1]);
            return number (counted[0]) == limit;
        };
        auto lock = [&] (const std::string& action)
        {
            nlohmann::json after = { { "until", utcText (oldest + limits->window, isoTime) },
                                     { "client", textOf (row[1]) },
                                     { "machine", row[2] ? row[2]->substr (row[2]->find (' ') + 1) : "" } };
            record (action, subject, {}, after.dump(), now);
        };

        if (row[2] && reaches ("machine_key", *row[2], limits->perMachine))
            lock ("machine-locked");

        if (! row[2] && reaches ("email_key", textOf (row[0]), limits->perEmail))
            lock ("address-locked");

        if (! row[2] && reaches ("client", textOf (row[1]), limits->perClient))
            lock ("client-locked");
    }

    transaction.commit();
}

void LicenceStore::forgetAttempt (long long id)
{
    db.query ("DELETE FROM attempts WHERE id = $1", { id });
}
} // namespace rsahex
