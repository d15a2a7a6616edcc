// The records the server keeps while everything happens at once: the vendor's commands beside parallel
// unlocks, a connection ended by the database as it commits, parallel guesses at one or two servers,
// crashes, and a machine short of memory. Every test is on loopback and bounded in time.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "unlock_server_process.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace
{
using Clock = std::chrono::steady_clock;

const char* const tryLater = "<ERROR error=\"The server cannot answer now; please try again later.\"/>";
const char* const wrong = "200 <ERROR error=\"The e-mail address or the password is wrong.\"/>";
const std::regex locked ("200 <ERROR error=\"Too many wrong passwords for this e-mail address: try again after "
                         "[0-9:]{5} UTC on [0-9-]{10}\\.\"/>");

bool unlocked (const std::string& reply)
{
    return reply.rfind ("200 <MESSAGE message=\"This machine is now unlocked.\"><KEY>", 0) == 0;
}

// How many of the replies to guesses were checked and found wrong. The rest must have been told to
// wait: with the message given, or, on a machine too busy to judge the first ones in time, to try
// again later.
int checkedGuesses (const std::vector<std::string>& replies, const std::regex& waitMessage)
{
    auto checked = 0;

    for (auto& reply : replies)
    {
        if (reply == wrong)
            ++checked;
        else if (reply != std::string ("503 ") + tryLater)
            EXPECT_TRUE (std::regex_match (reply, waitMessage)) << reply;
    }

    return checked;
}

// The machines the vendor's listing shows for a licence.
std::set<std::string> machinesOf (const std::string& db, const std::string& email)
{
    auto listed = unlockd ({ "machine", "list", "--db", db, "--product", product, "--email", email });
    EXPECT_EQ (listed.status, 0) << listed.err;
    std::set<std::string> machines;
    std::istringstream lines (rowsOf (listed.out));

    for (std::string line; std::getline (lines, line);)
        machines.insert (line.substr (0, line.find ('\t')));

    return machines;
}

// SQLite's own check of the whole file, by SQLite itself.
std::string integrityOf (const std::string& path)
{
    sqlite3* connection = nullptr;
    std::string result = "cannot open";

    if (sqlite3_open_v2 (path.c_str(), &connection, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK)
    {
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2 (connection, "PRAGMA integrity_check", -1, &statement, nullptr);
        result.clear();

        while (sqlite3_step (statement) == SQLITE_ROW)
            result += (const char*) sqlite3_column_text (statement, 0);

        sqlite3_finalize (statement);
    }

    sqlite3_close (connection);
    return result;
}

// SQL run by PostgreSQL's own client; what it printed, one value a line.
std::string psql (const std::string& url, const std::string& sql)
{
    auto ran = runProgram ("/usr/bin/psql", { "-X", "-q", "-t", "-A", "-v", "ON_ERROR_STOP=1", "-d", url, "-c", sql });
    EXPECT_EQ (ran.status, 0) << sql << ": " << ran.err;
    return ran.out;
}

class Records : public testing::TestWithParam<std::string>
{
protected:
    void SetUp() override
    {
        auto added = addProduct (database);
        ASSERT_EQ (added.status, 0) << added.err;
    }

    void addLicence (const std::string& email, int machines)
    {
        auto added = ::addLicence (db, email, machines);
        ASSERT_EQ (added.status, 0) << added.err;
    }

    void expectIntact()
    {
        if (GetParam() == "sqlite")
            EXPECT_EQ (integrityOf (db), "ok");
    }

    TestDatabase database { GetParam() };
    ScratchFolder& folder = database.folder;
    const std::string& db = database.db;
};

// Each of the vendor's commands, again and again, while products unlock: nothing fails, and every
// machine that was given a key file is on its licence.
TEST_P (Records, VendorCommandsRunWhileTheServerAnswers)
{
    addLicence ("ann@example.com", 40);
    addLicence ("bob@example.com", 3);
    UnlockServer server ({ "--db", db, "--listen", "127.0.0.1:0" });
    ASSERT_NE (server.port, 0) << server.log();
    std::atomic<bool> done { false };
    std::mutex lock;
    std::set<std::string> delivered;
    std::vector<std::string> faults;
    std::vector<std::thread> clients;

    for (auto t = 0; t < 6; ++t)
        clients.emplace_back (
            [&, t]
            {
                for (auto n = 0; ! done; ++n)
                {
                    auto machine = "A" + std::to_string (t) + "X" + std::to_string (n);
                    auto reply = post (server.port, form ("ann@example.com", "pw-secret", machine));
                    auto other =
                        post (server.port, form ("bob@example.com", "pw-secret", "B" + std::to_string (n % 5)));
                    std::lock_guard<std::mutex> guard (lock);

                    if (unlocked (reply))
                        delivered.insert (machine);

                    for (auto& answer : { reply, other })
                        if (answer.rfind ("200 ", 0) != 0)
                            faults.push_back (answer);
                }
            });

    // Three rounds of every command, with the clients unlocking all the while.
    for (auto rounds = 0; rounds < 3; ++rounds)
    {
        auto customer = "c" + std::to_string (rounds) + "@example.com";
        auto bob = std::vector<std::string> { "--db", db, "--product", product, "--email", "bob@example.com" };
        const std::vector<std::vector<std::string>> commands = {
            { "licence", "list", "--db", db },
            { "product", "list", "--db", db },
            { "machine", "list", "--db", db, "--product", product, "--email", "ann@example.com" },
            { "licence", "add", "--db", db, "--product", product, "--email", customer, "--machines", "2" },
            { "licence", "password", "--db", db, "--product", product, "--email", "bob@example.com" },
            { "licence", "revoke", "--db", db, "--product", product, "--email", customer },
            { "machine", "free", "--db", db, "--product", product, "--email", "bob@example.com", "--machine",
              "B" + std::to_string (rounds % 5) },
        };

        for (auto& command : commands)
        {
            auto ran = unlockd (command, inputOf ("pw-secret\n"));
            auto nothingToFree = ran.err.find (" has no machine B") != std::string::npos;
            EXPECT_TRUE (ran.status == 0 || (command[1] == "free" && nothingToFree))
                << command[0] << " " << command[1] << ": " << ran.err;
        }

        EXPECT_LE (machinesOf (db, "bob@example.com").size(), 3u);
    }

    done = true;

    for (auto& client : clients)
        client.join();

    EXPECT_EQ (server.stop(), 0);
    EXPECT_TRUE (faults.empty()) << faults.size() << " answers of 500 or more, the first: " << faults.front()
                                 << server.log();
    auto recorded = machinesOf (db, "ann@example.com");
    EXPECT_LE (recorded.size(), 40u);
    EXPECT_FALSE (delivered.empty());

    for (auto& machine : delivered)
        EXPECT_TRUE (recorded.count (machine)) << machine << " has a key file but is not on the licence";

    expectIntact();
}

// Guesses for one address, all at once, at one server or at two that share the database: no more
// than the limit are checked, and the rest are told to wait.
TEST_P (Records, ParallelGuessesNeverPassTheLimit)
{
    addLicence ("ann@example.com", 3);

    for (auto servers : { 1, 2 })
    {
        // An address with a licence, then one without: both are guessed at alike.
        auto email = servers == 1 ? "ann@example.com" : "zed@example.com";
        std::vector<std::unique_ptr<UnlockServer>> running;

        for (auto i = 0; i < servers; ++i)
        {
            running.push_back (std::make_unique<UnlockServer> (
                std::vector<std::string> { "--db", db, "--listen", "127.0.0.1:0", "--behind-proxy", "127.0.0.1" }));
            ASSERT_NE (running.back()->port, 0) << running.back()->log();
        }

        // Each from an address of its own, so that only the address's limit applies.
        auto replies = allAtOnce (60,
                                  [&] (size_t i)
                                  {
                                      return post (running[i % running.size()]->port,
                                                   form (email, "guess " + std::to_string (i), "L1"),
                                                   { { "X-Forwarded-For", "198.51.100." + std::to_string (i) } });
                                  });
        auto wrongs = checkedGuesses (replies, locked);
        EXPECT_LE (wrongs, 10) << servers << " servers";
        EXPECT_GE (wrongs, 1);

        for (auto& server : running)
            EXPECT_EQ (server->stop(), 0);
    }

    expectIntact();
}

// Servers killed in the middle of parallel activations, and started again: every machine that was sent
// a key file is recorded, and no licence holds more machines than it allows.
TEST_P (Records, ACrashLosesNoDeliveredMachine)
{
    addLicence ("ann@example.com", 30);
    std::set<std::string> delivered;
    std::mutex lock;

    for (auto round = 0; round < 4; ++round)
    {
        UnlockServer server ({ "--db", db, "--listen", "127.0.0.1:0" });
        ASSERT_NE (server.port, 0) << server.log();
        std::atomic<bool> stop { false };
        std::vector<std::thread> clients;

        for (auto t = 0; t < 8; ++t)
            clients.emplace_back (
                [&, t]
                {
                    for (auto n = 0; ! stop; ++n)
                    {
                        auto machine =
                            "R" + std::to_string (round) + "T" + std::to_string (t) + "N" + std::to_string (n);
                        auto reply = post (server.port, form ("ann@example.com", "pw-secret", machine));

                        if (unlocked (reply))
                        {
                            std::lock_guard<std::mutex> guard (lock);
                            delivered.insert (machine);
                        }

                        if (reply.rfind ("no reply", 0) == 0)
                            break;
                    }
                });

        // Killed once a few machines have unlocked in this round (or after 20 s, on a machine very
        // busy), at a moment that differs from round to round.
        size_t before;
        {
            std::lock_guard<std::mutex> guard (lock);
            before = delivered.size();
        }
        auto deadline = Clock::now() + std::chrono::seconds (20);

        while (Clock::now() < deadline)
        {
            {
                std::lock_guard<std::mutex> guard (lock);

                if (delivered.size() >= before + 3)
                    break;
            }

            std::this_thread::sleep_for (std::chrono::milliseconds (10));
        }

        std::this_thread::sleep_for (std::chrono::milliseconds (37 * round));
        server.kill();
        stop = true;

        for (auto& client : clients)
            client.join();

        expectIntact();
    }

    // A server starts on what the others left.
    UnlockServer server ({ "--db", db, "--listen", "127.0.0.1:0" });
    ASSERT_NE (server.port, 0) << server.log();
    auto recorded = machinesOf (db, "ann@example.com");
    EXPECT_LE (recorded.size(), 30u);
    ASSERT_GE (delivered.size(), 4u);

    for (auto& machine : delivered)
        EXPECT_TRUE (recorded.count (machine)) << machine << " has a key file but is not on the licence";

    auto known = *delivered.begin();
    EXPECT_TRUE (unlocked (post (server.port, form ("ann@example.com", "pw-secret", known))));
    EXPECT_EQ (server.stop(), 0);
    expectIntact();
}

// Someone who knows only the address locks it for new machines, never for the machines that the
// licence already records: those answer to a count of their own.
TEST_P (Records, OthersGuessesNeverLockOutARecordedMachine)
{
    addLicence ("ann@example.com", 4);
    UnlockServer server ({ "--db", db, "--listen", "127.0.0.1:0", "--behind-proxy", "127.0.0.1" });
    ASSERT_NE (server.port, 0) << server.log();
    auto from = [&] (const std::string& machine, const std::string& password, const std::string& client) {
        return post (server.port, form ("ann@example.com", password, machine), { { "X-Forwarded-For", client } });
    };
    ASSERT_TRUE (unlocked (from ("M1", "pw-secret", "198.51.100.1")));
    ASSERT_TRUE (unlocked (from ("M2", "pw-secret", "198.51.100.2")));

    // Guesses, all at once: how many were checked.
    auto guesses = [&] (const std::string& machine, const std::string& client, const std::regex& waitMessage)
    {
        return checkedGuesses (
            allAtOnce (30, [&] (size_t i) { return from (machine, "guess " + std::to_string (i), client); }),
            waitMessage);
    };

    const std::regex machineLocked ("200 <ERROR error=\"Too many wrong passwords from this machine: try again after "
                                    "[0-9:]{5} UTC on [0-9-]{10}\\.\"/>");
    auto byOthers = guesses ("ATTACK", "203.0.113.9", locked);
    EXPECT_GE (byOthers, 1);
    EXPECT_LE (byOthers, 10);

    // The customer's machines still unlock, from any address, the guesser's own among them; a new
    // machine waits.
    EXPECT_TRUE (unlocked (from ("M1", "pw-secret", "198.51.100.1")));
    EXPECT_TRUE (unlocked (from ("m2", "pw-secret", "203.0.113.9")));
    EXPECT_TRUE (std::regex_match (from ("M3", "pw-secret", "198.51.100.1"), locked));

    // Wrong passwords from a recorded machine count on its own limit, and lock it alone.
    auto byMachine = guesses ("M1", "198.51.100.1", machineLocked);
    EXPECT_GE (byMachine, 1);
    EXPECT_LE (byMachine, 10);
    EXPECT_TRUE (std::regex_match (from ("M1", "pw-secret", "198.51.100.1"), machineLocked));
    EXPECT_TRUE (unlocked (from ("M2", "pw-secret", "198.51.100.1")));
    EXPECT_EQ (machinesOf (db, "ann@example.com"), (std::set<std::string> { "M1", "M2" }));
    EXPECT_EQ (server.stop(), 0);
    EXPECT_NE (server.log().find (" 198.51.100.1 POST /unlock 200 product=\"com.example.synth\" "
                                  "email=\"ann@example.com\" machine=\"M1\" locked-machine"),
               std::string::npos);

    // The audit trail shows each lock once, and what set it off.
    auto trail = unlockd ({ "event", "list", "--db", db, "--email", "ann@example.com" }).out;
    const std::regex addressLocked (
        "\tclient:203\\.0\\.113\\.9\taddress-locked\tcom\\.example\\.synth\tann@example\\.com\t-\t"
        "\\{\"client\":\"203\\.0\\.113\\.9\",\"machine\":\"\",\"until\":\"[0-9T:Z-]{20}\"\\}\n");
    const std::regex machineLocked2 ("\tclient:198\\.51\\.100\\.1\tmachine-locked\t.*\"machine\":\"M1\".*\n");
    EXPECT_EQ (std::distance (std::sregex_iterator (trail.begin(), trail.end(), addressLocked), std::sregex_iterator()),
               1)
        << trail;
    EXPECT_EQ (
        std::distance (std::sregex_iterator (trail.begin(), trail.end(), machineLocked2), std::sregex_iterator()), 1)
        << trail;
}

INSTANTIATE_TEST_SUITE_P (Databases, Records, testing::Values ("sqlite", "postgresql"));

// The database ends the server's connection while the activation commits: the product is told to try
// again, and is given no key file for a machine that was never recorded. The commit is made to wait by
// a deferred trigger, so that it is cut off every time.
TEST (RecordsOnPostgres, ACommitCutOffGivesNoKeyFile)
{
    TestDatabase database ("postgresql");
    auto& db = database.db;
    ASSERT_EQ (addProduct (database).status, 0);
    ASSERT_EQ (addLicence (db, "ann@example.com", 10).status, 0);
    psql (db, "CREATE FUNCTION slow_commit() RETURNS trigger LANGUAGE plpgsql AS "
              "$$ BEGIN PERFORM pg_sleep (5); RETURN NULL; END $$");
    psql (db, "CREATE CONSTRAINT TRIGGER slow_commit AFTER INSERT ON machines DEFERRABLE INITIALLY DEFERRED "
              "FOR EACH ROW EXECUTE FUNCTION slow_commit()");
    UnlockServer server ({ "--db", db, "--listen", "127.0.0.1:0" });
    ASSERT_NE (server.port, 0) << server.log();

    for (auto i = 0; i < 3; ++i)
    {
        auto machine = "CUT" + std::to_string (i);
        std::string reply;
        std::thread client ([&] { reply = post (server.port, form ("ann@example.com", "pw-secret", machine)); });
        auto deadline = Clock::now() + std::chrono::seconds (20);
        std::string pid;

        while (pid.empty() && Clock::now() < deadline)
        {
            pid = psql (db, "SELECT pid FROM pg_stat_activity WHERE query = 'COMMIT' AND wait_event = 'PgSleep'");
            std::this_thread::sleep_for (std::chrono::milliseconds (20));
        }

        ASSERT_FALSE (pid.empty()) << "no commit waited";
        psql (db, "SELECT pg_terminate_backend (" + pid.substr (0, pid.find ('\n')) + ")");
        client.join();
        EXPECT_EQ (reply, std::string ("503 ") + tryLater) << machine;
        EXPECT_FALSE (machinesOf (db, "ann@example.com").count (machine));
    }

    // Once the database commits again, so does the server, on a new connection.
    psql (db, "DROP TRIGGER slow_commit ON machines");
    EXPECT_TRUE (unlocked (post (server.port, form ("ann@example.com", "pw-secret", "AFTER"))));
    EXPECT_EQ (machinesOf (db, "ann@example.com"), std::set<std::string> { "AFTER" });
    EXPECT_EQ (server.stop(), 0);
}

long long kibibytesOf (pid_t pid, const std::string& field)
{
    std::istringstream lines (processFile (pid, "status"));

    for (std::string line; std::getline (lines, line);)
        if (line.rfind (field + ":", 0) == 0)
            return std::stoll (line.substr (field.size() + 1));

    return 0;
}

// A server with too little memory for all the password checks that arrive at once tells the customers
// to try again, never that their password is wrong, and counts none of it as a guess.
// prlimit on the server as its own user: its network side runs as the tests' network user when they
// run as root, and root here may lack CAP_SYS_RESOURCE, without which only the same user may set another
// process's limits. 0, or the errno.
int limitAs (pid_t pid, const rlimit& limit)
{
    std::istringstream status (processFile (pid, "status"));
    uid_t uid = 0;
    gid_t gid = 0;

    for (std::string line; std::getline (status, line);)
    {
        if (line.rfind ("Uid:", 0) == 0)
            uid = (uid_t) std::stoul (line.substr (5));

        if (line.rfind ("Gid:", 0) == 0)
            gid = (gid_t) std::stoul (line.substr (5));
    }

    if (uid == geteuid())
        return prlimit (pid, RLIMIT_AS, &limit, nullptr) == 0 ? 0 : errno;

    int report[2];

    if (pipe (report) != 0)
        return errno;

    auto child = fork();

    if (child == 0)
    {
        auto error = setresgid (gid, gid, gid) != 0 || setresuid (uid, uid, uid) != 0 ? EPERM
                     : prlimit (pid, RLIMIT_AS, &limit, nullptr) != 0                 ? errno
                                                                                      : 0;
        (void) ! write (report[1], &error, sizeof (error));
        _exit (0);
    }

    close (report[1]);
    auto error = EIO;

    if (read (report[0], &error, sizeof (error)) != (ssize_t) sizeof (error))
        error = EIO;

    close (report[0]);
    waitpid (child, nullptr, 0);
    return error;
}

TEST (RecordsUnderPressure, ARightPasswordIsNeverCalledWrongForWantOfMemory)
{
    if (addressSanitized)
        GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit would leave";

    TestDatabase database ("sqlite");
    auto& db = database.db;
    ASSERT_EQ (addProduct (database).status, 0);
    ASSERT_EQ (addLicence (db, "ann@example.com", 40).status, 0);
    UnlockServer server ({ "--db", db, "--listen", "127.0.0.1:0" });
    ASSERT_NE (server.port, 0) << server.log();

    auto burst = [&] (const std::string& prefix)
    {
        return allAtOnce (
            15, [&] (size_t i)
            { return post (server.port, form ("ann@example.com", "pw-secret", prefix + std::to_string (i))); });
    };

    // Every worker has run once, with all the memory it wants; then room is left for about one check.
    burst ("WARM");
    auto size = kibibytesOf (server.processId(), "VmSize");
    ASSERT_GT (size, 0);
    rlimit tight { (rlim_t) (size + 100 * 1024) * 1024, RLIM_INFINITY };
    ASSERT_EQ (limitAs (server.processId(), tight), 0);
    auto failed = 0;

    // Until more checks have failed than the guessing limit allows.
    for (auto round = 0; round < 4 && failed <= 10; ++round)
    {
        for (auto& reply : burst ("TIGHT" + std::to_string (round) + "X"))
        {
            if (reply == std::string ("503 ") + tryLater)
                ++failed;
            else
                EXPECT_TRUE (unlocked (reply)) << reply;
        }
    }

    EXPECT_GT (failed, 10) << "the limit left room for most checks";
    rlimit ample { RLIM_INFINITY, RLIM_INFINITY };
    ASSERT_EQ (limitAs (server.processId(), ample), 0);

    // Not locked, though more than ten checks failed.
    EXPECT_TRUE (unlocked (post (server.port, form ("ann@example.com", "pw-secret", "AFTER"))));
    EXPECT_EQ (server.stop(), 0);
    EXPECT_NE (server.log().find (" 503 product=\"com.example.synth\" email=\"ann@example.com\" machine=\"TIGHT"),
               std::string::npos);
    EXPECT_NE (server.log().find ("check-failed"), std::string::npos) << server.log();
}
} // namespace
