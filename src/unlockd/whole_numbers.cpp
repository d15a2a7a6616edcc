// The whole-number options' rules and their one reading.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "whole_numbers.h"

namespace rsahex
{
namespace wholeNumbers
{
const WholeNumberRule deactivations { "deactivations", 0, 1000, "a whole number of machines from 0 to 1000" };
const WholeNumberRule selfServiceFrees { "self-service-frees", 0, 9999, "a whole number of machines from 0 to 9999" };
const WholeNumberRule keepDays { "keep-days", 1, 36500, "a whole number of days from 1 to 36500" };
const WholeNumberRule keepAuditDays { "keep-audit-days", 1, 36500, "a whole number of days from 1 to 36500" };
const WholeNumberRule mailId { "id", 0, 999999999999999999, "a mail's number, as mail list shows it" };
} // namespace wholeNumbers

std::optional<long long> readWholeNumber (const std::string& text, const WholeNumberRule& rule)
{
    // The digits' bound keeps std::stoll within a long long, leading zeros and all.
    if (text.empty() || text.size() > std::to_string (rule.most).size() ||
        text.find_first_not_of ("0123456789") != std::string::npos)
        return std::nullopt;

    auto value = std::stoll (text);
    return allows (rule, value) ? std::optional<long long> (value) : std::nullopt;
}

bool allows (const WholeNumberRule& rule, long long value)
{
    return value >= rule.least && value <= rule.most;
}

std::string ruleText (const WholeNumberRule& rule)
{
    return std::string ("--") + rule.option + " takes " + rule.what;
}
} // namespace rsahex
