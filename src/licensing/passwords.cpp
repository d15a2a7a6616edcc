// Argon2id with libsodium's interactive limits: about a tenth of a second and 64 MiB a check.
#include "passwords.h"

#include <sodium.h>

namespace rsahex
{
std::string hashPassword (const std::string& password)
{
    char hash[crypto_pwhash_STRBYTES];

    if (crypto_pwhash_str_alg (hash, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                               crypto_pwhash_MEMLIMIT_INTERACTIVE, crypto_pwhash_ALG_ARGON2ID13) != 0)
        return {};

    return hash;
}

namespace
{
// Made once, from random bytes, so that no password matches it.
const std::string& unmatchableHash()
{
    static const std::string hash = []
    {
        unsigned char secret[32];
        randombytes_buf (secret, sizeof (secret));
        auto made = hashPassword (std::string ((const char*) secret, sizeof (secret)));
        sodium_memzero (secret, sizeof (secret));
        return made;
    }();

    return hash;
}
} // namespace

bool startPasswords()
{
    return sodium_init() >= 0;
}

bool passwordMatches (const std::string& password, const std::string* storedHash)
{
    auto& hash = storedHash != nullptr ? *storedHash : unmatchableHash();
    auto matches = crypto_pwhash_str_verify (hash.c_str(), password.data(), password.size()) == 0;
    return matches && storedHash != nullptr;
}
} // namespace rsahex
