// The health probe's and the pruner's threads, each with a connection of its own that a failure
// replaces.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "upkeep.h"

#include "licence_store.h"
#include "log_file.h"

#include <ctime>

namespace rsahex
{
// Runs two background threads that live as long as their objects: one checks the database on
// demand, the other deletes old rows at start and then about every six hours. databaseState()
// raises a question number and waits; run() checks the database without holding the mutex, then
// publishes the number and its answer together. Both destructors set stopping under the mutex,
// notify and join, so they wait for work under way.
HealthProbe::HealthProbe (const std::string& where) : database (where), thread ([this] { run(); })
{
}

HealthProbe::~HealthProbe()
{
    {
        std::lock_guard<std::mutex> lock (mutex);
        stopping = true;
    }

    changed.notify_all();
    thread.join();
}

std::string HealthProbe::databaseState()
{
    // With asked at 4 and answered at 3, the caller joins question 4; with both at 4, it raises
    // asked to 5.
    std::unique_lock<std::mutex> lock (mutex);

    // A question under way is waited for; one not asked yet is asked.
    auto question = asked > answered ? asked : ++asked;
    changed.notify_all();
    // The wait releases the mutex so that run() can publish. A caller that gives up after a second
    // leaves its question pending, and later callers join it.
    return changed.wait_for (lock, std::chrono::seconds (1), [&] { return answered >= question; }) ? answer
                                                                                                   : "no answer";
}

void HealthProbe::run()
{
    std::unique_ptr<Database> connection;

    for (;;)
    {
        unsigned long long question = 0;

        {
            std::unique_lock<std::mutex> lock (mutex);
            changed.wait (lock, [this] { return stopping || asked > answered; });

            if (stopping)
                return;

            question = asked;
        }

        // Stands when a DatabaseError is caught below, so a failed check still answers its
        // question at once.
        std::string answers = "no answer";

        try
        {
            if (connection == nullptr)
                connection = openDatabase (database, IfMissing::refuse);

            checkSchema (*connection);
            answers = "ok";
        }
        catch (const SchemaMismatch&)
        {
            // Caught before its base class, so the connection stays open and the next question
            // checks its schema again.
            answers = "schema";
        }
        catch (const DatabaseError&)
        {
            connection.reset();
        }

        {
            std::lock_guard<std::mutex> lock (mutex);
            answered = question;
            answer = answers;
        }

        changed.notify_all();
    }
}

Pruner::Pruner (const std::string& where, long long days, std::optional<long long> auditDays)
    : database (where), keepDays (days), keepAuditDays (auditDays), thread ([this] { run(); })
{
}

Pruner::~Pruner()
{
    {
        std::lock_guard<std::mutex> lock (mutex);
        stopping = true;
    }

    changed.notify_all();
    thread.join();
}

void Pruner::run()
{
    for (;;)
    {
        try
        {
            auto connection = openDatabase (database, IfMissing::refuse);
            // What a newer schema keeps, this server does not know how long to keep.
            checkSchema (*connection);
            LicenceStore store (*connection, "server");
            auto now = (long long) std::time (nullptr);
            std::optional<long long> auditBefore;

            // Days become seconds: 30 days put the limit 2592000 seconds before now. Without
            // keepAuditDays the limit stays empty.
            if (keepAuditDays)
                auditBefore = now - *keepAuditDays * 86400;

            auto deleted = store.prune (now - keepDays * 86400, auditBefore);

            if (deleted > 0)
                logLine ("rsahex-unlockd: pruned " + std::to_string (deleted) + " rows older than " +
                         std::to_string (keepDays) + " days" +
                         (keepAuditDays ? ", the audit trail's older than " + std::to_string (*keepAuditDays) + " days"
                                        : std::string()));
        }
        catch (const DatabaseError& failure)
        {
            logLine (std::string ("rsahex-unlockd: pruning: database: ") + failure.what());
        }

        // Taken only after the pruning. The predicate is tested before sleeping, so a stop
        // requested meanwhile ends the thread without the six-hour wait.
        std::unique_lock<std::mutex> lock (mutex);

        if (changed.wait_for (lock, std::chrono::hours (6), [this] { return stopping; }))
            return;
    }
}
} // namespace rsahex
