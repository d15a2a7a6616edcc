// Passwords are kept only as Argon2id hashes, and checked in the same time whether or not a licence
// was found.
#pragma once

#include <string>

namespace rsahex
{
// Starts libsodium; false when it cannot.
bool startPasswords();

// The hash to store, in libsodium's string form; empty when memory ran out.
std::string hashPassword (const std::string& password);

enum class PasswordCheck
{
    matches,
    differs,
    failed // no answer: memory ran out, or the stored hash cannot be read
};

// Checks the password against a stored hash, or, with no hash, against one that no password matches,
// at the same cost.
PasswordCheck checkPassword (const std::string& password, const std::string* storedHash);

// Told each check's duration in seconds, for a server's metrics; set once, before any check.
void watchPasswordChecks (void (*watcher) (double seconds));
} // namespace rsahex
