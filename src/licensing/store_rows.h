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

// The columns licenceOf reads, with the account's password and the machines recorded.
constexpr const char* licenceColumns =
    "SELECT l.id, l.product, l.email, l.user_name, l.machines, l.expires, "
    "COALESCE((SELECT a.password_hash FROM accounts a WHERE a.email_key = l.email_key), l.password_hash), l.revoked, "
    "(SELECT COUNT(*) FROM machines m WHERE m.licence = l.id) FROM licences l ";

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
