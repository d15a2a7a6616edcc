// Products and their licences, each change in one transaction with its event in the audit trail.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "licences.h"

#include "attempts.h"
#include "audit_trail.h"
#include "field_bounds.h"
#include "licence_state.h"
#include "machines.h"
#include "mail_queue.h"
#include "orders.h"
#include "sessions.h"
#include "store_rows.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <future>
#include <map>
#include <set>

namespace rsahex
{
namespace
{
// A product as the audit trail shows it: its key, and its name when it has one.
std::string productState (const std::string& keyPath, const std::string& name)
{
    nlohmann::json state = { { "key", keyPath } };

    if (! name.empty())
        state["name"] = name;

    return state.dump();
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

bool Licences::addProduct (const Product& product, long long now)
{
    Transaction transaction (db);

    if (! db.query ("SELECT 1 FROM products WHERE id = $1", { product.id }).empty())
        return false;

    db.query ("INSERT INTO products (id, key_path, created, name) VALUES ($1, $2, $3, $4)",
              { product.id, product.keyPath, now, product.name.empty() ? Value() : Value (product.name) });
    LicenceRecord none;
    none.product = product.id;
    part<AuditTrail>().record ("product-add", none, {}, productState (product.keyPath, product.name), now);
    transaction.commit();
    return true;
}

std::vector<Product> Licences::products()
{
    std::vector<Product> result;

    for (auto& row : db.query ("SELECT id, key_path, name, key_file_days, trial_days FROM products ORDER BY id"))
        result.push_back ({ textOf (row[0]), textOf (row[1]), textOf (row[2]), number (row[3]), number (row[4]) });

    return result;
}

std::optional<Product> Licences::product (const std::string& id)
{
    auto rows = db.query ("SELECT id, key_path, name, key_file_days, trial_days FROM products WHERE id = $1", { id });

    if (rows.empty())
        return std::nullopt;

    return Product { textOf (rows[0][0]), textOf (rows[0][1]), textOf (rows[0][2]), number (rows[0][3]),
                     number (rows[0][4]) };
}

bool Licences::addLicence (const LicenceRecord& licence, long long now, bool notify)
{
    Transaction transaction (db);

    if (! db.query ("SELECT 1 FROM licences WHERE product = $1 AND email_key = $2",
                    { licence.product, emailKey (licence.email) })
              .empty())
        return false;

    // A password given is the account's: it replaces the one the address had, for its other licences too.
    if (! licence.passwordHash.empty())
        setAccountPassword (licence.email, licence.passwordHash, "licence-password", now);

    db.query ("INSERT INTO licences (product, email, email_key, user_name, machines, expires, password_hash, created,"
              " by_account) VALUES ($1, $2, $3, $4, $5, $6, '', $7, " +
                  std::string (accountMark) + ")",
              { licence.product, licence.email, emailKey (licence.email), licence.user, licence.machines,
                licence.expires.empty() ? Value() : Value (licence.expires), now });
    auto added = this->licence (licence.product, licence.email);
    part<AuditTrail>().record ("licence-add", *added, {}, stateOf (*added), now);

    if (notify && added->passwordHash.empty())
        part<MailQueue>().queueMail (mailKind::setPassword, added->id, added->email, now);

    transaction.commit();
    return true;
}

std::optional<LicenceRecord> Licences::licence (const std::string& product, const std::string& email)
{
    // Longer than any licence's: none, and no such text sent to the database.
    if (product.size() > longest::product || email.size() > longest::email)
        return std::nullopt;

    auto rows = db.query (std::string (licenceColumns) + "WHERE l.product = $1 AND l.email_key = $2",
                          { product, emailKey (email) });

    if (rows.empty())
        return std::nullopt;

    return licenceOf (rows[0]);
}

// An empty product means the licences of all products, ordered by product and then by address.
std::vector<LicenceRecord> Licences::licences (const std::string& product)
{
    std::vector<LicenceRecord> result;
    auto rows = product.empty() ? db.query (std::string (licenceColumns) + "ORDER BY l.product, l.email_key")
                                : db.query (std::string (licenceColumns) + "WHERE l.product = $1 ORDER BY l.email_key",
                                            { product });

    for (auto& row : rows)
        result.push_back (licenceOf (row));

    return result;
}

std::vector<LicenceRecord> Licences::licencesAfter (const std::string& product, const std::string& afterProduct,
                                                    const std::string& afterEmailKey, long long limit)
{
    // No licence has an empty product or address, so ('', '') comes before the first.
    std::vector<LicenceRecord> result;
    auto rows =
        product.empty()
            ? db.query (std::string (licenceColumns) +
                            "WHERE (l.product, l.email_key) > ($1, $2) ORDER BY l.product, l.email_key LIMIT $3",
                        { afterProduct, afterEmailKey, limit })
            : db.query (std::string (licenceColumns) +
                            "WHERE l.product = $1 AND l.email_key > $2 ORDER BY l.email_key LIMIT $3",
                        { product, afterEmailKey, limit });

    for (auto& row : rows)
        result.push_back (licenceOf (row));

    return result;
}

bool Licences::revoke (const std::string& product, const std::string& email, long long now, const std::string& reason)
{
    Transaction transaction (db);
    auto rows = db.query ("UPDATE licences SET revoked = $3, revoke_reason = $4 WHERE product = $1 AND email_key = $2"
                          " AND revoked IS NULL RETURNING id",
                          { product, emailKey (email), now, reason.empty() ? Value() : Value (reason) });

    if (rows.empty())
        return false;

    auto after = *licence (product, email);
    auto before = after;
    before.revoked = false;
    part<Sessions>().endSessions (email);
    auto state = nlohmann::json::parse (stateOf (after));

    if (! reason.empty())
        state["reason"] = reason;

    part<AuditTrail>().record ("licence-revoke", after, stateOf (before), state.dump(), now);
    part<MailQueue>().queueMail (mailKind::revoked, after.id, after.email, now,
                                 nlohmann::json { { "reason", reason } }.dump());
    transaction.commit();
    return true;
}

// Looks only at licences revoked now: an unknown id and a licence in force both give an empty
// string, and restore clears the stored reason.
std::string Licences::revokeReason (long long licenceId)
{
    auto rows = db.query ("SELECT revoke_reason FROM licences WHERE id = $1 AND revoked IS NOT NULL", { licenceId });
    return rows.empty() ? std::string() : textOf (rows[0][0]);
}

// The licence only has to exist: the hash goes to the account of its address and so holds for that
// address's other licences too. Takes a hash, not the password itself.
bool Licences::setPassword (const std::string& product, const std::string& email, const std::string& hash,
                            long long now)
{
    Transaction transaction (db);
    auto before = licence (product, email);

    if (! before)
        return false;

    setAccountPassword (before->email, hash, "licence-password", now);
    transaction.commit();
    return true;
}

Changed Licences::updateLicence (long long licenceId, const LicenceChange& change, long long now)
{
    Transaction transaction (db);

    // Locks the licence as an activation does, so that the machines it counts stay as counted.
    if (db.query ("UPDATE licences SET machines = machines WHERE id = $1 RETURNING id", { licenceId }).empty())
        return Changed::noLicence;

    auto before = *licenceById (licenceId);
    auto after = before;
    after.machines = change.machines.value_or (before.machines);
    after.expires = change.expires.value_or (before.expires);
    after.user = change.user.value_or (before.user);

    if (after.machines < before.used)
        return Changed::belowRecorded;

    db.query ("UPDATE licences SET machines = $2, expires = $3, user_name = $4 WHERE id = $1",
              { licenceId, after.machines, after.expires.empty() ? Value() : Value (after.expires), after.user });
    part<AuditTrail>().record ("licence-update", after, stateOf (before), stateOf (after), now);
    part<MailQueue>().queueChangeMail (before, after, now);
    transaction.commit();
    return Changed::done;
}

bool Licences::restore (const std::string& product, const std::string& email, long long now)
{
    Transaction transaction (db);
    auto rows =
        db.query ("UPDATE licences SET revoked = NULL, revoke_reason = NULL WHERE product = $1 AND email_key = $2"
                  " AND revoked IS NOT NULL RETURNING id",
                  { product, emailKey (email) });

    if (rows.empty())
        return false;

    auto after = *licenceById (number (rows[0][0]));
    auto before = after;
    before.revoked = true;
    part<AuditTrail>().record ("licence-restore", after, stateOf (before), stateOf (after), now);
    transaction.commit();
    return true;
}

bool Licences::deleteLicence (long long licenceId, long long now)
{
    Transaction transaction (db);
    auto before = licenceById (licenceId);

    if (! before)
        return false;

    // What named the licence goes with it. Its orders stay, so that a shop's refund of one is known,
    // and name a number that no licence is given again.
    part<Machines>().forgetLicence (licenceId);
    part<MailQueue>().forgetLicence (licenceId);
    part<Attempts>().forgetLicence (licenceId);
    part<Sessions>().endSessions (before->email);
    db.query ("DELETE FROM licences WHERE id = $1", { licenceId });
    forgetAccountIfUnused (before->email);
    part<AuditTrail>().record ("licence-delete", *before, stateOf (*before), {}, now);
    transaction.commit();
    return true;
}

bool Licences::updateProduct (const Product& product, long long now)
{
    Transaction transaction (db);
    auto rows = db.query ("SELECT key_path, name FROM products WHERE id = $1", { product.id });

    if (rows.empty())
        return false;

    auto keyPath = product.keyPath.empty() ? textOf (rows[0][0]) : product.keyPath;
    auto name = product.name.empty() ? textOf (rows[0][1]) : product.name;
    db.query ("UPDATE products SET key_path = $2, name = $3 WHERE id = $1",
              { product.id, keyPath, name.empty() ? Value() : Value (name) });
    LicenceRecord none;
    none.product = product.id;
    part<AuditTrail>().record ("product-update", none, productState (textOf (rows[0][0]), textOf (rows[0][1])),
                               productState (keyPath, name), now);
    transaction.commit();
    return true;
}

// The state for the events of updateProductDays. They share the action product-update with
// updateProduct, whose states hold key and name instead.
static std::string daysOf (const Product& product)
{
    return nlohmann::json { { "key_file_days", product.keyFileDays }, { "trial_days", product.trialDays } }.dump();
}

bool Licences::updateProductDays (const std::string& id, std::optional<long long> keyFileDays,
                                  std::optional<long long> trialDays, long long now)
{
    Transaction transaction (db);
    auto before = product (id);

    if (! before)
        return false;

    auto after = *before;
    after.keyFileDays = keyFileDays.value_or (before->keyFileDays);
    after.trialDays = trialDays.value_or (before->trialDays);
    db.query ("UPDATE products SET key_file_days = $2, trial_days = $3 WHERE id = $1",
              { id, after.keyFileDays, after.trialDays });
    LicenceRecord none;
    none.product = id;
    part<AuditTrail>().record ("product-update", none, daysOf (*before), daysOf (after), now);
    transaction.commit();
    return true;
}

// Its offers go with it: a product without licences has had no purchase that a refund could name
// (an order's licence deleted since has nothing to take back), and an offer cannot be deleted alone.
long long Licences::deleteProduct (const std::string& id, long long now)
{
    Transaction transaction (db);
    auto rows = db.query ("SELECT key_path, name FROM products WHERE id = $1", { id });

    if (rows.empty())
        return -1;

    auto licences = number (db.query ("SELECT COUNT(*) FROM licences WHERE product = $1", { id })[0][0]);

    if (licences != 0)
        return licences;

    LicenceRecord none;
    none.product = id;
    part<Orders>().deleteOffersOf (id, now);
    db.query ("DELETE FROM products WHERE id = $1", { id });
    part<AuditTrail>().record ("product-delete", none, productState (textOf (rows[0][0]), textOf (rows[0][1])), {},
                               now);
    transaction.commit();
    return 0;
}

namespace
{
// A PostgreSQL array's text of the values, NULL where there is none: a whole batch a parameter.
std::string arrayOf (const std::vector<Value>& values)
{
    std::string text = "{";

    for (auto& value : values)
    {
        text += text.size() > 1 ? "," : "";

        if (auto number = std::get_if<long long> (&value))
        {
            text += std::to_string (*number);
        }
        else if (auto string = std::get_if<std::string> (&value))
        {
            text += '"';

            for (auto c : *string)
            {
                if (c == '"' || c == '\\')
                    text += '\\';

                text += c;
            }

            text += '"';
        }
        else
        {
            text += "NULL";
        }
    }

    return text + "}";
}

// A batch's rows, a column a list, as each database takes many rows in one statement: on PostgreSQL
// an array a column through unnest, since a statement of thousands of parameters costs more to read
// than to run; on SQLite rows of parameters, within any SQLite's 999.
struct Columns
{
    std::vector<std::vector<Value>> columns;

    explicit Columns (std::size_t count) : columns (count)
    {
    }

    void add (std::initializer_list<Value> row)
    {
        add (std::vector<Value> (row));
    }

    void add (const std::vector<Value>& row)
    {
        auto column = columns.begin();

        for (auto& value : row)
            (column++)->push_back (value);
    }

    // "SELECT ... FROM unnest(...)" or "VALUES (...), ...": each row's values are the columns' in
    // order, after the fixed ones (constants, or $1.. for the given parameters).
    std::string rows (Database& db, const std::vector<std::string>& types, std::vector<Value>& parameters,
                      const std::string& fixed) const
    {
        std::string names, text;

        if (db.isPostgres())
        {
            for (std::size_t c = 0; c < columns.size(); ++c)
            {
                parameters.push_back (arrayOf (columns[c]));
                text += (c > 0 ? ", $" : "$") + std::to_string (parameters.size()) + "::" + types[c] + "[]";
                names += (c > 0 ? ", c" : "c") + std::to_string (c);
            }

            return "SELECT " + fixed + (fixed.empty() ? "" : ", ") + names + " FROM unnest(" + text + ") AS t(" +
                   names + ")";
        }

        for (std::size_t r = 0; r < columns.front().size(); ++r)
        {
            text += (r > 0 ? ", (" : "(") + fixed;

            for (std::size_t c = 0; c < columns.size(); ++c)
            {
                parameters.push_back (columns[c][r]);
                text += (c > 0 || ! fixed.empty() ? ", $" : "$") + std::to_string (parameters.size());
            }

            text += ")";
        }

        return "VALUES " + text;
    }
};
} // namespace

namespace
{
struct Statement
{
    std::string sql;
    std::vector<Value> parameters;
};

// The state an imported licence's event records: active where its address's account has a password.
std::string importedState (LicenceRecord licence, const std::string& accountPassword)
{
    licence.used = 0;
    licence.passwordHash = accountPassword;
    return stateOf (licence);
}
} // namespace

long long Licences::importLicences (const std::vector<LicenceRecord>& licences, long long now, bool notify,
                                    const std::function<void (long long done)>& progress)
{
    Transaction transaction (db);
    std::set<std::string> products;

    for (auto& known : this->products())
        products.insert (known.id);

    // The first that no database could take: its product unknown, or a second licence of one product
    // for one address. Those before it are one each, so that what an insert gives back names them.
    auto refused = licences.size();
    std::vector<std::string> keys;
    std::set<std::pair<std::string, std::string>> seen;

    for (size_t i = 0; i < licences.size() && refused == licences.size(); ++i)
    {
        keys.push_back (emailKey (licences[i].email));

        if (! products.count (licences[i].product) || ! seen.emplace (licences[i].product, keys[i]).second)
            refused = i;
    }

    // Many licences a statement, and their events likewise: one statement a licence was a round trip a
    // licence to PostgreSQL, minutes for a hundred thousand. SQLite's rows of parameters stay within
    // the 999 that any SQLite takes.
    const size_t batch = db.isPostgres() ? 5000 : 100;

    // On PostgreSQL, each batch's statement is made while the database runs the one before, on another
    // thread: the database's work and this process's overlap. SQLite's work is this process's own.
    auto prepare = [&] (size_t start)
    {
        auto end = std::min (start + batch, refused);
        Columns made (db.isPostgres() ? 9 : 7);

        for (auto i = start; i < end; ++i)
        {
            auto row = std::vector<Value> { licences[i].product,
                                            licences[i].email,
                                            keys[i],
                                            licences[i].user,
                                            licences[i].machines,
                                            licences[i].expires.empty() ? Value() : Value (licences[i].expires),
                                            licences[i].passwordHash };

            if (db.isPostgres())
            {
                row.push_back (importedState (licences[i], ""));
                row.push_back (importedState (licences[i], "set"));
            }

            made.add (row);
        }

        Statement statement { {}, { now } };

        if (! db.isPostgres())
        {
            statement.sql = "INSERT INTO licences (created, product, email, email_key, user_name, machines, expires,"
                            " password_hash) " +
                            made.rows (db, { "text", "text", "text", "text", "bigint", "text", "text" },
                                       statement.parameters, "$1") +
                            " ON CONFLICT DO NOTHING RETURNING id, product, email_key";
            return statement;
        }

        // The licences and their events in one statement: one array of rows for both, and no round trip
        // for the accounts, whose password, where the address has one, makes the licence active. A plain
        // insert, cheaper than ON CONFLICT's for each row: a licence already there fails the batch.
        statement.parameters.push_back (actor);
        auto input = made.rows (db, { "text", "text", "text", "text", "bigint", "text", "text", "text", "text" },
                                statement.parameters, "");
        statement.sql = "WITH input AS (" + input +
                        "), added AS (INSERT INTO licences (created, product, email, email_key, user_name, machines,"
                        " expires, password_hash) SELECT $1, c0, c1, c2, c3, c4, c5, c6 FROM input"
                        " RETURNING id, product, email_key), logged AS (INSERT INTO events (at, actor, action,"
                        " before_state, licence, product, email, email_key, after_state) SELECT $1, $2,"
                        " 'licence-import', NULL, a.id, a.product, i.c1, a.email_key, CASE WHEN EXISTS (SELECT 1 FROM"
                        " accounts WHERE accounts.email_key = a.email_key AND accounts.password_hash <> '') THEN i.c8"
                        " ELSE i.c7 END FROM added a JOIN input i ON i.c0 = a.product AND i.c2 = a.email_key ORDER BY"
                        " a.id) SELECT id, product, email_key FROM added";
        return statement;
    };

    // SQLite's events of a batch, after its licences: a licence of an address whose account has its
    // password is active.
    auto recordImported =
        [&] (size_t start, size_t end, const std::map<std::pair<std::string, std::string>, long long>& ids)
    {
        std::vector<Value> parameters;
        std::map<std::string, std::string> passwords;
        Columns addresses (1);

        for (auto i = start; i < end; ++i)
            addresses.add ({ keys[i] });

        auto listed = addresses.rows (db, { "text" }, parameters, "");

        for (auto& row :
             db.query ("SELECT email_key, password_hash FROM accounts WHERE email_key IN (" + listed + ")", parameters))
            passwords[textOf (row[0])] = textOf (row[1]);

        Columns events (5);

        for (auto i = start; i < end; ++i)
            events.add ({ ids.at ({ licences[i].product, keys[i] }), licences[i].product, licences[i].email, keys[i],
                          importedState (licences[i], passwords[keys[i]]) });

        parameters = { now, actor };
        db.query ("INSERT INTO events (at, actor, action, before_state, licence, product, email, email_key,"
                  " after_state) " +
                      events.rows (db, { "bigint", "text", "text", "text", "text" }, parameters,
                                   "$1, $2, 'licence-import', NULL"),
                  parameters);
    };

    // The first of a batch whose licence was there before the import (the import's own are one each),
    // or -1.
    auto firstTaken = [&] (size_t start, size_t end)
    {
        Columns batchKeys (2);

        for (auto i = start; i < end; ++i)
            batchKeys.add ({ licences[i].product, keys[i] });

        std::vector<Value> parameters;
        auto listed = batchKeys.rows (db, { "text", "text" }, parameters, "");
        std::set<std::pair<std::string, std::string>> taken;

        for (auto& row : db.query (
                 "SELECT product, email_key FROM licences WHERE (product, email_key) IN (" + listed + ")", parameters))
            taken.emplace (textOf (row[0]), textOf (row[1]));

        for (auto i = start; i < end; ++i)
            if (taken.count ({ licences[i].product, keys[i] }))
                return (long long) i;

        return -1LL;
    };

    // On PostgreSQL a batch that fails goes back to its savepoint, so that the licence already there
    // can be named; SQLite's statement skips it (ON CONFLICT) and the caller finds it missing.
    auto insertBatch = [&] (const Statement& insert, size_t start, size_t end, long long& taken)
    {
        if (! db.isPostgres())
            return db.query (insert.sql, insert.parameters);

        db.query ("SAVEPOINT import_batch");

        try
        {
            auto rows = db.query (insert.sql, insert.parameters);
            db.query ("RELEASE SAVEPOINT import_batch");
            return rows;
        }
        catch (const DatabaseError&)
        {
            db.query ("ROLLBACK TO SAVEPOINT import_batch");
            taken = firstTaken (start, end);

            if (taken < 0)
                throw;

            return std::vector<Row>();
        }
    };

    std::future<Statement> next;
    auto how = db.isPostgres() ? std::launch::async : std::launch::deferred;

    if (refused > 0)
        next = std::async (how, prepare, 0);

    for (size_t start = 0; start < refused; start += batch)
    {
        auto end = std::min (start + batch, refused);
        auto insert = next.get();

        if (end < refused)
            next = std::async (how, prepare, end);

        std::vector<Value> parameters;
        std::map<std::pair<std::string, std::string>, long long> ids;

        long long taken = -1;

        for (auto& row : insertBatch (insert, start, end, taken))
            ids[{ textOf (row[1]), textOf (row[2]) }] = number (row[0]);

        if (taken >= 0)
            return taken;

        // A licence of it for that address already there: the transaction goes back.
        for (auto i = start; i < end; ++i)
            if (! ids.count ({ licences[i].product, keys[i] }))
                return (long long) i;

        // A licence of an address that has its password is active, as its event says. PostgreSQL's
        // statement wrote the events already.
        if (! db.isPostgres())
            recordImported (start, end, ids);

        // An imported licence has no password: with notify, the customer sets one from the mail.
        if (notify)
        {
            Columns mail (2);

            for (auto i = start; i < end; ++i)
                mail.add ({ ids[{ licences[i].product, keys[i] }], licences[i].email });

            parameters = { now, mailKind::setPassword };
            db.query ("INSERT INTO mail (kind, created, tries, next_try, licence, to_address) " +
                          mail.rows (db, { "bigint", "text" }, parameters, "$2, $1, 0, $1"),
                      parameters);
        }

        if (progress)
            progress ((long long) end);
    }

    if (refused < licences.size())
        return (long long) refused;

    transaction.commit();
    return -1;
}

std::optional<LicenceRecord> Licences::licenceById (long long id)
{
    auto rows = db.query (std::string (licenceColumns) + "WHERE l.id = $1", { id });

    if (rows.empty())
        return std::nullopt;

    return licenceOf (rows[0]);
}

// Pages by id instead of by offset: the caller passes the last id it got as afterId, so licences
// added or deleted between calls do not shift the next page. The filters given must all hold.
std::vector<LicenceRecord> Licences::licencePage (const LicenceFilter& filter, long long afterId, long long limit)
{
    // afterId and limit are fixed as $1 and $2, so the filters count from $3: product and email
    // together give "l.product = $3 AND l.email_key = $4".
    std::vector<Value> parameters { afterId, limit };
    auto where = std::string ("WHERE l.id > $1");
    auto add = [&] (const std::string& condition, const Value& value)
    {
        parameters.push_back (value);
        auto number = "$" + std::to_string (parameters.size());
        auto text = condition;

        // Every ? in one condition becomes the same parameter, so a condition may use its value
        // more than once.
        for (size_t at; (at = text.find ('?')) != std::string::npos;)
            text.replace (at, 1, number);

        where += " AND " + text;
    };

    if (! filter.product.empty())
        add ("l.product = ?", filter.product);

    if (! filter.email.empty())
        add ("l.email_key = ?", emailKey (filter.email));

    // A null condition means the state does not narrow the page.
    if (auto state = recordedStateCondition (filter.state))
    {
        // Today's date is added only when the condition has a place for it: a parameter that the
        // statement never names would be one too many.
        if (std::strchr (state, '?') != nullptr)
            add (state, filter.today);
        else
            where += std::string (" AND ") + state;
    }

    std::vector<LicenceRecord> result;

    for (auto& row : db.query (std::string (licenceColumns) + where + " ORDER BY l.id LIMIT $2", parameters))
        result.push_back (licenceOf (row));

    return result;
}

std::vector<LicenceRecord> Licences::licencesOf (const std::string& email)
{
    std::vector<LicenceRecord> found;

    for (auto& row :
         db.query (std::string (licenceColumns) + "WHERE l.email_key = $1 ORDER BY l.product", { emailKey (email) }))
        found.push_back (licenceOf (row));

    return found;
}
} // namespace rsahex
