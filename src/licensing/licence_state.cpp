// A licence's state from its row and the time, and its names in each door's words.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "licence_state.h"

#include "key_loading.h"

#include <vector>

namespace rsahex
{
// Works out a licence's state from its row and a time in seconds, and puts it into words.
// licenceState asks for revoked, then for expired through hasExpired, then for a missing password;
// what passes all three is active. recordedStateCondition states the same order in SQL, where
// waiting falls under active.
bool hasExpired (const std::string& expires, long long now)
{
    juce::Time day;

    if (expires.empty())
        return false;

    return ! readDay (expires, day) || day.toMilliseconds() <= now * 1000;
}

LicenceStanding licenceState (const LicenceRecord& licence, long long now)
{
    if (licence.revoked)
        return LicenceStanding::revoked;

    if (hasExpired (licence.expires, now))
        return LicenceStanding::expired;

    return licence.passwordHash.empty() ? LicenceStanding::waiting : LicenceStanding::active;
}

const char* stateName (LicenceStanding state)
{
    switch (state)
    {
        case LicenceStanding::waiting:
            return "waiting";
        case LicenceStanding::expired:
            return "expired";
        case LicenceStanding::revoked:
            return "revoked";
        case LicenceStanding::active:
            break;
    }

    return "active";
}

const char* recordedState (LicenceStanding state)
{
    return state == LicenceStanding::waiting ? "active" : stateName (state);
}

namespace
{
std::string oneOf (const std::string& text, const std::vector<std::string>& values)
{
    std::string list;

    for (auto& value : values)
        list += (list.empty() ? "'" : ", '") + value + "'";

    return text + " IN (" + list + ")";
}

// The two-digit texts of the numbers below 100 that step divides.
std::vector<std::string> multiplesOf (int step)
{
    std::vector<std::string> result;

    for (auto n = 0; n < 100; n += step)
        result.push_back ({ (char) ('0' + n / 10), (char) ('0' + n % 10) });

    return result;
}

// readDay's rule for a day after 1970, in SQL: the form dddd-dd-dd, and a day that its month has.
std::string readableDay (const std::string& e)
{
    std::vector<std::string> digits;

    for (auto c = '0'; c <= '9'; ++c)
        digits.push_back ({ c });

    auto sql = "length(" + e + ") = 10 AND substr(" + e + ", 5, 1) = '-' AND substr(" + e + ", 8, 1) = '-'";

    for (auto at : { 1, 2, 3, 4, 6, 7, 9, 10 })
        sql += " AND " + oneOf ("substr(" + e + ", " + std::to_string (at) + ", 1)", digits);

    auto month = "substr(" + e + ", 6, 2)", day = "substr(" + e + ", 9, 2)";
    auto months = multiplesOf (1);
    months.erase (months.begin());
    months.resize (12);
    auto centuries = multiplesOf (4), years = centuries;
    years.erase (years.begin()); // a year that ends in 00 leaps by its century
    auto leap = "(" + oneOf ("substr(" + e + ", 3, 2)", years) + " OR (substr(" + e + ", 3, 2) = '00' AND " +
                oneOf ("substr(" + e + ", 1, 2)", centuries) + "))";
    return sql + " AND substr(" + e + ", 1, 4) >= '1970' AND " + oneOf (month, months) + " AND " + day +
           " >= '01' AND (" + day + " <= '28' OR (" + day + " IN ('29', '30') AND " + month + " <> '02') OR (" + day +
           " = '31' AND " + oneOf (month, { "01", "03", "05", "07", "08", "10", "12" }) + ") OR (" + day +
           " = '29' AND " + leap + "))";
}
} // namespace

std::string expiredCondition (const std::string& today)
{
    return "(l.expires IS NOT NULL AND l.expires <> '' AND (l.expires <= " + today + " OR NOT (" +
           readableDay ("l.expires") + ")))";
}

std::string unexpiredCondition (const std::string& today)
{
    return "NOT " + expiredCondition (today);
}

const char* recordedStateCondition (const std::string& recordedState)
{
    static const auto revoked = std::string ("l.revoked IS NOT NULL"),
                      expired = "l.revoked IS NULL AND " + expiredCondition ("?"),
                      active = "l.revoked IS NULL AND " + unexpiredCondition ("?");

    if (recordedState == "revoked")
        return revoked.c_str();

    if (recordedState == "expired")
        return expired.c_str();

    if (recordedState == "active")
        return active.c_str();

    return nullptr;
}
} // namespace rsahex
