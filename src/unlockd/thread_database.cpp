// The worker threads' connections to the database.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "thread_database.h"

#include "log_file.h"
#include "metrics.h"
#include "schema.h"

#include <memory>
#include <mutex>

namespace rsahex
{
namespace
{
// Keeps one connection per thread in a thread-local pointer, opened on first use, so no lock
// guards it. connection() checks the schema at each call, and databaseFailed() drops the
// connection after other database errors.
thread_local std::unique_ptr<Database> threadDatabase;
} // namespace

Database& uncheckedConnection (const std::string& where)
{
    if (threadDatabase == nullptr)
        threadDatabase = openDatabase (where, IfMissing::refuse);

    return *threadDatabase;
}

Database& connection (const std::string& where)
{
    auto& database = uncheckedConnection (where);
    checkSchema (database);
    return database;
}

void adviseOnce (const std::string& advice)
{
    static std::mutex turn;
    static std::string said;
    std::lock_guard<std::mutex> guard (turn);

    // Only the latest advice is remembered, so an earlier text that returns after a different one
    // is logged again.
    if (advice == said)
        return;

    said = advice;
    logLine ("rsahex-unlockd: " + advice + "; meanwhile it answers 503 to whatever needs the database");
}

HttpReply databaseFailed (HttpReply reply, const DatabaseError& failure)
{
    if (dynamic_cast<const SchemaMismatch*> (&failure) != nullptr)
        adviseOnce (failure.what());
    else
    {
        // This destroys the object that uncheckedConnection() returned by reference: the thread
        // must not use that reference afterwards.
        threadDatabase.reset();
        metrics().countDatabaseError();
    }

    reply.outcome = std::string ("database: ") + failure.what();
    return reply;
}
} // namespace rsahex
