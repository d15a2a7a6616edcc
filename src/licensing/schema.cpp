// The database's schema: the steps that make it or bring it up to date, and the check that it is this
// program's. The two databases differ only in how a table numbers its rows and how the first server
// to start takes the schema.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "licence_store.h"

#include "store_rows.h"

#include <iterator>

namespace rsahex
{
namespace
{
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
    if (db.isPostgres())
        return;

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

// A table's own numbers for its rows.
std::string serialKey (Database& db)
{
    return db.isPostgres() ? "BIGSERIAL PRIMARY KEY" : "INTEGER PRIMARY KEY";
}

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

// pg_trgm is trusted, so the database's owner may create it; where it is not installed, or may not
// be created, the step goes on without it, the savepoint keeping the transaction.
void indexNamesOnPostgres (Database& db)
{
    if (db.query ("SELECT 1 FROM pg_available_extensions WHERE name = 'pg_trgm'").empty())
        return;

    db.query ("SAVEPOINT name_trigrams");

    try
    {
        db.query ("CREATE EXTENSION IF NOT EXISTS pg_trgm");
        db.query ("CREATE INDEX IF NOT EXISTS licences_by_name_trigrams ON licences USING gin"
                  " (lower(user_name COLLATE \"C\") gin_trgm_ops)");
        db.query ("RELEASE SAVEPOINT name_trigrams");
    }
    catch (const DatabaseError&)
    {
        db.query ("ROLLBACK TO SAVEPOINT name_trigrams");
    }
}

void indexNamesOnSqlite (Database& db)
{
    db.query ("CREATE VIRTUAL TABLE IF NOT EXISTS licence_names USING fts5 (user_name, content = 'licences',"
              " content_rowid = 'id', tokenize = 'trigram')");
    db.query ("CREATE TRIGGER IF NOT EXISTS licence_names_added AFTER INSERT ON licences BEGIN"
              " INSERT INTO licence_names (rowid, user_name) VALUES (new.id, new.user_name); END");
    db.query ("CREATE TRIGGER IF NOT EXISTS licence_names_deleted AFTER DELETE ON licences BEGIN"
              " INSERT INTO licence_names (licence_names, rowid, user_name) VALUES ('delete', old.id, old.user_name);"
              " END");
    db.query ("CREATE TRIGGER IF NOT EXISTS licence_names_changed AFTER UPDATE OF user_name ON licences BEGIN"
              " INSERT INTO licence_names (licence_names, rowid, user_name) VALUES ('delete', old.id, old.user_name);"
              " INSERT INTO licence_names (rowid, user_name) VALUES (new.id, new.user_name); END");
    db.query ("INSERT INTO licence_names (licence_names) VALUES ('rebuild')");
}

long long versionOf (Database& db)
{
    auto rows = db.query ("SELECT MAX(version) FROM schema_version");
    return rows.empty() || ! rows[0][0] ? 0 : number (rows[0][0]);
}

// What purchases in the shops grant, the shops' signing secrets, the events acted on, the orders
// for their refunds, the customers' mail, its links and the customers' sessions. Step 6 took the
// mail, its links and the customers' sessions after databases had been stamped 6 without them: step
// 7 gives such a database what it lacks.
void createShopsAndMail (Database& db)
{
    auto serial = serialKey (db);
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

// The products, their licences, the machines each records, and the failed unlocks (which step 2
// counts as attempts).
void createLicences (Database& db)
{
    auto serial = serialKey (db);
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
}

// Every attempt is counted before its password is checked, as a failure once it is judged one
// (failed is set), and taken back when the server could not judge it: attempts have numbers.
void countAttempts (Database& db)
{
    auto serial = serialKey (db);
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
}

// The attempts from a machine a licence records: "LICENCE MACHINE".
void keyAttemptsByMachine (Database& db)
{
    if (! hasColumn (db, "attempts", "machine_key"))
        db.query ("ALTER TABLE attempts ADD COLUMN machine_key TEXT");

    db.query ("CREATE INDEX IF NOT EXISTS attempts_by_machine ON attempts (machine_key, at)");
}

// The audit trail. A deleted licence's events keep its number, product and address.
void keepAuditTrail (Database& db)
{
    auto serial = serialKey (db);
    db.query ("CREATE TABLE IF NOT EXISTS events (id " + serial +
              ", at BIGINT NOT NULL, actor TEXT NOT NULL, action TEXT NOT NULL, licence BIGINT, product TEXT"
              " NOT NULL, email TEXT NOT NULL, email_key TEXT NOT NULL, before_state TEXT, after_state TEXT)");
    db.query ("CREATE INDEX IF NOT EXISTS events_by_email ON events (email_key, id)");
    db.query ("CREATE INDEX IF NOT EXISTS events_by_time ON events (at)");
}

// The vendor's API: its tokens, the answers kept for idempotent creation, and listings by product.
void serveVendorApi (Database& db)
{
    auto serial = serialKey (db);
    db.query ("CREATE TABLE IF NOT EXISTS tokens (id " + serial +
              ", name TEXT NOT NULL UNIQUE, hash TEXT NOT NULL UNIQUE, read_only BIGINT NOT NULL,"
              " created BIGINT NOT NULL, revoked BIGINT)");
    db.query ("CREATE TABLE IF NOT EXISTS kept_answers (token TEXT NOT NULL, idempotency_key TEXT NOT NULL,"
              " request_hash TEXT NOT NULL, status BIGINT NOT NULL, body TEXT NOT NULL, created BIGINT NOT NULL,"
              " PRIMARY KEY (token, idempotency_key))");
    db.query ("CREATE INDEX IF NOT EXISTS licences_by_email ON licences (email_key, id)");
}

// Refunds that came before their purchases: a shop does not promise the order of its events.
void keepWaitingRefunds (Database& db)
{
    db.query ("CREATE TABLE IF NOT EXISTS waiting_refunds (store TEXT NOT NULL, order_id TEXT NOT NULL,"
              " at BIGINT NOT NULL, PRIMARY KEY (store, order_id))");
}

// An offer retired: sold no more, its past purchases refunded as ever.
void retireOffers (Database& db)
{
    if (! hasColumn (db, "offers", "retired"))
        db.query ("ALTER TABLE offers ADD COLUMN retired BIGINT");
}

// One account an address, with one password for all its licences once the customer or the vendor
// sets it. Until then each licence's own password keeps unlocking it, and a session of one lists
// the licences it was for; a session of the account lists none, and shows every licence of the
// address.
void keepAccounts (Database& db)
{
    db.query ("CREATE TABLE IF NOT EXISTS accounts (email_key TEXT PRIMARY KEY, password_hash TEXT NOT NULL,"
              " set_at BIGINT NOT NULL)");
}

// The names that pages and mail show: a product's own, and the vendor's, with its support contact
// and logo (the logo's bytes as base64, since not every database's TEXT holds every byte).
void nameProductsAndVendor (Database& db)
{
    if (! hasColumn (db, "products", "name"))
        db.query ("ALTER TABLE products ADD COLUMN name TEXT");

    db.query ("CREATE TABLE IF NOT EXISTS vendor (id INTEGER PRIMARY KEY CHECK (id = 1), name TEXT NOT NULL,"
              " support_email TEXT NOT NULL, support_url TEXT, logo TEXT, logo_type TEXT, changed BIGINT NOT NULL)");
}

// A mail of every kind: what it tells beyond its licence, and whether the vendor cancelled it; the
// vendor's reason for a revocation, kept on the licence.
void detailMailAndRevocations (Database& db)
{
    if (! hasColumn (db, "mail", "details"))
        db.query ("ALTER TABLE mail ADD COLUMN details TEXT");

    if (! hasColumn (db, "mail", "cancelled"))
        db.query ("ALTER TABLE mail ADD COLUMN cancelled BIGINT");

    if (! hasColumn (db, "licences", "revoke_reason"))
        db.query ("ALTER TABLE licences ADD COLUMN revoke_reason TEXT");
}

// What products ask of the server beyond the unlock: key files that expire, trials, and a token
// for each machine that renews its own key file, kept as its hash. A trial is kept under every
// machine ID its request gave, so that any of them asks again in vain.
void serveMachineRequests (Database& db)
{
    auto serial = serialKey (db);
    for (auto column : { "key_file_days", "trial_days" })
        if (! hasColumn (db, "products", column))
            db.query (std::string ("ALTER TABLE products ADD COLUMN ") + column + " BIGINT");

    if (! hasColumn (db, "machines", "token_hash"))
        db.query ("ALTER TABLE machines ADD COLUMN token_hash TEXT");

    db.query ("CREATE INDEX IF NOT EXISTS machines_by_token ON machines (token_hash)");
    db.query ("CREATE TABLE IF NOT EXISTS trials (id " + serial +
              ", product TEXT NOT NULL, machine TEXT NOT NULL, machines TEXT NOT NULL, client TEXT NOT NULL,"
              " at BIGINT NOT NULL, expires BIGINT NOT NULL)");
    db.query ("CREATE TABLE IF NOT EXISTS trial_machines (product TEXT NOT NULL, machine TEXT NOT NULL,"
              " trial BIGINT NOT NULL, PRIMARY KEY (product, machine))");
}

// The vendor's own people and their sign-in: a password, then a TOTP secret (its last step used, so
// that no code serves twice) and recovery codes kept as hashes, and sessions apart from the
// customers'.
void signInVendorUsers (Database& db)
{
    db.query ("CREATE TABLE IF NOT EXISTS vendor_users (email_key TEXT PRIMARY KEY, email TEXT NOT NULL,"
              " role TEXT NOT NULL, password_hash TEXT NOT NULL, totp_secret TEXT, totp_since BIGINT,"
              " totp_step BIGINT, created BIGINT NOT NULL)");
    db.query ("CREATE TABLE IF NOT EXISTS vendor_recovery_codes (email_key TEXT NOT NULL, hash TEXT NOT NULL,"
              " used BIGINT, PRIMARY KEY (email_key, hash))");
    db.query ("CREATE TABLE IF NOT EXISTS vendor_sessions (hash TEXT PRIMARY KEY, email_key TEXT NOT NULL,"
              " csrf TEXT NOT NULL, signed_in BIGINT NOT NULL, created BIGINT NOT NULL, seen BIGINT NOT NULL)");
}

// The dashboard's reads: counts of events by action and day, searches by the start of an address
// or a machine ID (compared bytewise, as a prefix's range needs), by a shop's order, and a
// customer's mail and sessions.
void indexDashboardReads (Database& db)
{
    auto bytewise = std::string (db.isPostgres() ? " COLLATE \"C\"" : "");
    db.query ("CREATE INDEX IF NOT EXISTS events_by_action ON events (action, at)");
    db.query ("CREATE INDEX IF NOT EXISTS machines_by_machine ON machines (machine" + bytewise + ", licence)");
    db.query ("CREATE INDEX IF NOT EXISTS orders_by_order ON orders (order_id)");
    db.query ("CREATE INDEX IF NOT EXISTS mail_by_address ON mail (LOWER(to_address), id)");
    db.query ("CREATE INDEX IF NOT EXISTS sessions_by_email ON sessions (email_key)");

    if (db.isPostgres())
        db.query ("CREATE INDEX IF NOT EXISTS licences_by_email_bytes ON licences (email_key COLLATE \"C\", id)");
}

// The overview's counts of each UTC day that has ended, counted once from the audit trail by the
// first overview that needs them and kept, so that an overview reads a row a day rather than every
// event of a year, and nothing that writes an event waits on a counter. They stay when the audit
// trail is pruned.
void keepEventDays (Database& db)
{
    db.query ("CREATE TABLE IF NOT EXISTS event_days (day BIGINT PRIMARY KEY, licences_made BIGINT NOT NULL,"
              " machines_activated BIGINT NOT NULL, purchases BIGINT NOT NULL, refunds BIGINT NOT NULL)");
}

// A licence marked when its address's account has the password, so that the overview counts the
// licences waiting for one in a pass over the licences, and joins the accounts only for those
// without the mark (a partial index): the mark is set with the account's password and never stands
// without it, since an account is kept while its address has a licence.
void markLicencesByAccount (Database& db)
{
    if (! hasColumn (db, "licences", "by_account"))
        db.query ("ALTER TABLE licences ADD COLUMN by_account BIGINT NOT NULL DEFAULT 0");

    db.query ("UPDATE licences SET by_account = 1 WHERE email_key IN (SELECT email_key FROM accounts WHERE"
              " password_hash <> '')");
    db.query ("CREATE INDEX IF NOT EXISTS licences_unmarked ON licences (email_key) WHERE password_hash = '' AND"
              " by_account = 0");
    db.query ("CREATE INDEX IF NOT EXISTS accounts_without_password ON accounts (email_key) WHERE"
              " password_hash = ''");
}

// Each door counts its attempts apart, those before it as the unlock's; the browsers that signed
// in as an address before, known by their cookies' hashes, have a limit of their own.
void countAttemptsByDoor (Database& db)
{
    if (! hasColumn (db, "attempts", "door"))
        db.query ("ALTER TABLE attempts ADD COLUMN door TEXT NOT NULL DEFAULT 'unlock'");

    db.query ("CREATE INDEX IF NOT EXISTS attempts_by_door_email ON attempts (door, email_key, at)");
    db.query ("CREATE INDEX IF NOT EXISTS attempts_by_door_client ON attempts (door, client, at)");
    db.query ("CREATE TABLE IF NOT EXISTS devices (hash TEXT PRIMARY KEY, door TEXT NOT NULL, email_key TEXT"
              " NOT NULL, made BIGINT NOT NULL)");
    db.query ("CREATE INDEX IF NOT EXISTS devices_by_email ON devices (door, email_key, made)");
}

// A shop's secret set for its test mode, whose events alone make licences of test-mode orders;
// and the payments that paid an order known by another ID (a Stripe subscription's session names
// its invoice, its refund the payment), kept whichever of the two events comes first.
void keepTestSecretsAndPayments (Database& db)
{
    if (! hasColumn (db, "store_secrets", "test"))
        db.query ("ALTER TABLE store_secrets ADD COLUMN test BIGINT");

    db.query ("CREATE TABLE IF NOT EXISTS order_payments (store TEXT NOT NULL, payment TEXT NOT NULL, order_id"
              " TEXT NOT NULL, PRIMARY KEY (store, payment))");
    db.query ("CREATE INDEX IF NOT EXISTS order_payments_by_order ON order_payments (store, order_id)");
}

// The search by a part of a name, through an index of the names' trigrams: PostgreSQL's pg_trgm
// (where the database has it; without, the search finds the same, by reading every name), and
// SQLite's FTS5, kept by triggers wherever a licence is written. And today's counts so far, kept
// through the event of a number, so that the overview counts only the events after it.
void indexNames (Database& db)
{
    if (db.isPostgres())
        indexNamesOnPostgres (db);
    else
        indexNamesOnSqlite (db);

    db.query ("CREATE TABLE IF NOT EXISTS event_day_parts (day BIGINT PRIMARY KEY, through_id BIGINT NOT NULL,"
              " licences_made BIGINT NOT NULL, machines_activated BIGINT NOT NULL, purchases BIGINT NOT NULL,"
              " refunds BIGINT NOT NULL)");
}

// On PostgreSQL, one index of the licences' addresses where there were two, one in the database's
// collation for equality, one in "C" for a prefix's range: a btree of text_pattern_ops compares
// bytewise for the pattern operators (~<~, ~>=~, ...) and serves equality in any collation, so it
// serves both, and an import writes one index fewer.
void oneEmailIndexOnPostgres (Database& db)
{
    if (db.isPostgres())
    {
        db.query ("DROP INDEX IF EXISTS licences_by_email_bytes");
        db.query ("DROP INDEX IF EXISTS licences_by_email");
        db.query ("CREATE INDEX licences_by_email ON licences (email_key text_pattern_ops, id)");
    }
}

// Paddle's, FastSpring's and WooCommerce's names for an offer (a price, a product's path, a
// product's ID), each one offer's at most; and the keys of the shops' APIs, which tell what an
// event leaves out (Paddle's buyer's address).
void nameOffersInMoreShops (Database& db)
{
    for (auto column : { "paddle_price", "fastspring_product", "woocommerce_product" })
    {
        if (! hasColumn (db, "offers", column))
            db.query (std::string ("ALTER TABLE offers ADD COLUMN ") + column + " TEXT");

        db.query (std::string ("CREATE UNIQUE INDEX IF NOT EXISTS offers_by_") + column + " ON offers (" + column +
                  ")");
    }

    db.query ("CREATE TABLE IF NOT EXISTS store_api_keys (store TEXT PRIMARY KEY, api_key TEXT NOT NULL, set_at"
              " BIGINT NOT NULL)");
}

// Subscriptions: an offer sold by one, and its grace; each order of a subscription, with the end
// of the period it paid for; and each subscription, with its licence once its purchase has come,
// and what the shop told of it before (a period's end, a cancellation, its end).
void keepSubscriptions (Database& db)
{
    const std::pair<const char*, const char*> columns[] = {
        { "offers", "subscription BIGINT" },
        { "offers", "grace_days BIGINT NOT NULL DEFAULT 0" },
        { "orders", "subscription_id TEXT" },
        { "orders", "period_end BIGINT" },
    };

    for (auto& [table, column] : columns)
    {
        std::string name (column, std::string (column).find (' '));

        if (! hasColumn (db, table, name))
            db.query (std::string ("ALTER TABLE ") + table + " ADD COLUMN " + column);
    }

    db.query ("CREATE TABLE IF NOT EXISTS subscriptions (store TEXT NOT NULL, subscription_id TEXT NOT NULL,"
              " licence BIGINT, grace_days BIGINT NOT NULL, period BIGINT NOT NULL, period_end BIGINT NOT NULL,"
              " cancelled BIGINT, ended BIGINT, at BIGINT NOT NULL, PRIMARY KEY (store, subscription_id))");
    // A licence's other subscriptions, which a change to one of them may not cut short.
    db.query ("CREATE INDEX IF NOT EXISTS subscriptions_by_licence ON subscriptions (licence)");
}

struct Step
{
    int version;
    void (*take) (Database& db);
};

// Every change to the schema is a step of its own, with the next number, at the end of the list. A
// step once released is never changed: a database already stamped with its number would never see
// the change (step 6 was, and step 7 mends what that left). Each step creates only what is missing,
// so that it may run again over a database that has part of it.
constexpr Step steps[] = {
    { 1, createLicences },
    { 2, countAttempts },
    { 3, keyAttemptsByMachine },
    { 4, keepAuditTrail },
    { 5, serveVendorApi },
    { 6, createShopsAndMail },
    { 7, createShopsAndMail },
    { 8, numberLicencesOnce },
    { 9, keepWaitingRefunds },
    { 10, retireOffers },
    { 11, keepAccounts },
    { 12, nameProductsAndVendor },
    { 13, detailMailAndRevocations },
    { 14, serveMachineRequests },
    { 15, signInVendorUsers },
    { 16, indexDashboardReads },
    { 17, keepEventDays },
    { 18, markLicencesByAccount },
    { 19, countAttemptsByDoor },
    { 20, keepTestSecretsAndPayments },
    { 21, indexNames },
    { 22, oneEmailIndexOnPostgres },
    { 23, nameOffersInMoreShops },
    { 24, keepSubscriptions },
};

constexpr bool numberedInTurn()
{
    for (std::size_t i = 0; i < std::size (steps); ++i)
        if (steps[i].version != (int) i + 1)
            return false;

    return true;
}

static_assert (numberedInTurn(), "the schema's steps are numbered 1, 2, 3, ... in the order they are taken");

constexpr int schemaVersion = std::size (steps);

SchemaMismatch mismatch (long long found)
{
    auto numbers = "version " + std::to_string (found) + ", this rsahex-unlockd's is " + std::to_string (schemaVersion);

    if (found > schemaVersion)
        return SchemaMismatch ("the database's schema is " + numbers +
                               ": a newer rsahex-unlockd has upgraded it. Stop this one and run the newer one"
                               " (see Upgrading in doc/deployment.md)");

    return SchemaMismatch ("the database's schema is " + numbers +
                           ": it is older, as a backup put back under a running server would be. Restart this"
                           " server to upgrade it (see Upgrading in doc/deployment.md)");
}
} // namespace

// The steps that the database has not taken, in turn, in one transaction.
void LicenceStore::migrate()
{
    ForeignKeysOff unchecked (db);
    Transaction transaction (db);

    // Servers that start together on one PostgreSQL database take turns at creating it.
    if (db.isPostgres())
        db.query ("SELECT pg_advisory_xact_lock (7294361)");

    db.query ("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)");
    auto version = versionOf (db);

    if (version > schemaVersion)
        throw mismatch (version);

    for (auto& step : steps)
    {
        if (step.version <= version)
            continue;

        step.take (db);
        db.query ("INSERT INTO schema_version (version) VALUES (" + std::to_string (step.version) + ")");
    }

    transaction.commit();
}

void checkSchema (Database& db)
{
    auto version = versionOf (db);

    if (version != schemaVersion)
        throw mismatch (version);
}
} // namespace rsahex
