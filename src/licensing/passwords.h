// Passwords are kept only as Argon2id hashes, and checked in the same time whether or not a licence
// was found.
// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include <cstddef>
#include <string>

namespace rsahex
{
constexpr size_t shortestPassword = 8; // characters

// What the refusals say a password must have.
extern const std::string passwordRule;

// A password that may be set, wherever it is set (the commands, the API, the customer's link), as NIST
// SP 800-63B (5.1.1.2) asks: at least 8 characters, counted as Unicode code points of valid UTF-8, so
// that "ääää" is 4 of them, not 8; at most longest::password bytes, and no NUL. A password given to be
// checked is only bounded: one set before this rule still unlocks.
bool isPassword (const std::string& password);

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
