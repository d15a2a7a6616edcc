// Command lines and exactly what rsahex prints for them, checked byte for byte.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "run_tool.h"

#include <cstdlib>
#include <gtest/gtest.h>

namespace
{
const std::string flagMessage = "Specificy a flag for the job, -e or -d . . .";
const std::string keyMessage = "Hey, I need a private key bitch!";
const std::string textMessage = "What the fuck should I process? Gimme a string!";

// Exponent 1 and a modulus above every value used with it: the transform leaves the value as it is.
const std::string identity = "1,ffffffffff";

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

const Case cases[] = {
    // The arguments are checked in the order flag, key, text; only the first failure is reported.
    { "noArguments", {}, flagMessage },
    { "onlyFlag", { "-e" }, keyMessage },
    { "flagAndTextWithoutKey", { "-d", "ff" }, keyMessage },
    { "emptyText", { "-e", "", identity }, textMessage },
    { "emptyKey", { "-e", "abc", "" }, keyMessage },
    { "emptyFlag", { "", "abc", identity }, flagMessage },
    { "allEmpty", { "", "", "" }, flagMessage },
    { "unknownFlagWithoutKey", { "-x", "abc" }, keyMessage },
    { "unknownFlagWithoutText", { "-x", "", identity }, textMessage },

    // A flag that names no job runs nothing and says nothing.
    { "upperCaseFlag", { "-E", "abc", identity }, "" },
    { "doubleDash", { "--e", "abc", identity }, "" },
    { "noDash", { "d", "ff", identity }, "" },
    { "trailingBlank", { "-e ", "abc", identity }, "" },
    { "unknownFlagBadKey", { "-x", "abc", "nonsense" }, "" },

    { "argumentsAfterTheThirdIgnored", { "-e", "abc", identity, "-d", "zz" }, "636261\n" },
    { "blankTextIsPresent", { "-e", " ", identity }, "20\n" },

    // Encoding takes the text's bytes, least significant first.
    { "encodeAbc", { "-e", "abc", identity }, "636261\n" },
    { "encodeOneByte", { "-e", "a", identity }, "61\n" },
    { "encodeUtf8TakesItsOwnBytes", { "-e", "\xc3\xa9", identity }, "a9c3\n" },
    { "encodeHighBytes", { "-e", "\x01\x80\xff", identity }, "ff8001\n" },

    // Decoding reads hex digits in either case and skips everything else after the sign.
    { "decodePlain", { "-d", "636261", identity }, "636261\n" },
    { "decodePrefixAndSeparators", { "-d", "0x63 62:61", identity }, "636261\n" },
    { "decodeUpperCase", { "-d", "ABCDEF", identity }, "abcdef\n" },
    { "decodeLeadingZeros", { "-d", "000ff", identity }, "ff\n" },
    { "decodeDashFurtherOn", { "-d", "63-62-61", identity }, "636261\n" },
    { "decodeNegative", { "-d", "-636261", identity }, "0\n" },
    { "decodeWhiteSpaceThenMinus", { "-d", " \t\n\v\f\r-5", identity }, "0\n" },
    { "decodeMinusAfterOtherCharacter", { "-d", "x-5", identity }, "5\n" },
    { "decodeNoDigits", { "-d", "xyz", identity }, "0\n" },
    { "decodeZero", { "-d", "000", identity }, "0\n" },

    // Key texts: the exponent before the first comma, the whole rest is the modulus.
    { "keyUpperCaseAndPrefixes", { "-e", "abc", "0X1,0XFFFFFFFFFF" }, "636261\n" },
    { "keyBlanksInside", { "-e", "abc", " 1 , ff ff ff ff " }, "636261\n" },
    // 636261 in base 1000 is 636 and 261, put back the other way round; a modulus of 10 would give 162636.
    { "keySecondCommaJoinsModulus", { "-e", "abc", "1,10,00" }, "261636\n" },
    { "keyWithoutComma", { "-e", "abc", "1ffffffffff" }, "0\n" },
    { "keyOnlyComma", { "-e", "abc", "," }, "0\n" },
    { "keyStartsWithComma", { "-e", "abc", ",ffffffffff" }, "0\n" },
    { "keyEndsWithComma", { "-d", "ff", "1," }, "0\n" },
    { "keyOfBlanks", { "-e", "abc", "   " }, "0\n" },
    { "keyZeroExponent", { "-e", "abc", "0,ffffffffff" }, "0\n" },
    { "decodeWithUnusableKey", { "-d", "ff", "nonsense" }, "0\n" },
    { "textAndKeyZero", { "-d", "0", "1,0" }, "0\n" },

    // A modulus of 1 or -1 would never finish; it is an unusable key.
    { "modulusOne", { "-e", "abc", "3,1" }, "0\n" },
    { "modulusOneWithLeadingZeros", { "-d", "ff", "3,0001" }, "0\n" },
    { "modulusMinusOne", { "-e", "abc", "3,-1" }, "0\n" },
    { "modulusMinusOneDecoding", { "-d", "ffff", "1,-01" }, "0\n" },
};

class CommandLine : public testing::TestWithParam<Case>
{
};

TEST_P (CommandLine, PrintsExactlyThisAndSucceeds)
{
    auto outcome = runTool (GetParam().args);

    EXPECT_FALSE (outcome.timedOut);
    EXPECT_EQ (outcome.out, GetParam().out);
    EXPECT_EQ (outcome.err, "");
    EXPECT_EQ (outcome.status, 0);
}

INSTANTIATE_TEST_SUITE_P (Table, CommandLine, testing::ValuesIn (cases),
                          [] (const auto& info) { return info.param.name; });

// Under a tracer a debug build of the dependency would stop the process at its first assertion; the
// inputs it once asserted on must run as they do untraced.
TEST (CommandLine, RunsTheSameUnderATracer)
{
    const Case traced[] = {
        { "keyWithoutComma", { "-e", "abc", "nonsense" }, "0\n" },
        { "negativeValue", { "-d", "-5", "3,ca1" }, "0\n" },
        { "zeroValue", { "-d", "0", "3,ca1" }, "0\n" },
        { "nonAsciiText", { "-e", "\xc3\xa9", identity }, "a9c3\n" },
        { "nonAsciiKey",
          { "-e", "A",
            "11,\xff"
            "ca1" },
          "ae6\n" },
    };

    // A sanitized build's leak check cannot run under a tracer; the rest of its checks can.
    setenv ("ASAN_OPTIONS", "detect_leaks=0", 1);

    for (auto& c : traced)
    {
        SCOPED_TRACE (c.name);
        std::vector<std::string> args = { "-f", "-o", "/dev/null", RSAHEX_EXECUTABLE };
        args.insert (args.end(), c.args.begin(), c.args.end());
        auto outcome = runProgram ("/usr/bin/strace", args);

        EXPECT_EQ (outcome.out, c.out);
        EXPECT_EQ (outcome.err, "");
        EXPECT_EQ (outcome.status, 0);
    }
}

// The key text "-" is read from standard input, and then used as a key argument would be.
TEST (KeyFromStandardInput, WorksAsTheSameKeyArgumentWould)
{
    const std::string bound (1024 * 1024, ' ');
    const struct
    {
        std::string name;
        std::vector<std::string> args;
        std::string input, sameAs;
    } cases[] = {
        { "identityKey", { "-e", "abc", "-" }, identity + "\n", identity },
        { "toyKeyDecoding", { "-d", "ae6", "-" }, "ac1,ca1", "ac1,ca1" },
        { "empty", { "-e", "abc", "-" }, "", "" },
        { "blanks", { "-e", "abc", "-" }, "  \n", "  \n" },
        { "noComma", { "-d", "ff", "-" }, "nonsense", "nonsense" },
        { "endsAtAZeroByte", { "-e", "a", "-" }, std::string ("1,ff\0ffffff", 11), "1,ff" },
        { "exactlyTheBound", { "-e", "abc", "-" }, identity + bound.substr (identity.size()), identity },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto fromInput = runTool (c.args, StandardOutput::pipe, 60, {}, inputOf (c.input));
        auto args = c.args;
        args.back() = c.sameAs;
        auto fromArgument = runTool (args);

        EXPECT_EQ (fromInput.out, fromArgument.out);
        EXPECT_EQ (fromInput.err, "");
        EXPECT_EQ (fromInput.status, 0);
    }

    // Past the bound the key is unusable, as a key that is no key at all.
    auto tooLong = runTool ({ "-e", "abc", "-" }, StandardOutput::pipe, 60, {}, inputOf (identity + bound));
    EXPECT_EQ (tooLong.out, "0\n");
    EXPECT_EQ (tooLong.status, 0);

    auto closed = runTool ({ "-e", "abc", "-" }, StandardOutput::pipe, 60, {}, { StandardInput::Kind::closed, {} });
    EXPECT_EQ (closed.out, "");
    EXPECT_EQ (closed.err, "rsahex: cannot read the key from standard input: Bad file descriptor\n");
    EXPECT_EQ (closed.status, 1);

    // Without a flag there is no job, and standard input is not read.
    auto noFlag = runTool ({ "", "abc", "-" }, StandardOutput::pipe, 60, {}, { StandardInput::Kind::closed, {} });
    EXPECT_EQ (noFlag.out, flagMessage);
    EXPECT_EQ (noFlag.status, 0);
}

struct WriteFailure
{
    StandardOutput where;
    std::vector<std::string> args;
    std::string err;
};

TEST (Output, FailedWriteIsReportedWithStatusOne)
{
    const WriteFailure failures[] = {
        { StandardOutput::full, { "-e", "abc", identity }, "rsahex: write error: No space left on device\n" },
        { StandardOutput::full, {}, "rsahex: write error: No space left on device\n" },
        { StandardOutput::closed, { "-d", "ff", identity }, "rsahex: write error: Bad file descriptor\n" },
        { StandardOutput::closed, { "-x", "ff", identity }, "" }, // nothing to write, nothing failed
    };

    for (auto& f : failures)
    {
        auto outcome = runTool (f.args, f.where);
        SCOPED_TRACE (testing::Message() << "failure case " << &f - failures);

        EXPECT_EQ (outcome.err, f.err);
        EXPECT_EQ (outcome.status, f.err.empty() ? 0 : 1);
    }
}
} // namespace
