// Reading the store's rows, for the files that hold its statements.
// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include "store_part.h"

#include <optional>
#include <string>

namespace rsahex
{
inline long long number (const std::optional<std::string>& text)
{
    return text ? std::stoll (*text) : 0;
}

inline std::string textOf (const std::optional<std::string>& text)
{
    return text.value_or (std::string());
}

// The key of the attempts from a machine that a licence records: "LICENCE MACHINE".
inline std::string machineKeyOf (long long licenceId, const std::string& machine)
{
    return std::to_string (licenceId) + " " + machine;
}

// The one list of a licence's columns, in licenceOf's order, from the table named (licences, or
// the name a SELECT gives it): the account's password, else the licence's own from before the
// account had one, and the machines recorded. An UPDATE's RETURNING names the table itself.
inline std::string licenceColumnsOf (const std::string& table)
{
    auto t = table + ".";
    return t + "id, " + t + "product, " + t + "email, " + t + "user_name, " + t + "machines, " + t + "expires, " +
           "COALESCE((SELECT a.password_hash FROM accounts a WHERE a.email_key = " + t + "email_key), " + t +
           "password_hash), " + t + "revoked, (SELECT COUNT(*) FROM machines m WHERE m.licence = " + t + "id)";
}

// The licences as l, for a WHERE to follow.
inline const std::string licenceColumns = "SELECT " + licenceColumnsOf ("l") + " FROM licences l ";

inline LicenceRecord licenceOf (const Row& row)
{
    LicenceRecord licence;
    licence.id = number (row[0]);
    licence.product = textOf (row[1]);
    licence.email = textOf (row[2]);
    licence.user = textOf (row[3]);
    licence.machines = number (row[4]);
    licence.expires = textOf (row[5]);
    licence.passwordHash = textOf (row[6]);
    licence.revoked = row[7].has_value();
    licence.used = number (row[8]);
    return licence;
}
} // namespace rsahex
