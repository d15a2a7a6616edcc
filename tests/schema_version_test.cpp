// A server beside a schema not its own, as a newer server's upgrade or an older backup put back would
// leave it: at its start and while it runs, it tells every client to try again later and says in its
// log what to do.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "unlock_server_process.h"

#include <gtest/gtest.h>

#include <httplib.h>
#include <regex>

namespace
{
const char* const tryLater = "503 <ERROR error=\"The server cannot answer now; please try again later.\"/>";
const char* const newer = "a newer rsahex-unlockd has upgraded it. Stop this one and run the newer one";
const char* const older = "it is older, as a backup put back under a running server would be. Restart this server";

class SchemaVersion : public testing::TestWithParam<std::string>
{
protected:
    void SetUp() override
    {
        ASSERT_EQ (addProduct (database).status, 0);
        ASSERT_EQ (addLicence (database.db, "ann@example.com", 5).status, 0);
        auto made = unlockd ({ "token", "add", "--db", database.db, "--name", "vendor" });
        ASSERT_EQ (made.status, 0) << made.err;
        token = made.out.substr (0, made.out.find ('\n'));
    }

    // What the unlock, the vendor's API, a shop's webhook, the customer's pages and a load balancer's
    // health check answer.
    std::vector<std::string> answers (int port)
    {
        httplib::Client client ("127.0.0.1", port);
        auto api = client.Get ("/api/v1/licences", { { "Authorization", "Bearer " + token } });
        auto shop = client.Post ("/webhooks/generic", "{}", "application/json");
        auto page = client.Get ("/account/sign-in");
        auto health = client.Get ("/healthz");
        auto statusOf = [] (const httplib::Result& reply)
        { return reply ? std::to_string (reply->status) : std::string ("no reply"); };
        return { post (port, form ("ann@example.com", "pw-secret", "M1")),
                 statusOf (api) + (api && api->body.find ("try again later") != std::string::npos ? " later" : ""),
                 statusOf (shop), statusOf (page),
                 statusOf (health) +
                     (health && health->body.find (R"("database":"schema")") != std::string::npos ? " schema" : "") };
    }

    TestDatabase database { GetParam() };
    std::string token;
};

const std::vector<std::string> refused = { tryLater, "503 later", "503", "503", "503 schema" };

TEST_P (SchemaVersion, ANewerSchemaAtTheStartIsAnsweredTryAgainLater)
{
    // A session of 1970, which this server would prune: the newer one decides what it keeps.
    auto made = runSql (database.db, "INSERT INTO schema_version (version) VALUES (1000);\n"
                                     "INSERT INTO sessions (hash, email_key, licences, csrf, created, seen)"
                                     " VALUES ('h', 'ann@example.com', '1', 'c', 1, 1);\n");
    ASSERT_EQ (made.status, 0) << made.err;
    // The mail waits too, and says so once, in the log's own form: its time first.
    UnlockServer server ({ "--db", database.db, "--listen", "127.0.0.1:0", "--keep-days", "1", "--smtp",
                           "smtp://127.0.0.1:9", "--mail-from", "licences@example.com", "--public-url",
                           "https://licences.example.com" });
    ASSERT_NE (server.port, 0) << server.log();
    EXPECT_EQ (answers (server.port), refused) << server.log();
    EXPECT_TRUE (awaitText ([&] { return server.log(); }, "mail waits: ", 10)) << server.log();
    EXPECT_EQ (server.stop(), 0);
    auto log = server.log();
    EXPECT_TRUE (std::regex_search (log, std::regex ("(^|\n)[0-9-]{10}T[0-9:]{8}Z rsahex-unlockd: mail waits: the "
                                                     "database's schema is version 1000, [^\n]*\n")))
        << log;
    EXPECT_NE (server.log().find ("the database's schema is version 1000, "), std::string::npos) << server.log();
    EXPECT_NE (server.log().find (newer), std::string::npos) << server.log();
    EXPECT_EQ (server.log().find (" 500 "), std::string::npos) << server.log();
    EXPECT_EQ (runSql (database.db, "SELECT COUNT(*) FROM sessions;\n").out, "1\n") << server.log();

    // A command changes nothing in it either.
    auto listed = unlockd ({ "licence", "list", "--db", database.db });
    EXPECT_EQ (listed.status, 1);
    EXPECT_NE (listed.err.find (newer), std::string::npos) << listed.err;
}

// The schema changed under a running server: upgraded by a newer server that added a table, or stamped
// older than the server's, as a backup put back would be. Restarted, the server brings the older one up
// to date: every step after the first runs again over a database that has all it makes.
TEST_P (SchemaVersion, ASchemaChangedUnderARunningServerIsAnsweredTryAgainLater)
{
    struct Change
    {
        const char* sql;
        const char* advice;
    };

    const Change changes[] = {
        { "INSERT INTO schema_version (version) VALUES (1000);\nCREATE TABLE future (id BIGINT);\n", newer },
        { "DELETE FROM schema_version WHERE version > 1;\n", older },
    };

    for (auto& change : changes)
    {
        SCOPED_TRACE (change.sql);
        UnlockServer server ({ "--db", database.db, "--listen", "127.0.0.1:0" });
        ASSERT_NE (server.port, 0) << server.log();
        auto before = answers (server.port);
        EXPECT_EQ (before[0].rfind ("200 <MESSAGE message=\"This machine is now unlocked.\"><KEY>", 0), 0u);
        EXPECT_EQ (before[1], "200");
        EXPECT_EQ (before[4], "200");
        auto made = runSql (database.db, change.sql);
        ASSERT_EQ (made.status, 0) << made.err;
        EXPECT_EQ (answers (server.port), refused) << server.log();
        EXPECT_EQ (server.stop(), 0);
        EXPECT_NE (server.log().find (change.advice), std::string::npos) << server.log();
        EXPECT_EQ (server.log().find (" 500 "), std::string::npos) << server.log();
        runSql (database.db, "DELETE FROM schema_version WHERE version = 1000;\nDROP TABLE IF EXISTS future;\n");
    }

    UnlockServer restarted ({ "--db", database.db, "--listen", "127.0.0.1:0" });
    ASSERT_NE (restarted.port, 0) << restarted.log();
    EXPECT_EQ (post (restarted.port, form ("ann@example.com", "pw-secret", "M1"))
                   .rfind ("200 <MESSAGE message=\"This machine is now unlocked.\"><KEY>", 0),
               0u)
        << restarted.log();
}

INSTANTIATE_TEST_SUITE_P (Databases, SchemaVersion, testing::Values ("sqlite", "postgresql"));
} // namespace
