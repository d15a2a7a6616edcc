// Argon2id with libsodium's interactive limits: about a tenth of a second and 64 MiB a check.
#include "passwords.h"

#include "field_bounds.h"
#include "plain_text.h"

#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <vector>

namespace rsahex
{
namespace
{
// A hash as hashPassword stores it: $argon2id$v=19$m=KIB,t=PASSES,p=1$SALT$TAG, base64 unpadded.
struct StoredHash
{
    unsigned long long passes = 0, kibibytes = 0;
    unsigned char salt[crypto_pwhash_SALTBYTES] {};
    std::vector<unsigned char> tag;
};

void (*checkWatcher) (double) = nullptr;

bool readBase64 (const std::string& text, unsigned char* bytes, size_t most, size_t& length)
{
    const char* end = nullptr;
    return sodium_base642bin (bytes, most, text.data(), text.size(), nullptr, &length, &end,
                              sodium_base64_VARIANT_ORIGINAL_NO_PADDING) == 0 &&
           end == text.data() + text.size();
}

bool readHash (const std::string& text, StoredHash& hash)
{
    auto salt = text.rfind ('$');

    if (salt == std::string::npos || salt == 0)
        return false;

    auto saltStart = text.rfind ('$', salt - 1);
    unsigned long long passes = 0, kibibytes = 0, lanes = 0;
    int read = 0;

    if (saltStart == std::string::npos ||
        std::sscanf (text.c_str(), "$argon2id$v=19$m=%llu,t=%llu,p=%llu$%n", &kibibytes, &passes, &lanes, &read) != 3 ||
        (size_t) read != saltStart + 1 || lanes != 1)
        return false;

    size_t saltLength = 0, tagLength = 0;
    hash.tag.resize (crypto_pwhash_BYTES_MAX < 128 ? crypto_pwhash_BYTES_MAX : 128);

    if (! readBase64 (text.substr (saltStart + 1, salt - saltStart - 1), hash.salt, sizeof (hash.salt), saltLength) ||
        saltLength != sizeof (hash.salt) ||
        ! readBase64 (text.substr (salt + 1), hash.tag.data(), hash.tag.size(), tagLength) ||
        tagLength < crypto_pwhash_BYTES_MIN)
        return false;

    hash.tag.resize (tagLength);
    hash.passes = passes;
    hash.kibibytes = kibibytes;
    return true;
}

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

const std::string passwordRule = "at least " + std::to_string (shortestPassword) + " characters and at most " +
                                 std::to_string (longest::password) + " bytes of UTF-8, without NUL";

bool isPassword (const std::string& password)
{
    if (password.size() > longest::password || ! isUtf8 (password) || password.find ('\0') != std::string::npos)
        return false;

    // Each character of valid UTF-8 has one byte that does not continue another.
    size_t characters = 0;

    for (auto c : password)
        characters += ((unsigned char) c & 0xc0) != 0x80;

    return characters >= shortestPassword;
}

std::string hashPassword (const std::string& password)
{
    char hash[crypto_pwhash_STRBYTES];

    if (crypto_pwhash_str_alg (hash, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                               crypto_pwhash_MEMLIMIT_INTERACTIVE, crypto_pwhash_ALG_ARGON2ID13) != 0)
        return {};

    return hash;
}

bool startPasswords()
{
    return sodium_init() >= 0;
}

// libsodium's own check answers a hash that ran out of memory as a password that differs. The hash is
// made here with the stored parameters and salt, so that a failure is told apart from a mismatch.
PasswordCheck checkPassword (const std::string& password, const std::string* storedHash)
{
    auto& text = storedHash != nullptr ? *storedHash : unmatchableHash();
    StoredHash stored;

    if (text.empty() || ! readHash (text, stored) || stored.kibibytes > crypto_pwhash_MEMLIMIT_MAX / 1024)
        return PasswordCheck::failed;

    std::vector<unsigned char> made (stored.tag.size());
    auto started = std::chrono::steady_clock::now();
    auto hashed = crypto_pwhash (made.data(), made.size(), password.data(), password.size(), stored.salt, stored.passes,
                                 (size_t) stored.kibibytes * 1024, crypto_pwhash_ALG_ARGON2ID13);

    if (checkWatcher != nullptr)
        checkWatcher (std::chrono::duration<double> (std::chrono::steady_clock::now() - started).count());

    if (hashed != 0)
        return PasswordCheck::failed;

    auto same = sodium_memcmp (made.data(), stored.tag.data(), made.size()) == 0;
    sodium_memzero (made.data(), made.size());
    return same && storedHash != nullptr ? PasswordCheck::matches : PasswordCheck::differs;
}

void watchPasswordChecks (void (*watcher) (double seconds))
{
    checkWatcher = watcher;
}
} // namespace rsahex
