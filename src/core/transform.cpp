// The transform, piece by piece, with the value split and joined by divide and conquer.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "transform.h"

#include "hex_reading.h"

#include <vector>

namespace rsahex
{
// Constant time keeps a private exponent from showing in the time a job takes. Every RSA modulus is
// odd and far longer than a machine word, and so is every private exponent. An exponent of one word
// or less is a public one (65537, 3), or a private one that the public key gives away (Wiener's
// attack); a modulus of one word is factored at once. Neither has a secret left to keep, and both
// would pay the constant-time exponentiation's fixed cost, a full word of squarings at the least,
// for every one of a long value's pieces. They take the library's plain exponentiation, as even
// moduli must.
static bool needsConstantTime (const BIGNUM* exponent, const BIGNUM* modulus)
{
    return BN_is_odd (modulus) && BN_num_bits (modulus) > BN_BITS2 && BN_num_bits (exponent) > BN_BITS2;
}

static BigNumber reducedExponent (const HexText& text, const BIGNUM* modulus, BN_CTX* context)
{
    auto magnitude = magnitudeOf (text);

    // The dependency reduces the exponent modulo the modulus, keeps its sign aside, and then uses
    // only the bits of what is left: a negative exponent works as its magnitude. The library's plain
    // exponentiation refuses an exponent marked constant-time.
    auto exponent = newBigNumber();

    if (needsConstantTime (magnitude.get(), modulus))
    {
        BN_set_flags (magnitude.get(), BN_FLG_CONSTTIME);
        BN_set_flags (exponent.get(), BN_FLG_CONSTTIME);
    }

    check (BN_nnmod (exponent.get(), magnitude.get(), modulus, context));
    return exponent;
}

Key makeKey (const juce::String& keyText)
{
    Key key;

    if (! keyText.containsChar (','))
        return key;

    // Read in place: a copy of the exponent's text would be freed uncleared.
    auto comma = keyText.getCharPointer();

    while (*comma != ',')
        ++comma;

    auto exponentText = readHexText (keyText.getCharPointer(), comma);
    auto modulusText = readHexText (comma + 1, keyText.getCharPointer().findTerminatingNull());

    // Dividing by 1 leaves a value as large as it was, so the dependency's transform never ends; with
    // a negative modulus its signed arithmetic loops or grows without end for many moduli, and no real
    // modulus is negative. Both make a key as unusable as one without a modulus.
    // A zero exponent is unusable too, but one that the reduction makes zero is not.
    auto unusable =
        modulusText.negative || modulusText.digits.empty() || modulusText.digits == "1" || exponentText.digits.empty();

    if (unusable)
    {
        clearDigits (exponentText);
        return key;
    }

    auto modulus = magnitudeOf (modulusText);
    auto context = newSecureContext();
    auto exponent = reducedExponent (exponentText, modulus.get(), context.get());
    clearDigits (exponentText);

    if (BN_is_odd (modulus.get()))
    {
        key.montgomery.reset (BN_MONT_CTX_new());
        check (key.montgomery != nullptr);
        check (BN_MONT_CTX_set (key.montgomery.get(), modulus.get(), context.get()));
    }

    key.exponent = std::move (exponent);
    key.modulus = std::move (modulus);
    return key;
}

bool isUsable (const Key& key)
{
    return key.modulus != nullptr;
}

namespace
{
struct Job
{
    const Key& key;
    BN_CTX* context;
    std::vector<BigNumber> powers; // powers[j] is the modulus to the power 2^j
};

// One piece, below the modulus, raised to the exponent in place.
void transformPiece (Job& job, BIGNUM* piece)
{
    auto& key = job.key;

    // The dependency's square-and-multiply starts from the piece itself, so an exponent reduced to
    // zero leaves the piece as it is.
    if (BN_is_zero (key.exponent.get()))
        return;

    BN_CTX_start (job.context);
    auto result = BN_CTX_get (job.context);
    check (result != nullptr);

    if (BN_get_flags (key.exponent.get(), BN_FLG_CONSTTIME))
        check (BN_mod_exp_mont_consttime (result, piece, key.exponent.get(), key.modulus.get(), job.context,
                                          key.montgomery.get()));
    else if (key.montgomery)
        check (
            BN_mod_exp_mont (result, piece, key.exponent.get(), key.modulus.get(), job.context, key.montgomery.get()));
    else
        check (BN_mod_exp (result, piece, key.exponent.get(), key.modulus.get(), job.context));

    check (BN_copy (piece, result) != nullptr);
    BN_CTX_end (job.context);
}

// A value below powers[level] holds exactly 2^level pieces, counting the zero ones at its top. Each
// half is transformed, and the low half's result becomes the high half of the whole.
void transformBlock (Job& job, BIGNUM* value, int level)
{
    if (level == 0)
        return transformPiece (job, value);

    auto& half = job.powers[(size_t) level - 1];
    BN_CTX_start (job.context);
    auto low = BN_CTX_get (job.context);
    auto high = BN_CTX_get (job.context);
    check (high != nullptr);

    check (BN_div (high, low, value, half.get(), job.context));
    transformBlock (job, low, level - 1);
    transformBlock (job, high, level - 1);

    check (BN_mul (value, low, half.get(), job.context));
    check (BN_add (value, value, high));
    BN_CTX_end (job.context);
}

// A value of one or more pieces, without zero pieces at its top. power, when not null, receives the
// modulus to the power of the number of pieces, which the caller needs to put its own pieces above.
void transformValue (Job& job, BIGNUM* value, BIGNUM* power)
{
    auto level = (int) job.powers.size() - 1;

    while (level > 0 && BN_cmp (job.powers[(size_t) level].get(), value) > 0)
        --level;

    if (level == 0 && BN_cmp (job.key.modulus.get(), value) > 0)
    {
        transformPiece (job, value);

        if (power != nullptr)
            check (BN_copy (power, job.key.modulus.get()) != nullptr);

        return;
    }

    auto& block = job.powers[(size_t) level];
    BN_CTX_start (job.context);
    auto low = BN_CTX_get (job.context);
    auto high = BN_CTX_get (job.context);
    auto highPower = BN_CTX_get (job.context);
    check (highPower != nullptr);

    check (BN_div (high, low, value, block.get(), job.context));
    transformBlock (job, low, level);
    transformValue (job, high, highPower);

    check (BN_mul (value, low, highPower, job.context));
    check (BN_add (value, value, high));

    if (power != nullptr)
        check (BN_mul (power, block.get(), highPower, job.context));

    BN_CTX_end (job.context);
}

// The modulus to the powers 2^j that a value of this size can hold, the largest no more than the value
// or the modulus itself.
std::vector<BigNumber> powersFor (const BIGNUM* value, const BIGNUM* modulus, BN_CTX* context)
{
    std::vector<BigNumber> powers;
    powers.push_back (newBigNumber());
    check (BN_copy (powers.back().get(), modulus) != nullptr);

    // A square has at least 2b - 1 bits: past the value's length it cannot be needed.
    while (2 * BN_num_bits (powers.back().get()) - 1 <= BN_num_bits (value))
    {
        auto square = newBigNumber();
        check (BN_sqr (square.get(), powers.back().get(), context));

        if (BN_cmp (square.get(), value) > 0)
            break;

        powers.push_back (std::move (square));
    }

    return powers;
}
} // namespace

void applyKey (const Key& key, BIGNUM* value)
{
    if (! isUsable (key) || BN_is_zero (value) || BN_is_negative (value))
    {
        BN_zero (value);
        return;
    }

    auto context = newSecureContext();
    Job job { key, context.get(), powersFor (value, key.modulus.get(), context.get()) };
    transformValue (job, value, nullptr);
}
} // namespace rsahex
