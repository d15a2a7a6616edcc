// Tokens of the vendor's API: 256 random bits with a prefix that says what they are, kept only as
// their SHA-256.
#pragma once

#include <string>
#include <string_view>

namespace rsahex
{
// "ru_" and 43 characters of unpadded URL-safe base64.
std::string makeToken();

// The SHA-256 of the token's text, in hex, as the database keeps it.
std::string tokenHash (std::string_view token);
} // namespace rsahex
