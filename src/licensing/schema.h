// The database's schema: whether it is the one this program made (LicenceStore::migrate makes it).
// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include "database.h"

namespace rsahex
{
// The database's schema is not this program's: a newer server upgraded it, or an older one was put
// back under a running server. The message says what to do.
struct SchemaMismatch : DatabaseError
{
    using DatabaseError::DatabaseError;
};

// Throws SchemaMismatch unless the database's schema is the one this program made: one read of a
// table of a few rows.
void checkSchema (Database& db);
} // namespace rsahex
