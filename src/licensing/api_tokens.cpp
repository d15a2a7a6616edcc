// Making and hashing the vendor's API tokens with libsodium.
#include "api_tokens.h"

#include <sodium.h>

namespace rsahex
{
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

std::string tokenHash (std::string_view token)
{
    unsigned char digest[crypto_hash_sha256_BYTES];
    char hex[sizeof (digest) * 2 + 1];
    crypto_hash_sha256 (digest, (const unsigned char*) token.data(), token.size());
    return sodium_bin2hex (hex, sizeof (hex), digest, sizeof (digest));
}
} // namespace rsahex
