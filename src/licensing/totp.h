// Time-based one-time passwords as RFC 6238 makes them (HMAC-SHA1, steps of 30 seconds, 6 digits),
// and the text forms that an authenticator app reads a secret in.
// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include <optional>
#include <string>

namespace rsahex
{
constexpr long long totpSeconds = 30;

// The code of the step (the seconds since 1970 over 30), as RFC 4226 5.3 truncates it.
std::string totpCode (const std::string& secret, long long step);

// The step, of the one before now's, now's and the one after (for clocks a little apart), whose code
// it is; nothing for text that is not 6 digits or no code of those.
std::optional<long long> totpStepOf (const std::string& secret, const std::string& code, long long now);

// RFC 4648 6's base32, without its padding, as authenticator apps take a secret.
std::string base32 (const std::string& bytes);

// The otpauth:// URI that a QR code of the set-up holds: the issuer and account percent-encoded.
std::string otpauthUri (const std::string& issuer, const std::string& account, const std::string& secret);
} // namespace rsahex
