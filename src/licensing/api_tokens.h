// Tokens of the vendor's API: 256 random bits with a prefix that says what they are, kept only as
// their SHA-256; and the answers kept for each token's idempotent creations.
// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include "store_part.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rsahex
{
// "ru_" and 43 characters of unpadded URL-safe base64.
std::string makeToken();

// The SHA-256 of the token's text, in hex, as the database keeps it.
std::string tokenHash (std::string_view token);

// A token of the vendor's API, as kept: its name and whether it may only read, never the token itself.
struct Token
{
    std::string name;
    bool readOnly = false, revoked = false;
    long long created = 0;
};

// An answer kept for an Idempotency-Key, with the hash of the request it answered.
struct KeptAnswer
{
    std::string requestHash, body;
    int status = 0;
};

class Tokens : public StorePart
{
public:
    using StorePart::StorePart;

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
};
} // namespace rsahex
