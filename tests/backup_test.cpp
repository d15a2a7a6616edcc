// Backups and their restore as doc/deployment.md gives them: rsahex-unlockd backup of a SQLite database while
// it serves parallel unlocks, and PostgreSQL's pg_dump and pg_restore; a server on what was put back
// delivers the machines delivered before.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "unlock_server_process.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <thread>

namespace
{
using Clock = std::chrono::steady_clock;

bool unlocked (const std::string& reply)
{
    return reply.rfind ("200 <MESSAGE message=\"This machine is now unlocked.\"><KEY>", 0) == 0;
}

std::string readOnlyToken (const std::string& db)
{
    auto made = unlockd ({ "token", "add", "--db", db, "--name", "backups", "--read-only" });
    return made.out.substr (0, made.out.find ('\n'));
}

// The machines a server's API says the licence of the address records.
std::set<std::string> recorded (int port, const std::string& token, const std::string& email)
{
    httplib::Client client ("127.0.0.1", port);
    httplib::Headers bearer { { "Authorization", "Bearer " + token } };
    auto found = client.Get ("/api/v1/licences?email=" + email, bearer);

    if (! found || found->status != 200)
    {
        ADD_FAILURE() << (found ? std::to_string (found->status) + " " + found->body : "no reply");
        return {};
    }

    auto id = nlohmann::json::parse (found->body)["items"][0]["id"];
    auto licence = client.Get ("/api/v1/licences/" + id.dump(), bearer);
    std::set<std::string> machines;

    if (! licence || licence->status != 200)
        return machines;

    auto shown = nlohmann::json::parse (licence->body);

    for (auto& machine : shown["recorded"])
        machines.insert (machine["machine"].get<std::string>());

    return machines;
}

// Four clients unlock new machines for three seconds; the backup is taken in the middle. Most of the
// last machines are still in the WAL then, beside the database's file.
TEST (Backup, ACopyTakenDuringParallelUnlocksHoldsEveryMachineDeliveredBeforeIt)
{
    TestDatabase database ("sqlite");
    ASSERT_EQ (addProduct (database).status, 0);
    ASSERT_EQ (addLicence (database.db, "ann@example.com", 100000).status, 0);
    auto token = readOnlyToken (database.db);
    UnlockServer server ({ "--db", database.db, "--listen", "127.0.0.1:0" });
    ASSERT_NE (server.port, 0) << server.log();

    std::mutex turn;
    std::vector<std::pair<std::string, Clock::time_point>> delivered;
    std::atomic<bool> stopping { false };
    std::vector<std::thread> clients;

    for (auto c = 0; c < 4; ++c)
        clients.emplace_back (
            [&, c]
            {
                for (auto i = 0; ! stopping; ++i)
                {
                    auto machine = "M" + std::to_string (c) + "-" + std::to_string (i);

                    if (unlocked (post (server.port, form ("ann@example.com", "pw-secret", machine))))
                    {
                        std::lock_guard<std::mutex> guard (turn);
                        delivered.emplace_back (machine, Clock::now());
                    }
                }
            });

    // Enough unlocks before the copy to show it holds them, however busy the machine: each one
    // hashes a password, so a loaded machine delivers few a second.
    auto enoughBy = Clock::now() + std::chrono::seconds (60);

    for (auto enough = false; ! enough && Clock::now() < enoughBy;)
    {
        std::this_thread::sleep_for (std::chrono::milliseconds (100));
        std::lock_guard<std::mutex> guard (turn);
        enough = delivered.size() > 10;
    }

    auto copy = database.folder.path + "/backup.db";
    auto began = Clock::now();
    auto backup = unlockd ({ "backup", "--db", database.db, copy });
    std::this_thread::sleep_for (std::chrono::milliseconds (1500));
    stopping = true;

    for (auto& client : clients)
        client.join();

    EXPECT_EQ (server.stop(), 0);
    ASSERT_EQ (backup.status, 0) << backup.err;
    EXPECT_EQ (backup.out + backup.err, "");
    struct stat made;
    ASSERT_EQ (stat (copy.c_str(), &made), 0);
    EXPECT_EQ (made.st_mode & 0777, 0600u);

    // Put back in a new folder, as doc/deployment.md says.
    ScratchFolder restored;
    ASSERT_EQ (runProgram ("/bin/mv", { copy, restored.path + "/licences.db" }).status, 0);
    UnlockServer again ({ "--db", restored.path + "/licences.db", "--listen", "127.0.0.1:0" });
    ASSERT_NE (again.port, 0) << again.log();
    auto kept = recorded (again.port, token, "ann@example.com");
    size_t before = 0;

    for (auto& [machine, at] : delivered)
        if (at < began)
        {
            ++before;
            EXPECT_EQ (kept.count (machine), 1u) << machine;
        }

    EXPECT_GT (before, 10u);
    EXPECT_GE (kept.size(), before);
    EXPECT_LE (kept.size(), delivered.size());
    EXPECT_EQ (again.stop(), 0);
}

// A backup never replaces a file, never makes a database, and leaves PostgreSQL to pg_dump.
TEST (Backup, WhatABackupRefuses)
{
    TestDatabase database ("sqlite");
    ASSERT_EQ (addProduct (database).status, 0);
    auto existing = database.folder.path + "/kept";
    ASSERT_EQ (runProgram ("/usr/bin/python3", { "-c", "open ('" + existing + "', 'w').write ('mine')" }).status, 0);
    auto missing = database.folder.path + "/none.db";
    auto copy = database.folder.path + "/copy.db";

    struct Case
    {
        std::vector<std::string> args;
        std::string message;
    };

    const Case cases[] = {
        { { "backup", "--db", database.db, existing },
          "rsahex-unlockd: " + existing + " exists: a backup never replaces a file\n" },
        { { "backup", "--db", missing, copy }, "rsahex-unlockd: cannot open " + missing + ": " },
        { { "backup", "--db", "postgresql:///postgres?host=/tmp", copy },
          "rsahex-unlockd: rsahex-unlockd backup copies a SQLite database: back up PostgreSQL with pg_dump -Fc, "
          "and restore it with pg_restore (see Backups and restore in doc/deployment.md)\n" },
        { { "backup", "--db", database.db }, "rsahex-unlockd: rsahex-unlockd backup needs a FILE; " },
    };

    for (auto& test : cases)
    {
        SCOPED_TRACE (test.args.back());
        auto ran = unlockd (test.args);
        EXPECT_EQ (ran.status, 1);
        EXPECT_EQ (ran.err.rfind (test.message, 0), 0u) << ran.err;
    }

    EXPECT_EQ (readFile (existing), "mine");
    struct stat none;
    EXPECT_NE (stat (missing.c_str(), &none), 0);
    EXPECT_NE (stat (copy.c_str(), &none), 0);
}

// PostgreSQL's own tools, as doc/deployment.md gives them: a dump in pg_dump's custom format while the
// server runs, restored into a new database.
TEST (Backup, PostgresqlDumpedAndRestoredDeliversTheSameMachines)
{
    TestDatabase database ("postgresql");
    ASSERT_EQ (addProduct (database).status, 0);
    ASSERT_EQ (addLicence (database.db, "ann@example.com", 5).status, 0);
    auto token = readOnlyToken (database.db);
    UnlockServer server ({ "--db", database.db, "--listen", "127.0.0.1:0" });
    ASSERT_NE (server.port, 0) << server.log();

    for (auto machine : { "M1", "M2", "M3" })
        EXPECT_TRUE (unlocked (post (server.port, form ("ann@example.com", "pw-secret", machine))));

    auto dump = database.folder.path + "/licences.dump";
    auto dumped = runProgram ("/usr/bin/pg_dump", { "-Fc", "-f", dump, "-d", database.db }, 120);
    ASSERT_EQ (dumped.status, 0) << dumped.err;
    EXPECT_EQ (server.stop(), 0);

    auto made = runSql (database.db, "CREATE DATABASE restored;\n");
    ASSERT_EQ (made.status, 0) << made.err;
    auto put =
        runProgram ("/usr/bin/pg_restore", { "--no-owner", "-d", database.cluster->url ("restored"), dump }, 120);
    ASSERT_EQ (put.status, 0) << put.err;
    UnlockServer again ({ "--db", database.cluster->url ("restored"), "--listen", "127.0.0.1:0" });
    ASSERT_NE (again.port, 0) << again.log();
    EXPECT_EQ (recorded (again.port, token, "ann@example.com"), (std::set<std::string> { "M1", "M2", "M3" }));
    EXPECT_TRUE (unlocked (post (again.port, form ("ann@example.com", "pw-secret", "M2"))));
    EXPECT_EQ (again.stop(), 0);
}
} // namespace
