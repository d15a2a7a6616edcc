// The server's own work on its database, beside the requests: the health probe, and the pruning of
// what is kept no longer than the vendor says.
// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace rsahex
{
// Asks the database one question at a time on a thread and connection of its own, so that a
// database that hangs holds that thread alone, and a health check never waits more than a second.
class HealthProbe
{
public:
    explicit HealthProbe (const std::string& database);
    ~HealthProbe();

    // "ok" when the database answers within a second with the schema this server made; else why not:
    // "no answer", or "schema" when it answers with another's, which this server answers 503 to.
    std::string databaseState();

private:
    void run();

    std::string database;
    std::mutex mutex;
    std::condition_variable changed;
    unsigned long long asked = 0, answered = 0;
    std::string answer = "no answer";
    bool stopping = false;
    std::thread thread;
};

// Deletes what is older than the days given once at the start, then every 6 hours.
class Pruner
{
public:
    Pruner (const std::string& database, long long keepDays, std::optional<long long> keepAuditDays);
    ~Pruner();

private:
    void run();

    std::string database;
    long long keepDays;
    std::optional<long long> keepAuditDays;
    std::mutex mutex;
    std::condition_variable changed;
    bool stopping = false;
    std::thread thread;
};
} // namespace rsahex
