// The options that take a whole number in a range, each rule stated once: the commands read the
// option's text by it, and the server can check a setting's value by it.
// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include <optional>
#include <string>

namespace rsahex
{
struct WholeNumberRule
{
    const char* option; // without the "--"
    long long least, most;
    const char* what; // "a whole number of machines from 0 to 1000"
};

namespace wholeNumbers
{
extern const WholeNumberRule deactivations, selfServiceFrees, keepDays, keepAuditDays, mailId;
}

// Digits alone, no more of them than the largest value has, and a value in the range; none when not.
std::optional<long long> readWholeNumber (const std::string& text, const WholeNumberRule& rule);

bool allows (const WholeNumberRule& rule, long long value);

// "--deactivations takes a whole number of machines from 0 to 1000": what a refusal says.
std::string ruleText (const WholeNumberRule& rule);
} // namespace rsahex
