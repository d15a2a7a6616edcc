// What the vendor's API reads and keeps beside the licences: pages of licences, tokens, and the answers
// kept for idempotent creation.
#include "licence_store.h"

#include "licence_state.h"
#include "store_rows.h"

#include <cstring>

namespace rsahex
{
// Licences are read through one shared column list, licenceColumns, whose rows licenceOf turns
// into records, either singly or in pages. Tokens are found by name or by hash, and revoking one
// marks its row instead of deleting it. A kept answer is a row for a token and an idempotency key:
// claimKey inserts it with status 0, then keepAnswer fills it in or releaseKey deletes it. Only
// addToken opens a transaction here, as it checks before it writes.
std::optional<LicenceRecord> LicenceStore::licenceById (long long id)
{
    auto rows = db.query (std::string (licenceColumns) + "WHERE l.id = $1", { id });

    if (rows.empty())
        return std::nullopt;

    return licenceOf (rows[0]);
}

// Pages go by id, not by offset: the caller passes the last id it received as afterId, so licences
// added or deleted between two calls never shift the next page.
std::vector<LicenceRecord> LicenceStore::licencePage (const LicenceFilter& filter, long long afterId, long long limit)
{
    // These two are always bound as $1 and $2, so the first filter added becomes $3.
    std::vector<Value> parameters { afterId, limit };
    auto where = std::string ("WHERE l.id > $1");
    auto add = [&] (const std::string& condition, const Value& value)
    {
        // The value goes in first, so that size() is already its number: a product after the two
        // fixed values makes three, hence "$3".
        parameters.push_back (value);
        auto number = "$" + std::to_string (parameters.size());
        auto text = condition;

        // Each '?' of one condition gets the same number, so a condition may use its value twice
        // though it is bound once.
        for (size_t at; (at = text.find ('?')) != std::string::npos;)
            text.replace (at, 1, number);

        where += " AND " + text;
    };

    if (! filter.product.empty())
        add ("l.product = ?", filter.product);

    if (! filter.email.empty())
        add ("l.email_key = ?", emailKey (filter.email));

    if (auto state = recordedStateCondition (filter.state))
    {
        // A value is bound only when the condition refers to it, which keeps the parameter list
        // and the numbers in the text in step.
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

bool LicenceStore::addToken (const std::string& name, const std::string& hash, bool readOnly, long long now)
{
    Transaction transaction (db);

    if (! db.query ("SELECT 1 FROM tokens WHERE name = $1", { name }).empty())
        return false;

    db.query ("INSERT INTO tokens (name, hash, read_only, created) VALUES ($1, $2, $3, $4)",
              { name, hash, (long long) readOnly, now });
    transaction.commit();
    return true;
}

std::vector<Token> LicenceStore::tokens()
{
    std::vector<Token> result;

    for (auto& row : db.query ("SELECT name, read_only, revoked, created FROM tokens ORDER BY name"))
        result.push_back ({ textOf (row[0]), number (row[1]) != 0, row[2].has_value(), number (row[3]) });

    return result;
}

bool LicenceStore::revokeToken (const std::string& name, long long now)
{
    // The test for NULL keeps the time of the first revocation. An unknown name or a token already
    // revoked returns no row, and so false.
    return ! db.query ("UPDATE tokens SET revoked = $2 WHERE name = $1 AND revoked IS NULL RETURNING name",
                       { name, now })
                 .empty();
}

// A revoked token is still found, with its flag set: the caller must look at revoked before
// accepting it.
std::optional<Token> LicenceStore::tokenWithHash (const std::string& hash)
{
    auto rows = db.query ("SELECT name, read_only, revoked, created FROM tokens WHERE hash = $1", { hash });

    if (rows.empty())
        return std::nullopt;

    return Token { textOf (rows[0][0]), number (rows[0][1]) != 0, rows[0][2].has_value(), number (rows[0][3]) };
}

std::optional<KeptAnswer> LicenceStore::claimKey (const std::string& token, const std::string& key,
                                                  const std::string& requestHash, long long now)
{
    // A row comes back only if the insert took place, so of two requests racing for one key just
    // one is told to go ahead.
    if (! db.query ("INSERT INTO kept_answers (token, idempotency_key, request_hash, status, body, created)"
                    " VALUES ($1, $2, $3, 0, '', $4) ON CONFLICT DO NOTHING RETURNING token",
                    { token, key, requestHash, now })
              .empty())
        return std::nullopt;

    auto rows =
        db.query ("SELECT request_hash, status, body FROM kept_answers WHERE token = $1 AND idempotency_key = $2",
                  { token, key });

    // Given up in between: the next try claims it.
    if (rows.empty())
        return KeptAnswer { requestHash, {}, 0 };

    return KeptAnswer { textOf (rows[0][0]), textOf (rows[0][2]), (int) number (rows[0][1]) };
}

void LicenceStore::keepAnswer (const std::string& token, const std::string& key, int status, const std::string& body)
{
    db.query ("UPDATE kept_answers SET status = $3, body = $4 WHERE token = $1 AND idempotency_key = $2",
              { token, key, (long long) status, body });
}

void LicenceStore::releaseKey (const std::string& token, const std::string& key)
{
    db.query ("DELETE FROM kept_answers WHERE token = $1 AND idempotency_key = $2", { token, key });
}
} // namespace rsahex
