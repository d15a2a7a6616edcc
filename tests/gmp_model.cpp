// The transform's expected results, with GMP's arithmetic.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "gmp_model.h"

#include <algorithm>

// The first byte is the least significant, so "ab" becomes 0x6261.
mpz_class valueOf (const std::string& bytes)
{
    mpz_class value;
    mpz_import (value.get_mpz_t(), bytes.size(), -1, 1, 0, 0, bytes.data());
    return value;
}

std::string line (const mpz_class& value)
{
    return value.get_str (16) + "\n";
}

static mpz_class transformPiece (const mpz_class& piece, const mpz_class& exponent, const mpz_class& modulus)
{
    // The exponent is reduced by the modulus itself; when nothing remains, the piece passes
    // through unchanged instead of becoming 1.
    mpz_class reduced = exponent % modulus, result = piece;

    if (reduced != 0)
        mpz_powm (result.get_mpz_t(), piece.get_mpz_t(), reduced.get_mpz_t(), modulus.get_mpz_t());

    return result;
}

mpz_class piecewise (mpz_class value, const mpz_class& exponent, const mpz_class& modulus)
{
    mpz_class result;

    while (value != 0)
    {
        mpz_class piece = value % modulus;
        // Pieces come off lowest first and each later one pushes them up, so their order reverses:
        // with modulus 10 and exponent 1, 123 becomes 321 and 120 becomes 21.
        result = result * modulus + transformPiece (piece, exponent, modulus);
        value /= modulus;
    }

    return result;
}

mpz_class digitwise (const mpz_class& value, const mpz_class& exponent, int modulus)
{
    // GMP's digits for bases above 36: 0-9, A-Z, a-z.
    static const std::string digits = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    // Up to base 36 a negative base makes GMP write capitals, as the table has them.
    auto text = value.get_str (modulus > 36 ? modulus : -modulus);
    std::string mapped;

    for (auto d = 0; d < modulus; ++d)
        mapped += digits[transformPiece (d, exponent, modulus).get_ui()];

    for (auto& c : text)
        c = mapped[digits.find (c)];

    // Reversing the digits gives the same piece order as piecewise.
    std::reverse (text.begin(), text.end());
    return mpz_class (text, modulus);
}
