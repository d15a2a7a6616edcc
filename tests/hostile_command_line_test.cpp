// Command lines a careless or hostile caller could give: every byte value, the longest arguments
// Linux carries, odd keys. Each must end quickly with status 0, the right output and a silent stderr.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "gmp_model.h"
#include "run_tool.h"

#include <fstream>
#include <gtest/gtest.h>
#include <regex>

namespace
{
// Linux carries at most 32 pages in one argument, its terminating zero included.
constexpr size_t longestArgument = 131071;
constexpr int timeLimitSeconds = 20;

std::string everyByte()
{
    std::string bytes;

    for (auto b = 1; b < 256; ++b)
        bytes += (char) b;

    return bytes;
}

// The bytes as one number, the first byte least significant, in hex without leading zeros.
std::string valueOfBytes (const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;

    for (auto b = bytes.rbegin(); b != bytes.rend(); ++b)
        hex += { digits[(unsigned char) *b >> 4], digits[*b & 15] };

    return hex.substr (std::min (hex.find_first_not_of ('0'), hex.size() - 1));
}

std::string cycleOfBytes (size_t length)
{
    std::string bytes;

    while (bytes.size() < length)
        bytes += (char) (bytes.size() % 255 + 1);

    return bytes;
}

struct Case
{
    std::string name;
    std::vector<std::string> args;
    std::string out;
};

void PrintTo (const Case& c, std::ostream* os)
{
    *os << c.name;
}

std::vector<Case> hostileCases()
{
    const auto all = everyByte();
    const auto toy = std::string ("11,ca1"); // the toy pair: 0x41 encodes to ae6
    const auto longText = cycleOfBytes (4096);
    const auto zeros = [] (size_t n) { return std::string (n, '0'); };

    std::vector<Case> cases = {
        // Among the bytes 1 to 255 the hex digits read 0123456789ABCDEFabcdef, and the comma and
        // the minus sign are skipped.
        { "everyByteAsFlag", { all, "abc", toy }, "" },
        { "everyByteEncoded", { "-e", all, "1," + std::string (520, 'f') }, valueOfBytes (all) + "\n" },
        { "everyByteDecoded", { "-d", all, "1," + std::string (30, 'f') }, "123456789abcdefabcdef\n" },
        { "everyByteAsKey", { "-e", "A", all }, "0\n" },
        { "everyByteAsModulus", { "-e", "abc", "1," + all }, "636261\n" },

        { "longestFlag", { std::string (longestArgument, '-'), "abc", toy }, "" },
        { "longestTextUnusableKey", { "-e", std::string (longestArgument, 'z'), "3" }, "0\n" },
        { "longestDecodeTextOfLeadingZeros", { "-d", zeros (longestArgument - 3) + "ae6", "ac1,ca1" }, "41\n" },
        { "longestKeyOfLeadingZeros", { "-e", "A", zeros (65534) + "11," + zeros (65531) + "ca1" }, "ae6\n" },
        // The modulus 16^8200 is above the text's value, so the value comes back as it was.
        { "longTextBelowModulus", { "-e", longText, "1,1" + zeros (8200) }, valueOfBytes (longText) + "\n" },

        { "keyOnlyCommas", { "-e", "abc", ",,,,," }, "0\n" },
        { "keyOnlySigns", { "-e", "abc", "----" }, "0\n" },
        { "keySignsAroundComma", { "-d", "ff", "-,-" }, "0\n" },
        { "keyPlusSigns", { "-d", "ff", "+,+" }, "0\n" },
        // Modulus 10000: 636261 is the pieces 6261 and 63, put back the other way round.
        { "keySeveralCommas", { "-e", "abc", "1,,1,00,00" }, "62610063\n" },
        // The exponent is reduced modulo the modulus first: 16^2000 - 1 mod 3233 is 46, 65^46 mod 3233 is be6.
        { "keyHugeExponent", { "-e", "A", std::string (2000, 'f') + ",ca1" }, "be6\n" },
        // A negative modulus is unusable: with many (-1fff, any odd one over 32 bits) the transform
        // loops or grows its numbers without end.
        { "negativeModulusThatLoops", { "-d", "5", "3,-1fff" }, "0\n" },
        { "negativeOddModulusOver32Bits",
          { "-e", "helello", "ffffffffffffffff,-ff51b5c12902a293edb2a17899df0c58ac02885481c078f2b8c81" },
          "0\n" },
        { "negativeModulusFoundByFuzzer",
          { "-e", "helello",
            "100058ac0u2885481c078f2b8c81,-0XFF51b5c12902a\x01\n293edb2a\xcb\x9b\x9d\xca\x99\x9e\xca\xc8"
            "17899df0c58ac0u2885481c078f2b8c81,-0XFF51b5c12902a\x01\n293edb2a\xcb\x9b\x9d\xca\x99\x9e\xca\xc8"
            "1" },
          "0\n" },
        { "negativeSmallModulusFoundByFuzzer",
          { "-d",
            "\xaa\xaa\xaa\xaa\xaa\xaa\xaa"
            "0x5",
            "0AX1,-1XFF,,ff" },
          "0\n" },
        { "negativeModulusAfterWhiteSpace", { "-d", "ff", "3, \t-ca1" }, "0\n" },
        { "negativeModulusTwo", { "-e", "abc", "3,-2" }, "0\n" },
        // Modulus 2 cuts the value into its bits, lowest first, and puts them back reversed.
        { "modulusTwo", { "-e", "abc", "3,2" }, "432363\n" },
    };

    // Only these six count as white space before the sign; a no-break space does not.
    for (auto space : { ' ', '\t', '\n', '\v', '\f', '\r' })
        cases.push_back ({ "whiteSpaceBeforeMinus" + std::to_string ((int) space),
                           { "-d", std::string (1, space) + "-5", toy },
                           "0\n" });

    cases.push_back ({ "noBreakSpaceBeforeMinus", { "-d", "\xa0-41", "1,ca1" }, "41\n" });
    cases.push_back ({ "nextLineBeforeMinus", { "-d", "\x85-41", "1,ca1" }, "41\n" });
    return cases;
}

void expectQuietSuccess (const Outcome& outcome)
{
    EXPECT_FALSE (outcome.timedOut);
    EXPECT_EQ (outcome.err, "");
    EXPECT_EQ (outcome.status, 0);
}

class HostileCommandLine : public testing::TestWithParam<Case>
{
};

TEST_P (HostileCommandLine, EndsQuicklyWithTheRightOutput)
{
    auto outcome = runTool (GetParam().args, StandardOutput::pipe, timeLimitSeconds);

    expectQuietSuccess (outcome);
    EXPECT_EQ (outcome.out, GetParam().out);
}

INSTANTIATE_TEST_SUITE_P (Table, HostileCommandLine, testing::ValuesIn (hostileCases()),
                          [] (const auto& info) { return info.param.name; });

// The longest text with every shape of key, from a modulus of 2 to 4096 bits: each job ends quickly
// (but for the 4096-bit private key, whose 256 exponentiations take a few seconds), and prints what
// GMP works out.
struct LongJob
{
    std::string name, flag, keyText;
};

void PrintTo (const LongJob& job, std::ostream* os)
{
    *os << job.name;
}

std::string keyFile (const std::string& name)
{
    std::ifstream file (std::string (RSAHEX_KEYS_DIR) + "/" + name);
    std::string text;
    std::getline (file, text);
    return text;
}

std::vector<LongJob> longJobs()
{
    return {
        { "modulusTwo", "-e", "3,2" },
        { "modulusThreeExponentReducedToZero", "-e", "3,3" },
        { "modulusFive", "-e", "3,5" },
        { "modulusSixtyOne", "-e", "b,3d" },
        { "modulusThirtySix", "-d", "5,24" },
        { "modulus64Bits", "-e", "10001,ffffffffffffffc5" },
        { "modulus65Bits", "-d", "10001,1000000000000000d" },
        { "privateKey512", "-e", keyFile ("rsa512.private") },
        { "publicKey2048", "-d", keyFile ("rsa2048.public") },
        { "privateKey2048", "-e", keyFile ("rsa2048.private") },
        { "privateKey4096", "-d", keyFile ("rsa4096.private") },
    };
}

class LongestText : public testing::TestWithParam<LongJob>
{
};

TEST_P (LongestText, EndsQuicklyWithGmpsResult)
{
    auto& job = GetParam();
    // Two hex digits a byte: -d gets the longest hex text.
    auto text = cycleOfBytes (job.flag == "-e" ? longestArgument : longestArgument / 2);
    auto value = valueOf (text);
    auto argument = job.flag == "-e" ? text : value.get_str (16);

    auto comma = job.keyText.find (',');
    mpz_class exponent (job.keyText.substr (0, comma), 16), modulus (job.keyText.substr (comma + 1), 16);
    auto expected =
        modulus <= 62 ? digitwise (value, exponent, (int) modulus.get_ui()) : piecewise (value, exponent, modulus);

    auto outcome = runTool ({ job.flag, argument, job.keyText }, StandardOutput::pipe, timeLimitSeconds);
    expectQuietSuccess (outcome);
    EXPECT_EQ (outcome.out, line (expected));
}

INSTANTIATE_TEST_SUITE_P (Keys, LongestText, testing::ValuesIn (longJobs()),
                          [] (const auto& info) { return info.param.name; });

// A negative exponent follows the dependency's signed arithmetic; whatever comes out must still be
// one well-formed result line.
TEST (HostileKeys, NegativeExponentsGiveOneResultLine)
{
    const std::regex resultLine ("-?(0|[1-9a-f][0-9a-f]*)\n");
    const std::string keys[] = { "-3,ca1", "-1,ffffffffff", "-0,5", "-2,2",
                                 "-10001,c0b9a90db564d3f8de271b1ef3d3b08211e1bd85d8e7bd9e81ef75" };

    for (auto& key : keys)
    {
        for (auto job : { std::vector<std::string> { "-e", "abc", key }, { "-d", "123456789abcdef", key } })
        {
            SCOPED_TRACE (job[0] + " " + key);
            auto outcome = runTool (job, StandardOutput::pipe, timeLimitSeconds);

            expectQuietSuccess (outcome);
            EXPECT_TRUE (std::regex_match (outcome.out, resultLine)) << outcome.out;
            EXPECT_NE (outcome.out, "-0\n");
        }
    }
}

// A 16384-bit modulus and exponent keep one exponentiation busy for about a second.
const auto slowKey = std::string (4095, 'f') + "d," + std::string (4096, 'f');

// With the key on standard input, no read of the process list ever shows it.
TEST (ProcessList, KeyOnStandardInputIsNeverShown)
{
    // The "-" itself is blanked like any key argument.
    const auto head = std::string (RSAHEX_EXECUTABLE) + '\0' + "-e" + '\0' + "abc" + '\0';
    const auto shown = head + "-" + '\0', blanked = head + '\0' + '\0';
    std::vector<std::string> seen;

    auto outcome = runTool (
        { "-e", "abc", "-" }, StandardOutput::pipe, 120,
        [&] (pid_t pid)
        {
            auto cmdline = commandLineOf (pid);

            if (! cmdline.empty())
                seen.push_back (cmdline);
        },
        inputOf (slowKey));

    expectQuietSuccess (outcome);
    EXPECT_GT (seen.size(), 10u);

    for (auto& cmdline : seen)
    {
        EXPECT_EQ (cmdline.find ("fffffffff"), std::string::npos);
        EXPECT_TRUE (cmdline == shown || cmdline == blanked) << cmdline;
    }
}

// While a slow job runs, the process list shows the flag and the text but not the key.
TEST (ProcessList, KeyIsBlankedWhileTheJobRuns)
{
    const auto key = slowKey;
    const std::string head = std::string (RSAHEX_EXECUTABLE) + '\0' + "-e" + '\0' + "abc" + '\0';
    const auto shown = head + key + '\0';
    const auto blanked = head + std::string (key.size(), '\0') + '\0';
    std::vector<std::string> seen;

    auto outcome = runTool ({ "-e", "abc", key }, StandardOutput::pipe, 120,
                            [&] (pid_t pid)
                            {
                                auto cmdline = commandLineOf (pid);

                                if (! cmdline.empty()) // empty once the process has ended
                                    seen.push_back (cmdline);
                            });

    // A read that races the process's exit can come back cut short at a page; it must still be the
    // start of one of the two.
    auto startOf = [] (const std::string& whole, const std::string& part)
    { return whole.compare (0, part.size(), part) == 0; };
    std::vector<std::string> complete;

    for (auto& cmdline : seen)
    {
        EXPECT_TRUE (startOf (shown, cmdline) || startOf (blanked, cmdline));

        if (cmdline.size() == shown.size())
            complete.push_back (cmdline);
    }

    expectQuietSuccess (outcome);
    ASSERT_FALSE (complete.empty());
    EXPECT_EQ (complete.back(), blanked);
    EXPECT_GT (std::count (complete.begin(), complete.end(), blanked), 1);
}
} // namespace
