// The private-key work must not depend on the exponent's bits nor on the value: valgrind counts every
// instruction a whole job executes, and the counts, unlike times, repeat exactly.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "run_tool.h"

#include <fstream>
#include <gtest/gtest.h>
#include <regex>

namespace
{
std::string modulus2048()
{
    std::ifstream file (std::string (RSAHEX_KEYS_DIR) + "/rsa2048.private");
    std::string key;
    std::getline (file, key);
    return key.substr (key.find (',') + 1);
}

double instructions (const std::vector<std::string>& args)
{
    std::vector<std::string> command = { "--tool=callgrind", "--callgrind-out-file=/dev/null", RSAHEX_EXECUTABLE };
    command.insert (command.end(), args.begin(), args.end());
    auto outcome = runProgram ("/usr/bin/valgrind", command, 120);

    std::smatch collected;
    EXPECT_TRUE (std::regex_search (outcome.err, collected, std::regex ("Collected : (\\d+)"))) << outcome.err;
    return std::stod (collected[1]);
}

// The largest count over the smallest, less one.
double spread (const std::vector<double>& counts)
{
    return *std::max_element (counts.begin(), counts.end()) / *std::min_element (counts.begin(), counts.end()) - 1;
}

TEST (ConstantTime, ExponentsOfOneLengthCostTheSame)
{
    // 2047 bits each: two 1 bits, every bit 1, and a mix.
    const std::string exponents[] = { "4" + std::string (510, '0') + "1", "7" + std::string (511, 'f'),
                                      "5" + std::string (255, 'a') + std::string (256, '3') };
    std::vector<double> counts;

    for (auto& exponent : exponents)
        counts.push_back (
            instructions ({ "-e", "a text of some length, well below the modulus", exponent + "," + modulus2048() }));

    EXPECT_LT (spread (counts), 0.01);
}

TEST (ConstantTime, ValuesOfOneLengthCostTheSame)
{
    const auto key = "5" + std::string (255, 'a') + std::string (256, '3') + "," + modulus2048();
    const std::string values[] = { "1" + std::string (499, '0'), std::string (500, 'f'),
                                   std::string (250, '9') + std::string (250, '6') };
    std::vector<double> counts;

    for (auto& value : values)
        counts.push_back (instructions ({ "-d", value, key }));

    EXPECT_LT (spread (counts), 0.0005);
}
} // namespace
