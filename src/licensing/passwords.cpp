// Argon2id with libsodium's interactive limits: about a tenth of a second and 64 MiB a check. Hashes
// are made by libsodium and checked by the reference implementation (libargon2), which takes each
// check's memory from its caller.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "passwords.h"

#include "check_memory.h"
#include "field_bounds.h"
#include "plain_text.h"

#include <argon2.h>
#include <sodium.h>

#include <chrono>
#include <cstdint>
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

int takeMemory (uint8_t** memory, size_t bytes)
{
    *memory = takeCheckMemory (bytes);
    return *memory != nullptr ? ARGON2_OK : ARGON2_MEMORY_ALLOCATION_ERROR;
}

void giveBackMemory (uint8_t* memory, size_t bytes)
{
    giveBackCheckMemory (memory, bytes);
}

// The tag of the password with the stored costs and salt, made into `made`; false when memory ran out
// or the costs are beyond Argon2's.
bool remake (const std::string& password, const StoredHash& stored, std::vector<unsigned char>& made)
{
    if (password.size() > UINT32_MAX || stored.passes > UINT32_MAX || stored.kibibytes > UINT32_MAX)
        return false;

    argon2_context context {};
    context.out = made.data();
    context.outlen = (uint32_t) made.size();
    // Read only: without ARGON2_FLAG_CLEAR_PASSWORD, Argon2 does not write to the password.
    context.pwd = reinterpret_cast<uint8_t*> (const_cast<char*> (password.data()));
    context.pwdlen = (uint32_t) password.size();
    context.salt = const_cast<uint8_t*> (stored.salt);
    context.saltlen = (uint32_t) sizeof (stored.salt);
    context.t_cost = (uint32_t) stored.passes;
    context.m_cost = (uint32_t) stored.kibibytes;
    context.lanes = 1;
    context.threads = 1;
    context.version = ARGON2_VERSION_13;
    context.allocate_cbk = takeMemory;
    context.free_cbk = giveBackMemory;
    context.flags = ARGON2_DEFAULT_FLAGS;
    return argon2_ctx (&context, Argon2_id) == ARGON2_OK;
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
// made here with the stored parameters and salt, so that a failure is told apart from a mismatch, in
// memory that the checks hand on to each other.
PasswordCheck checkPassword (const std::string& password, const std::string* storedHash)
{
    auto& text = storedHash != nullptr ? *storedHash : unmatchableHash();
    StoredHash stored;

    if (text.empty() || ! readHash (text, stored) || stored.kibibytes > crypto_pwhash_MEMLIMIT_MAX / 1024)
        return PasswordCheck::failed;

    std::vector<unsigned char> made (stored.tag.size());
    auto started = std::chrono::steady_clock::now();
    auto hashed = remake (password, stored, made);

    if (checkWatcher != nullptr)
        checkWatcher (std::chrono::duration<double> (std::chrono::steady_clock::now() - started).count());

    if (! hashed)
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
