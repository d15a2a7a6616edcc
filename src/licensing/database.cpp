// Choosing the database from what --db names.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "database.h"

namespace rsahex
{
bool isPostgresUrl (const std::string& where)
{
    return where.rfind ("postgresql://", 0) == 0 || where.rfind ("postgres://", 0) == 0;
}

std::unique_ptr<Database> openDatabase (const std::string& where, IfMissing ifMissing)
{
    return isPostgresUrl (where) ? openPostgres (where) : openSqlite (where, ifMissing);
}
} // namespace rsahex
