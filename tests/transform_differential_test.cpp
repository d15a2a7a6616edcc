// The transform against the dependency's own juce::RSAKey::applyToValue, in-process, on a seeded table
// of key shapes and values of one to many pieces: the two must agree digit for digit.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "values.h"

#include <gtest/gtest.h>
#include <juce_cryptography/juce_cryptography.h>
#include <random>

using namespace rsahex;

namespace
{
juce::String asString (const std::string& bytes)
{
    return juce::String (juce::CharPointer_ASCII (bytes.c_str()));
}

std::string dependencyResult (const std::string& keyText, const std::string& valueText)
{
    juce::RSAKey key (asString (keyText));
    juce::BigInteger value;
    value.parseString (asString (valueText), 16);
    key.applyToValue (value);
    return value.toString (16).toStdString();
}

std::string ourResult (const std::string& keyText, const std::string& valueText)
{
    auto key = makeKey (asString (keyText));
    auto value = valueOfHex (asString (valueText));
    applyKey (key, value.get());
    return hexDigitsOf (value.get());
}

class Random
{
public:
    explicit Random (unsigned seed) : generator (seed)
    {
    }

    // A hex number of exactly this many bits (its top bit set), odd or even as asked.
    std::string number (int bits, bool odd)
    {
        std::string digits;

        for (auto i = 0; i < (bits + 3) / 4; ++i)
            digits += "0123456789abcdef"[generator() % 16];

        auto top = (bits - 1) % 4;
        digits[0] = "0123456789abcdef"[(1 << top) | (int) (generator() % (1u << top))];
        auto last = std::string ("0123456789abcdef").find (digits.back());
        digits.back() = "0123456789abcdef"[odd ? (last | 1) : (last & 14)];
        return digits;
    }

private:
    std::mt19937 generator;
};

// n^k * m + c, in hex, worked out with the library's plain arithmetic.
std::string powerTimes (const std::string& modulus, int k, const std::string& m, const std::string& c)
{
    auto context = newSecureContext();
    auto n = valueOfHex (asString (modulus)), result = valueOfHex (asString (m)), add = valueOfHex (asString (c));

    for (auto i = 0; i < k; ++i)
        check (BN_mul (result.get(), result.get(), n.get(), context.get()));

    check (BN_add (result.get(), result.get(), add.get()));
    return hexDigitsOf (result.get());
}

struct Shape
{
    std::string name, modulus;
};

std::vector<Shape> moduli()
{
    Random random (2026);
    std::vector<Shape> shapes = {
        { "two", "2" },
        { "three", "3" },
        { "four", "4" },
        { "toy", "ca1" },
        { "largest32Bit", "ffffffff" },
        { "33BitOdd", "100000001" },
        { "34BitOdd", "200000001" },
        { "34BitEven", "200000000" },
    };

    for (auto bits : { 40, 64, 65, 100, 127, 256, 512 })
    {
        shapes.push_back ({ "odd" + std::to_string (bits), random.number (bits, true) });
        shapes.push_back ({ "even" + std::to_string (bits), random.number (bits, false) });
    }

    // The dependency's transform is slow at these lengths, and far slower for even moduli: fewer values.
    shapes.push_back ({ "odd1024", random.number (1024, true) });
    shapes.push_back ({ "odd2048", random.number (2048, true) });
    return shapes;
}

std::vector<std::string> exponentsFor (const std::string& modulus, Random& random)
{
    auto bits = (int) modulus.size() * 4;
    return {
        "1",
        "2",
        "3",
        "10001",
        random.number (std::max (2, bits - 1), true), // a private exponent's length
        random.number (bits, false),
        modulus,                           // reduced to zero
        powerTimes (modulus, 1, "3", "0"), // a multiple
        powerTimes (modulus, 1, "1", "1"), // reduced to one
        random.number (bits * 3, true),    // larger than the modulus
        "-3",
        "-10001",
        "-00" + random.number (bits, true),
        "-" + modulus,
    };
}

std::vector<std::string> valuesFor (const std::string& modulus, Random& random)
{
    auto bits = (int) modulus.size() * 4;

    if (bits > 512)
        return { random.number (bits - 2, false), powerTimes (modulus, 1, "5", "7") };

    return {
        "1",
        random.number (std::max (1, bits - 2), false), // one piece
        powerTimes (modulus, 1, "1", "-1"),            // n - 1
        modulus,                                       // pieces 0 and 1
        powerTimes (modulus, 3, "1", "0"),             // three zero pieces, then 1
        powerTimes (modulus, 4, "5", "7"),             // zero pieces inside
        random.number (bits * 5 + 3, true),            // many pieces
        random.number (bits * 9 + 1, false),
    };
}

void PrintTo (const Shape& shape, std::ostream* os)
{
    *os << shape.name;
}

class Modulus : public testing::TestWithParam<Shape>
{
};

TEST_P (Modulus, AgreesWithTheDependencyForEveryExponentAndValue)
{
    auto& modulus = GetParam().modulus;
    Random random ((unsigned) modulus.size());

    for (auto& exponent : exponentsFor (modulus, random))
    {
        auto keyText = exponent + "," + modulus;

        for (auto value : valuesFor (modulus, random))
        {
            SCOPED_TRACE ("key " + keyText + " value " + value);
            ASSERT_EQ (ourResult (keyText, value), dependencyResult (keyText, value));
        }
    }
}

INSTANTIATE_TEST_SUITE_P (Shapes, Modulus, testing::ValuesIn (moduli()),
                          [] (const auto& info) { return info.param.name; });
// Key texts whose numbers need the reading rule: blanks, prefixes, a second comma, signs.
TEST (Transform, AgreesWithTheDependencyOnOddKeyTexts)
{
    const std::string keyTexts[] = {
        " 0x11 , 0xCA1",
        "11,c,a,1",
        "\t\n-11,ca1",
        "-0011,ca1",
        "x-11,ca1",
        "1-1,ca1",
        "-f0f0,ca1",
        "-ffffffffffffffffffffffffff,ca1",
        "-1,fffffffffffffffffff",
        "11,0000ca1",
        "-,ca1x",
        "3,+5",
    };

    for (auto& keyText : keyTexts)
        for (auto value : { "41", "abcdef0123456789abcdef", "ca1" })
        {
            SCOPED_TRACE (keyText + " value " + value);
            ASSERT_EQ (ourResult (keyText, value), dependencyResult (keyText, value));
        }
}

// The reading rule against the dependency's own reader, negative numbers and their odd magnitude included.
TEST (HexReading, ReadsAsTheDependencyReads)
{
    const std::string texts[] = {
        "",
        "0",
        "000",
        "ff",
        "FF",
        "0x1F",
        " \t\n\v\f\r7",
        "\xa0-7",
        "-",
        "-0",
        "-00",
        "-7",
        "-12",
        "-0012",
        "-1f2e3d",
        "- 1 2",
        "1-2",
        "--5",
        "-x5",
        "-fffffffffffffffffffffffffffffffff1",
        "z-9",
        "\xff\x80"
        "a",
    };

    for (auto& text : texts)
    {
        SCOPED_TRACE (text);
        juce::BigInteger value;
        value.parseString (asString (text), 16);
        ASSERT_EQ (hexDigitsOf (valueOfHex (asString (text)).get()), value.toString (16).toStdString());
    }
}
} // namespace
