// rsahex against GMP's arithmetic on real RSA key pairs from 512 to 4096 bits.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "gmp_model.h"
#include "run_tool.h"

#include <fstream>
#include <gmpxx.h>
#include <gtest/gtest.h>
#include <random>

namespace
{
struct Key
{
    std::string text;
    mpz_class exponent, modulus;
};

Key loadKey (const std::string& name)
{
    std::ifstream file (std::string (RSAHEX_KEYS_DIR) + "/" + name);
    Key key;
    std::getline (file, key.text);

    auto comma = key.text.find (',');
    key.exponent.set_str (key.text.substr (0, comma), 16);
    key.modulus.set_str (key.text.substr (comma + 1), 16);
    return key;
}

// Bytes 1 to 255: a command-line argument cannot hold a zero byte.
std::string randomText (size_t length, unsigned seed)
{
    std::mt19937 random (seed);
    std::uniform_int_distribution<int> byte (1, 255);
    std::string text;

    while (text.size() < length)
        text += (char) byte (random);

    return text;
}

void expectLine (const std::vector<std::string>& args, const std::string& expected)
{
    auto outcome = runTool (args);

    EXPECT_FALSE (outcome.timedOut);
    EXPECT_EQ (outcome.out, expected);
    EXPECT_EQ (outcome.err, "");
    EXPECT_EQ (outcome.status, 0);
}

class KeyPair : public testing::TestWithParam<int>
{
protected:
    Key publicKey = loadKey ("rsa" + std::to_string (GetParam()) + ".public");
    Key privateKey = loadKey ("rsa" + std::to_string (GetParam()) + ".private");
    size_t modulusBytes = (mpz_sizeinbase (publicKey.modulus.get_mpz_t(), 2) + 7) / 8;
};

TEST_P (KeyPair, EncodingWithOneHalfDecodesWithTheOther)
{
    const std::pair<const Key*, const Key*> directions[] = { { &privateKey, &publicKey }, { &publicKey, &privateKey } };
    const std::string texts[] = { "abc", randomText (modulusBytes - 1, (unsigned) GetParam()) };

    for (auto [encoding, decoding] : directions)
    {
        for (auto& text : texts)
        {
            mpz_class encoded;
            mpz_powm (encoded.get_mpz_t(), valueOf (text).get_mpz_t(), encoding->exponent.get_mpz_t(),
                      encoding->modulus.get_mpz_t());

            expectLine ({ "-e", text, encoding->text }, line (encoded));
            expectLine ({ "-d", encoded.get_str (16), decoding->text }, line (valueOf (text)));
        }
    }
}

TEST_P (KeyPair, TextLongerThanTheModulusIsTransformedPieceByPiece)
{
    auto text = randomText (modulusBytes * 3 / 2, (unsigned) GetParam() + 1);
    ASSERT_GT (valueOf (text), publicKey.modulus);

    expectLine ({ "-e", text, publicKey.text },
                line (piecewise (valueOf (text), publicKey.exponent, publicKey.modulus)));
    expectLine ({ "-d", valueOf (text).get_str (16), privateKey.text },
                line (piecewise (valueOf (text), privateKey.exponent, privateKey.modulus)));
}

// Through both halves of a pair a value of many pieces comes back as it was, its zero pieces inside
// included, unless its lowest piece is zero: the lowest pieces end up the most significant, where
// zero pieces vanish, so a value comes back divided by the largest power of the modulus that divides it.
TEST_P (KeyPair, ValueComesBackUnlessItsLowestPieceIsZero)
{
    auto& n = publicKey.modulus;
    auto text = randomText (modulusBytes * 5 / 2, (unsigned) GetParam() + 2);
    mpz_class m (valueOf (randomText (modulusBytes / 2, (unsigned) GetParam() + 3)));

    struct Trip
    {
        mpz_class value, comesBack;
    };

    const Trip trips[] = {
        { valueOf (text), valueOf (text) },
        { m * n * n * n + m, m * n * n * n + m }, // zero pieces inside
        { m * n * n, m },                         // two zero pieces at the bottom
        { (m * n + 1) * n, m * n + 1 },
    };
    const std::pair<const Key*, const Key*> directions[] = { { &privateKey, &publicKey }, { &publicKey, &privateKey } };

    for (auto& trip : trips)
    {
        for (auto [there, back] : directions)
        {
            auto encoded = piecewise (trip.value, there->exponent, there->modulus);
            expectLine ({ "-d", trip.value.get_str (16), there->text }, line (encoded));
            expectLine ({ "-d", encoded.get_str (16), back->text }, line (trip.comesBack));
        }
    }

    // A text through the pair, the way a multi-block key file goes.
    auto encoded = piecewise (valueOf (text), privateKey.exponent, n);
    expectLine ({ "-e", text, privateKey.text }, line (encoded));
    expectLine ({ "-d", encoded.get_str (16), publicKey.text }, line (valueOf (text)));
}

INSTANTIATE_TEST_SUITE_P (Bits, KeyPair, testing::Values (512, 1024, 2048, 3072, 4096));
} // namespace
