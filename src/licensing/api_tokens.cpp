// The vendor's API tokens, made and hashed with libsodium, and the answers kept for them.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "api_tokens.h"

#include "audit_trail.h"
#include "store_rows.h"

#include <nlohmann/json.hpp>
#include <sodium.h>

namespace rsahex
{
// Makes the API tokens, keeps their hashes and states in the database, and holds the answers to
// requests that carry an idempotency key. A token's text is made by makeToken and turned by
// tokenHash into the hash that addToken stores and tokenWithHash looks up. For an idempotent
// request, claimKey comes first; the request that gets the claim then ends it with keepAnswer, or
// with releaseKey so that a later try can claim the key again.
std::string makeToken()
{
    unsigned char bytes[32];
    char text[sodium_base64_ENCODED_LEN (sizeof (bytes), sodium_base64_VARIANT_URLSAFE_NO_PADDING)];
    randombytes_buf (bytes, sizeof (bytes));
    sodium_bin2base64 (text, sizeof (text), bytes, sizeof (bytes), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    sodium_memzero (bytes, sizeof (bytes));
    std::string token = std::string ("ru_") + text;
    sodium_memzero (text, sizeof (text));
    return token;
}

// The hash has no salt, so the same token gives the same text each time and can be found by
// equality in the database. The buffer holds two hex digits a byte and the final NUL: 32 * 2 + 1 =
// 65.
std::string tokenHash (std::string_view token)
{
    unsigned char digest[crypto_hash_sha256_BYTES];
    char hex[sizeof (digest) * 2 + 1];
    crypto_hash_sha256 (digest, (const unsigned char*) token.data(), token.size());
    return sodium_bin2hex (hex, sizeof (hex), digest, sizeof (digest));
}

bool Tokens::addToken (const std::string& name, const std::string& hash, bool readOnly, long long now)
{
    Transaction transaction (db);

    // Revoked tokens count too, so a name is not used again and the audit trail's entries for it
    // stay about one token.
    if (! db.query ("SELECT 1 FROM tokens WHERE name = $1", { name }).empty())
        return false;

    db.query ("INSERT INTO tokens (name, hash, read_only, created) VALUES ($1, $2, $3, $4)",
              { name, hash, (long long) readOnly, now });
    // Recorded in the same transaction as the insertion, so that neither is committed without the
    // other.
    part<AuditTrail>().record (
        "token-add", {}, {},
        nlohmann::json { { "token", name }, { "access", readOnly ? "read-only" : "read-write" } }.dump(), now);
    transaction.commit();
    return true;
}

std::vector<Token> Tokens::tokens()
{
    std::vector<Token> result;

    for (auto& row : db.query ("SELECT name, read_only, revoked, created FROM tokens ORDER BY name"))
        result.push_back ({ textOf (row[0]), number (row[1]) != 0, row[2].has_value(), number (row[3]) });

    return result;
}

// The audit trail names the token, never its text or hash.
bool Tokens::revokeToken (const std::string& name, long long now)
{
    Transaction transaction (db);

    // The test and the change are one statement: revoking again finds no row, returns false and
    // leaves the first revocation's time as it was. An unknown name gives false as well.
    if (db.query ("UPDATE tokens SET revoked = $2 WHERE name = $1 AND revoked IS NULL RETURNING name", { name, now })
            .empty())
        return false;

    part<AuditTrail>().record ("token-revoke", {}, nlohmann::json { { "token", name }, { "state", "active" } }.dump(),
                               nlohmann::json { { "token", name }, { "state", "revoked" } }.dump(), now);
    transaction.commit();
    return true;
}

// A revoked token is returned like any other, so the caller must look at its revoked field before
// accepting it.
std::optional<Token> Tokens::tokenWithHash (const std::string& hash)
{
    auto rows = db.query ("SELECT name, read_only, revoked, created FROM tokens WHERE hash = $1", { hash });

    if (rows.empty())
        return std::nullopt;

    return Token { textOf (rows[0][0]), number (rows[0][1]) != 0, rows[0][2].has_value(), number (rows[0][3]) };
}

std::optional<KeptAnswer> Tokens::claimKey (const std::string& token, const std::string& key,
                                            const std::string& requestHash, long long now)
{
    // RETURNING gives a row only when the insertion took place, so of two requests with the same
    // key at once, one gets the claim and the other goes on to read what is there.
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

void Tokens::keepAnswer (const std::string& token, const std::string& key, int status, const std::string& body)
{
    db.query ("UPDATE kept_answers SET status = $3, body = $4 WHERE token = $1 AND idempotency_key = $2",
              { token, key, (long long) status, body });
}

void Tokens::releaseKey (const std::string& token, const std::string& key)
{
    db.query ("DELETE FROM kept_answers WHERE token = $1 AND idempotency_key = $2", { token, key });
}
} // namespace rsahex
