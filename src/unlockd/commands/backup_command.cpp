// backup: a consistent copy of a SQLite database, taken while servers write to it.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "commands.h"

#include "command_failure.h"
#include "in_store.h"

#include "database.h"
#include "progress.h"

namespace rsahex
{
namespace commands
{
// A copy, never a change: the database is not brought up to date first.
int backUp (Options& options)
{
    if (isPostgresUrl (options.at ("db")))
        fail ("rsahex-unlockd backup copies a SQLite database: back up PostgreSQL with pg_dump -Fc, and restore "
              "it with pg_restore (see Backups and restore in doc/deployment.md)");

    requireDatabase (options.at ("db"));
    Progress progress ("pages copied", 0);
    auto problem = backupSqlite (options.at ("db"), options.at ("file"),
                                 [&progress] (long long done, long long total)
                                 {
                                     progress.setTotal (total);
                                     progress.update (done);
                                 });
    progress.finish();

    if (! problem)
        fail (problem.reason());

    return 0;
}
} // namespace commands
} // namespace rsahex
