// TOTP codes on OpenSSL's HMAC.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "totp.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>

namespace rsahex
{
std::string totpCode (const std::string& secret, long long step)
{
    unsigned char counter[8];

    // Filled from the last byte back, so the step is laid out big-endian whatever the host's byte
    // order.
    for (int i = 7; i >= 0; --i, step >>= 8)
        counter[i] = (unsigned char) (step & 0xff);

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;

    // The length check guards the fixed index 19 below. A failure gives an empty string, which
    // totpStepOf turns down by its size.
    if (HMAC (EVP_sha1(), secret.data(), (int) secret.size(), counter, sizeof (counter), digest, &length) == nullptr ||
        length != 20)
        return {};

    // The low four bits give an offset of 0 to 15, so the four bytes read end at index 18 at the
    // latest.
    auto offset = digest[19] & 0x0f;
    // The top bit is dropped: bytes 81 00 00 05 give 0x01000005, or 16777221, and so the code
    // 777221.
    auto value = ((digest[offset] & 0x7fu) << 24) | ((unsigned) digest[offset + 1] << 16) |
                 ((unsigned) digest[offset + 2] << 8) | digest[offset + 3];
    char text[8];
    // Zeros pad the code to the six characters that totpStepOf compares: 1000042 gives 000042.
    std::snprintf (text, sizeof (text), "%06u", value % 1000000u);
    OPENSSL_cleanse (digest, sizeof (digest));
    return text;
}

std::optional<long long> totpStepOf (const std::string& secret, const std::string& code, long long now)
{
    if (secret.empty() || code.size() != 6 || code.find_first_not_of ("0123456789") != std::string::npos)
        return std::nullopt;

    // With now at 95, the steps tried are 2, 3 and 4; should two share a code, the earliest is
    // kept.
    std::optional<long long> found;

    // Every step of the window is computed, whichever matches, so that the time tells nothing.
    for (auto step = now / totpSeconds - 1; step <= now / totpSeconds + 1; ++step)
    {
        auto expected = totpCode (secret, step);

        // The sizes are compared first so that an empty code is not read past its end; found is
        // tested last so that a match does not skip later comparisons.
        if (expected.size() == code.size() && CRYPTO_memcmp (expected.data(), code.data(), code.size()) == 0 && ! found)
            found = step;
    }

    return found;
}

std::string base32 (const std::string& bytes)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    std::string text;
    unsigned buffer = 0;
    int bits = 0;

    for (auto c : bytes)
    {
        // Bits shifted out at the top were already written: at most four wait here before the next
        // eight come in.
        buffer = (buffer << 8) | (unsigned char) c;
        bits += 8;

        while (bits >= 5)
        {
            text += alphabet[(buffer >> (bits - 5)) & 31];
            bits -= 5;
        }
    }

    // The last one to four bits are filled with zeros on the right: the single byte FF gives 31,
    // then 28, so "74".
    if (bits > 0)
        text += alphabet[(buffer << (5 - bits)) & 31];

    return text;
}

namespace
{
std::string percentEncoded (const std::string& text)
{
    std::string encoded;

    for (auto c : text)
    {
        // Unsigned, or a byte above 7F could be sign-extended and overrun the two hex digits that
        // escaped has room for.
        auto byte = (unsigned char) c;

        if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') || c == '-' ||
            c == '.' || c == '_' || c == '~' || c == '@')
        {
            encoded += c;
        }
        else
        {
            char escaped[4];
            std::snprintf (escaped, sizeof (escaped), "%%%02X", byte);
            encoded += escaped;
        }
    }

    return encoded;
}
} // namespace

std::string otpauthUri (const std::string& issuer, const std::string& account, const std::string& secret)
{
    // A colon within either name becomes %3A, so the bare one is the separator. The digits and
    // period must stay in step with totpCode and totpSeconds.
    return "otpauth://totp/" + percentEncoded (issuer) + ":" + percentEncoded (account) + "?secret=" + base32 (secret) +
           "&issuer=" + percentEncoded (issuer) + "&algorithm=SHA1&digits=6&period=30";
}
} // namespace rsahex
