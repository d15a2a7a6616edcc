// The server as an operator runs it for years: its health and metrics, its log lines and their
// rotation, a database that stops answering, a mail sent again after a crash, and the pruning of
// what is kept no longer than the vendor says.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "database.h"
#include "unlock_server_process.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <dirent.h>
#include <fstream>
#include <regex>
#include <set>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace
{
using Clock = std::chrono::steady_clock;

const long long day = 86400;

std::vector<std::string> linesOf (const std::string& text)
{
    std::vector<std::string> lines;

    for (size_t start = 0; start < text.size(); start = text.find ('\n', start) + 1)
    {
        if (text.find ('\n', start) == std::string::npos)
            break;

        lines.push_back (text.substr (start, text.find ('\n', start) - start));
    }

    return lines;
}

// The port a log line "... NAME HOST:PORT" gives, or 0.
int portAfter (const std::string& log, const std::string& name)
{
    auto at = log.find (name);

    if (at == std::string::npos)
        return 0;

    auto line = log.substr (at, log.find ('\n', at) - at);
    return std::stoi (line.substr (line.rfind (':') + 1));
}

httplib::Result get (int port, const std::string& path, int seconds = 30)
{
    httplib::Client client ("127.0.0.1", port);
    client.set_read_timeout (seconds);
    return client.Get (path.c_str());
}

// SQL run as the tests' own, through the library's connection: its rows as the library reads them.
std::vector<rsahex::Row> rowsOf (const std::string& db, const std::string& statement)
{
    return rsahex::openDatabase (db)->query (statement, {});
}

long long count (const std::string& db, const std::string& table, const std::string& where = "1 = 1")
{
    return std::stoll (*rowsOf (db, "SELECT COUNT(*) FROM " + table + " WHERE " + where)[0][0]);
}

// The processes whose parent is the one given.
std::vector<pid_t> childrenOf (pid_t parent)
{
    std::vector<pid_t> found;
    auto proc = opendir ("/proc");

    while (auto entry = proc != nullptr ? readdir (proc) : nullptr)
    {
        if (! std::isdigit ((unsigned char) entry->d_name[0]))
            continue;

        auto stat = readFile (std::string ("/proc/") + entry->d_name + "/stat");
        auto close = stat.rfind (')');
        int parentOfEntry = 0;

        if (close != std::string::npos && std::sscanf (stat.c_str() + close + 2, "%*c %d", &parentOfEntry) == 1 &&
            parentOfEntry == parent)
            found.push_back ((pid_t) std::stoi (entry->d_name));
    }

    if (proc != nullptr)
        closedir (proc);

    return found;
}

// The PostgreSQL cluster's processes: the postmaster of the data folder, and its children.
std::vector<pid_t> clusterProcesses (const std::string& url)
{
    auto host = url.substr (url.find ("host=") + 5);
    host = host.substr (0, host.find ('&'));
    auto text = readFile (host + "/data/postmaster.pid");
    auto postmaster = (pid_t) std::stoi (text.substr (0, text.find ('\n')));
    auto found = childrenOf (postmaster);
    found.insert (found.begin(), postmaster);
    return found;
}

class Operating : public testing::TestWithParam<std::string>
{
protected:
    void SetUp() override
    {
        ASSERT_EQ (addProduct (database).status, 0);
        ASSERT_EQ (addLicence (database.db, "ann@example.com", 2).status, 0);
        ASSERT_EQ (addGenericShop (database), "");
    }

    std::vector<std::string> serving (const std::vector<std::string>& more = {})
    {
        std::vector<std::string> args { "--db", database.db, "--listen", "127.0.0.1:0" };
        args.insert (args.end(), more.begin(), more.end());
        return args;
    }

    TestDatabase database { GetParam() };
};

// What promtool, Prometheus's own checker, says of the text: empty when it passes.
std::string promtoolProblems (const std::string& text)
{
    auto checked = runProgram ("/usr/bin/promtool", { "check", "metrics" }, 30, inputOf (text));
    return checked.status == 0 ? std::string()
                               : "promtool: " + std::to_string (checked.status) + " " + checked.out + checked.err;
}

TEST_P (Operating, HealthAndMetricsTellWhatTheServerDid)
{
    UnlockServer server (serving ({ "--metrics-listen", "127.0.0.1:0" }));
    ASSERT_NE (server.port, 0) << server.log();
    auto metricsPort = portAfter (server.log(), "metrics on ");
    ASSERT_NE (metricsPort, 0) << server.log();

    auto health = get (server.port, "/healthz");
    ASSERT_TRUE (health);
    EXPECT_EQ (health->status, 200);
    EXPECT_EQ (health->body, R"({"database":"ok","signer":"ok","status":"ok"})");

    EXPECT_EQ (post (server.port, form ("ann@example.com", "pw-secret", "M1")).rfind ("200 <MESSAGE", 0), 0u);
    EXPECT_EQ (post (server.port, form ("ann@example.com", "wrong", "M2")).rfind ("200 <ERROR", 0), 0u);
    EXPECT_EQ (post (server.port, "product=x").rfind ("400 ", 0), 0u);
    EXPECT_EQ (purchase (server.port, "o-1", "bob@example.com"), R"({"outcome":"licence-made"})");
    EXPECT_EQ (purchase (server.port, "o-1", "bob@example.com"), R"({"outcome":"replayed"})");

    // A mail given up long ago is failed, neither queued nor the oldest waiting.
    ASSERT_EQ (sql (database, "INSERT INTO mail (kind, licence, to_address, created, tries, next_try) VALUES"
                              " ('set-password', 1, 'gone@example.com', 1000, 20, 0)")
                   .status,
               0);

    // The metrics have a listener of their own; the service's has none of them.
    auto elsewhere = get (server.port, "/metrics");
    ASSERT_TRUE (elsewhere);
    EXPECT_EQ (elsewhere->status, 404);

    auto scraped = get (metricsPort, "/metrics");
    ASSERT_TRUE (scraped);
    EXPECT_EQ (scraped->status, 200);
    EXPECT_EQ (scraped->get_header_value ("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    auto& text = scraped->body;
    EXPECT_EQ (promtoolProblems (text), "") << text;

    // Counted by route and status, each outcome once; the mail of the purchase waits, there being no relay.
    for (auto line :
         { "rsahex_http_requests_total{route=\"/unlock\",status=\"200\"} 2\n",
           "rsahex_http_requests_total{route=\"/unlock\",status=\"400\"} 1\n",
           "rsahex_http_requests_total{route=\"/healthz\",status=\"200\"} 1\n",
           "rsahex_http_requests_total{route=\"/webhooks\",status=\"200\"} 2\n",
           "rsahex_http_requests_total{route=\"other\",status=\"404\"} 1\n",
           "rsahex_unlock_outcomes_total{outcome=\"unlocked\"} 1\n",
           "rsahex_unlock_outcomes_total{outcome=\"wrong-password\"} 1\n",
           "rsahex_unlock_outcomes_total{outcome=\"missing-email\"} 1\n", "rsahex_password_check_seconds_count 2\n",
           "rsahex_password_check_seconds_bucket{le=\"+Inf\"} 2\n",
           "rsahex_shop_events_total{shop=\"generic\",outcome=\"licence-made\"} 1\n",
           "rsahex_shop_events_total{shop=\"generic\",outcome=\"replayed\"} 1\n", "rsahex_database_errors_total 0\n",
           "rsahex_mail_queued 1\n", "rsahex_mail_failed 1\n", "rsahex_queued_requests 0\n" })
        EXPECT_NE (text.find (line), std::string::npos) << line << text;

    std::smatch age;
    ASSERT_TRUE (std::regex_search (text, age, std::regex ("\nrsahex_mail_oldest_queued_seconds ([0-9]+)\n"))) << text;
    EXPECT_LT (std::stoll (age[1]), 120);
    EXPECT_TRUE (std::regex_search (text, std::regex ("\nrsahex_open_connections [0-9]+\n"))) << text;

    // Nothing of a request's own text becomes a series.
    EXPECT_EQ (text.find ("ann@example.com"), std::string::npos);
    EXPECT_EQ (text.find ("bob@example.com"), std::string::npos);

    if (GetParam() == "postgresql")
    {
        // A database that is stopped: the health check says so at once, and the requests are counted.
        database.cluster->stop();
        health = get (server.port, "/healthz", 10);
        ASSERT_TRUE (health);
        EXPECT_EQ (health->status, 503);
        EXPECT_EQ (health->body, R"({"database":"no answer","signer":"ok","status":"unavailable"})");
        EXPECT_EQ (post (server.port, form ("ann@example.com", "pw-secret", "M1")).rfind ("503 ", 0), 0u);
        scraped = get (metricsPort, "/metrics");
        ASSERT_TRUE (scraped);
        EXPECT_EQ (promtoolProblems (scraped->body), "") << scraped->body;
        EXPECT_EQ (scraped->body.find ("rsahex_mail_queued"), std::string::npos) << "unknown while it is down";
        EXPECT_TRUE (std::regex_search (scraped->body, std::regex ("\nrsahex_database_errors_total [1-9][0-9]*\n")))
            << scraped->body;
        EXPECT_NE (scraped->body.find ("rsahex_http_requests_total{route=\"/healthz\",status=\"503\"} 1\n"),
                   std::string::npos);

        ASSERT_TRUE (database.cluster->start());
        health = get (server.port, "/healthz");
        ASSERT_TRUE (health);
        EXPECT_EQ (health->status, 200);
    }

    // A signer that is stopped answers nothing: unhealthy while it is, and once it goes on, its late
    // answer to the check is no other question's, so that an unlock still gets its own key file.
    auto signer = childrenOf (server.processId());
    ASSERT_EQ (signer.size(), 1u);
    ASSERT_EQ (kill (signer[0], SIGSTOP), 0);
    health = get (server.port, "/healthz", 10);
    ASSERT_TRUE (health);
    EXPECT_EQ (health->status, 503);
    EXPECT_EQ (health->body, R"({"database":"ok","signer":"gone","status":"unavailable"})");
    ASSERT_EQ (kill (signer[0], SIGCONT), 0);
    EXPECT_EQ (post (server.port, form ("ann@example.com", "pw-secret", "M1")).rfind ("200 <MESSAGE", 0), 0u);
    health = get (server.port, "/healthz");
    ASSERT_TRUE (health);
    EXPECT_EQ (health->status, 200);

    // A signer that is gone leaves a server that cannot unlock: unhealthy.
    kill (signer[0], SIGKILL);

    // Gone once it is a zombie, its sockets closed, that its parent has not reaped.
    auto stat = "/proc/" + std::to_string (signer[0]) + "/stat";

    for (auto i = 0; i < 100 && readFile (stat).find (") Z ") == std::string::npos; ++i)
        std::this_thread::sleep_for (std::chrono::milliseconds (50));
    health = get (server.port, "/healthz");
    ASSERT_TRUE (health);
    EXPECT_EQ (health->status, 503);
    EXPECT_EQ (health->body, R"({"database":"ok","signer":"gone","status":"unavailable"})");
    server.stop();
}

TEST_P (Operating, TheMetricsStayOnLoopbackUnlessTheOperatorSaysSo)
{
    auto refused =
        unlockd ({ "serve", "--db", database.db, "--listen", "127.0.0.1:0", "--metrics-listen", "0.0.0.0:0" });
    EXPECT_EQ (refused.status, 1);
    EXPECT_EQ (untimed (refused.err), "rsahex-unlockd: --metrics-listen 0.0.0.0:0 is not a loopback address: give "
                                      "--metrics-public too to serve the metrics there\n");

    for (auto& bad : std::vector<std::vector<std::string>> { { "--metrics-listen", "localhost" },
                                                             { "--metrics-public" },
                                                             { "--keep-days", "0" },
                                                             { "--keep-days", "36501" },
                                                             { "--keep-audit-days", "x" } })
    {
        auto args = std::vector<std::string> { "serve", "--db", database.db, "--listen", "127.0.0.1:0" };
        args.insert (args.end(), bad.begin(), bad.end());
        auto outcome = unlockd (args);
        EXPECT_EQ (outcome.status, 1) << bad[0];
        EXPECT_NE (outcome.err.find (bad[0]), std::string::npos) << outcome.err;
        EXPECT_EQ (outcome.err.find ("takes no option"), std::string::npos) << outcome.err;
    }
}

// A method or a path that nothing answers: 404 in the form of the path's own clients, with their
// headers, and nothing a cache keeps.
TEST_P (Operating, WhatNothingAnswersIsA404InItsPathsOwnForm)
{
    UnlockServer server (serving());
    ASSERT_NE (server.port, 0) << server.log();

    struct Case
    {
        std::string request, contentType, header, body;
    };

    const Case cases[] = {
        { "OPTIONS /api/v1/licences", "application/json", "X-Content-Type-Options: nosniff", "\"not-found\"" },
        { "GET /account/nothing", "text/html", "Content-Security-Policy: default-src 'self'", "No such page" },
        { "DELETE /vendor", "text/html", "Content-Security-Policy: default-src 'self'", "No such page" },
        { "GET /nothing", "", "X-Content-Type-Options: nosniff", "" },
    };

    for (auto& c : cases)
    {
        RawConnection connection (server.port);
        connection.send (c.request + " HTTP/1.1\r\nHost: licences\r\nConnection: close\r\n\r\n");
        auto reply = connection.receiveAll();
        auto head = reply.substr (0, reply.find ("\r\n\r\n"));
        EXPECT_EQ (reply.rfind ("HTTP/1.1 404 ", 0), 0u) << c.request << ": " << reply;
        EXPECT_NE (head.find ("Cache-Control: no-store"), std::string::npos) << c.request << ": " << head;
        EXPECT_NE (head.find (c.header), std::string::npos) << c.request << ": " << head;
        if (c.contentType.empty())
            EXPECT_EQ (head.find ("Content-Type: "), std::string::npos) << c.request << ": " << head;
        else
            EXPECT_NE (head.find ("Content-Type: " + c.contentType), std::string::npos) << c.request << ": " << head;
        EXPECT_NE (reply.find (c.body, head.size()), std::string::npos) << c.request << ": " << reply;
    }

    EXPECT_EQ (server.stop(), 0);
    EXPECT_NE (server.log().find (" OPTIONS /api/v1/licences 404 "), std::string::npos) << server.log();
}

// Each line begins with its time; a request's line has its ID, as its answer's header does, and its duration.
TEST_P (Operating, EachLineHasItsTimeEachRequestItsIdAndSighupReopensTheLog)
{
    ScratchFolder logs;
    auto path = logs.path + "/unlockd.log";
    UnlockServer server (serving ({ "--log", path }));
    auto port = server.port;
    ASSERT_NE (port, 0) << server.log();

    std::set<std::string> ids;

    for (auto target : { "/healthz", "/nowhere", "/account/sign-in", "/api/v1/licences" })
    {
        auto reply = get (port, target);
        ASSERT_TRUE (reply) << target;
        auto id = reply->get_header_value ("X-Request-Id");
        EXPECT_TRUE (std::regex_match (id, std::regex ("[0-9a-f]{16}"))) << target << ": " << id;
        ids.insert (id);
        ASSERT_TRUE (awaitText ([&] { return readFile (path); }, "id=" + id + " ")) << readFile (path);
        EXPECT_TRUE (std::regex_search (readFile (path),
                                        std::regex ("\n[0-9-]{10}T[0-9:]{8}Z id=" + id +
                                                    " [0-9]+\\.[0-9]ms 127\\.0\\.0\\.1 GET " + target + " [0-9]{3} ")))
            << readFile (path);
    }

    EXPECT_EQ (ids.size(), 4u);

    // As logrotate does: the file renamed, then SIGHUP; the server goes on, in a new file of that name.
    ASSERT_EQ (rename (path.c_str(), (path + ".1").c_str()), 0);
    ASSERT_EQ (kill (server.processId(), SIGHUP), 0);
    ASSERT_TRUE (awaitText ([&] { return readFile (path); }, "log reopened")) << readFile (path + ".1");
    EXPECT_EQ (post (port, form ("ann@example.com", "pw-secret", "M1")).rfind ("200 <MESSAGE", 0), 0u);
    ASSERT_TRUE (awaitText ([&] { return readFile (path); }, " POST /unlock 200 "));
    EXPECT_EQ (readFile (path + ".1").find ("POST /unlock"), std::string::npos);
    struct stat made
    {
    };
    ASSERT_EQ (stat (path.c_str(), &made), 0);
    EXPECT_EQ (made.st_mode & 0777, 0600u);
    EXPECT_EQ (server.stop(), 0);

    for (auto& file : { path + ".1", path })
        for (auto& line : linesOf (readFile (file)))
            EXPECT_TRUE (std::regex_match (line, std::regex ("[0-9-]{10}T[0-9:]{8}Z .+"))) << line;

    EXPECT_EQ (readFile (path).find ("\"pw-secret\""), std::string::npos);
}

// A database that stops answering, its processes frozen as a machine that is gone would leave them:
// requests are answered 503 within a few seconds, with libpq's own defaults of none.
TEST (OperatingPostgres, AFrozenDatabaseIsAnswered503AndTheServerRecovers)
{
    TestDatabase database ("postgresql");
    ASSERT_EQ (addProduct (database).status, 0);
    ASSERT_EQ (addLicence (database.db, "ann@example.com", 2).status, 0);
    // The mailer asks the database for due mail every second on a connection it keeps: a statement
    // under way when the database froze. No mail is due, so its relay is never reached.
    UnlockServer server ({ "--db", database.db, "--listen", "127.0.0.1:0", "--smtp", "smtp://127.0.0.1:9",
                           "--mail-from", "shop@example.com", "--public-url", "https://licences.example.com" });
    ASSERT_NE (server.port, 0) << server.log();
    EXPECT_EQ (post (server.port, form ("ann@example.com", "pw-secret", "M1")).rfind ("200 <MESSAGE", 0), 0u);

    auto frozen = clusterProcesses (database.db);
    ASSERT_GE (frozen.size(), 2u);

    for (auto pid : frozen)
        kill (pid, SIGSTOP);

    // Each bounded: a server that waits for good fails here instead of hanging the test.
    httplib::Client client ("127.0.0.1", server.port);
    client.set_read_timeout (15);
    auto unlock =
        client.Post ("/unlock", form ("ann@example.com", "pw-secret", "M2"), "application/x-www-form-urlencoded");
    auto health = get (server.port, "/healthz", 15);
    auto again =
        client.Post ("/unlock", form ("ann@example.com", "pw-secret", "M2"), "application/x-www-form-urlencoded");
    auto mailerGaveUp = awaitText ([&] { return server.log(); }, " did not answer within 4.5 s\n", 15);

    for (auto pid : frozen)
        kill (pid, SIGCONT);

    EXPECT_TRUE (mailerGaveUp) << server.log();
    EXPECT_TRUE (std::regex_search (server.log(), std::regex ("\n[0-9-]{10}T[0-9:]{8}Z rsahex-unlockd: mail: database: "
                                                              "PostgreSQL did not answer within 4\\.5 s\n")))
        << server.log();

    ASSERT_TRUE (unlock) << server.log();
    EXPECT_EQ (unlock->status, 503);
    ASSERT_TRUE (health);
    EXPECT_EQ (health->status, 503);
    ASSERT_TRUE (again) << server.log();
    EXPECT_EQ (again->status, 503);
    EXPECT_NE (
        server.log().find (
            " POST /unlock 503 product=\"com.example.synth\" email=\"ann@example.com\" machine=\"M2\" database: "),
        std::string::npos)
        << server.log();

    // Thawed, it answers again: the connections given up are made anew.
    EXPECT_EQ (post (server.port, form ("ann@example.com", "pw-secret", "M2")).rfind ("200 <MESSAGE", 0), 0u)
        << server.log();
    health = get (server.port, "/healthz");
    ASSERT_TRUE (health);
    EXPECT_EQ (health->status, 200);
    EXPECT_EQ (server.stop(), 0);
}

// Rows made old by SQL, and their recent twins: what is older than the days kept goes, the rest and
// the audit trail stay, and the audit trail goes only when its own days are given.
TEST_P (Operating, WhatIsOlderThanTheDaysKeptIsPruned)
{
    auto& db = database.db;
    auto now = (long long) std::time (nullptr);
    auto old = std::to_string (now - 500 * day), recent = std::to_string (now - 10 * day),
         later = std::to_string (now + 7 * day);
    auto licence = *rowsOf (db, "SELECT MIN(id) FROM licences")[0][0];

    for (auto& statement : std::vector<std::string> {
             "INSERT INTO sessions VALUES ('s-old', 'k', '[]', 'c', " + old + ", " + old + ")",
             "INSERT INTO sessions VALUES ('s-new', 'k', '[]', 'c', " + recent + ", " + recent + ")",
             // Used long ago, expired long ago, used lately, still to be used.
             "INSERT INTO links VALUES ('l-used-old', " + licence + ", 'password', " + later + ", " + old + ")",
             "INSERT INTO links VALUES ('l-expired-old', " + licence + ", 'password', " + old + ", NULL)",
             "INSERT INTO links VALUES ('l-used-new', " + licence + ", 'password', " + later + ", " + recent + ")",
             "INSERT INTO links VALUES ('l-waiting', " + licence + ", 'password', " + later + ", NULL)",
             // Sent long ago, sent lately, and one made long ago that was never sent: still owed.
             "INSERT INTO mail (kind, licence, to_address, created, tries, next_try, sent) VALUES ('set-password', " +
                 licence + ", 'old@example.com', " + old + ", 1, " + old + ", " + old + ")",
             "INSERT INTO mail (kind, licence, to_address, created, tries, next_try, sent) VALUES ('set-password', " +
                 licence + ", 'new@example.com', " + recent + ", 1, " + recent + ", " + recent + ")",
             "INSERT INTO mail (kind, licence, to_address, created, tries, next_try, sent) VALUES ('set-password', " +
                 licence + ", 'owed@example.com', " + old + ", 40, " + later + ", NULL)",
             "INSERT INTO kept_answers VALUES ('t', 'k-old', 'h', 201, '{}', " + old + ")",
             "INSERT INTO kept_answers VALUES ('t', 'k-new', 'h', 201, '{}', " + recent + ")",
             "INSERT INTO store_events VALUES ('stripe', 'evt-old', " + old + ")",
             "INSERT INTO store_events VALUES ('stripe', 'evt-new', " + recent + ")",
             "UPDATE events SET at = " + old + " WHERE action = 'product-add'" })
        rowsOf (db, statement);

    auto events = count (db, "events");
    ASSERT_EQ (count (db, "events", "at < " + recent), 1);

    {
        UnlockServer server (serving());
        ASSERT_NE (server.port, 0) << server.log();
        ASSERT_TRUE (awaitText ([&] { return server.log(); }, "rsahex-unlockd: pruned 6 rows older than 400 days"))
            << server.log();
        EXPECT_EQ (server.stop(), 0);
    }

    EXPECT_EQ (*rowsOf (db, "SELECT hash FROM sessions")[0][0], "s-new");
    EXPECT_EQ (count (db, "links"), 2);
    EXPECT_EQ (count (db, "links", "hash IN ('l-used-new', 'l-waiting')"), 2);
    EXPECT_EQ (count (db, "mail"), 2);
    EXPECT_EQ (count (db, "mail", "to_address IN ('new@example.com', 'owed@example.com')"), 2);
    EXPECT_EQ (*rowsOf (db, "SELECT idempotency_key FROM kept_answers")[0][0], "k-new");
    EXPECT_EQ (*rowsOf (db, "SELECT event_id FROM store_events")[0][0], "evt-new");
    EXPECT_EQ (count (db, "events"), events) << "the audit trail is kept";

    // Days of one's own: the recent rows go too; the audit trail's days, its old event.
    UnlockServer server (serving ({ "--keep-days", "5", "--keep-audit-days", "100" }));
    ASSERT_NE (server.port, 0) << server.log();
    ASSERT_TRUE (awaitText ([&] { return server.log(); },
                            "rsahex-unlockd: pruned 6 rows older than 5 days, the audit trail's older than 100 days"))
        << server.log();
    EXPECT_EQ (server.stop(), 0);
    EXPECT_EQ (count (db, "sessions") + count (db, "kept_answers") + count (db, "store_events"), 0);
    EXPECT_EQ (*rowsOf (db, "SELECT hash FROM links")[0][0], "l-waiting");
    EXPECT_EQ (*rowsOf (db, "SELECT to_address FROM mail")[0][0], "owed@example.com");
    EXPECT_EQ (count (db, "events"), events - 1);
    EXPECT_EQ (count (db, "events", "at < " + recent), 0);
}

// A relay on loopback that keeps each message at once and says so only after a minute.
class SlowRelay
{
public:
    explicit SlowRelay (const std::string& folderPath) : folder (folderPath)
    {
        pid = startProgram ({ "/usr/bin/python3", RSAHEX_SLOW_RELAY, folder + "/box", "60", folder + "/port" });

        for (auto i = 0; i < 200 && pid > 0 && readFile (folder + "/port").empty(); ++i)
            std::this_thread::sleep_for (std::chrono::milliseconds (100));

        auto text = readFile (folder + "/port");
        port = text.empty() ? 0 : std::stoi (text);
    }

    ~SlowRelay()
    {
        if (pid > 0)
        {
            kill (pid, SIGTERM);
            waitpid (pid, nullptr, 0);
        }
    }

    // The messages to the address, waited for at most a minute until there are as many.
    std::vector<std::string> messagesTo (const std::string& address, size_t count) const
    {
        std::vector<std::string> found;

        for (auto i = 0; i < 600 && found.size() < count; ++i)
        {
            found.clear();
            std::this_thread::sleep_for (std::chrono::milliseconds (100));
            auto box = opendir ((folder + "/box/new").c_str());

            while (auto entry = box != nullptr ? readdir (box) : nullptr)
            {
                auto text = entry->d_name[0] != '.' ? readFile (folder + "/box/new/" + entry->d_name) : "";

                if (text.find ("\nTo: " + address + "\n") != std::string::npos)
                    found.push_back (text);
            }

            if (box != nullptr)
                closedir (box);
        }

        // As Python's email package reads them: headers as they came, then each part decoded.
        for (auto& text : found)
        {
            auto path = folder + "/box/message";
            std::ofstream (path, std::ios::binary) << text;
            text = runProgram ("/usr/bin/python3", { RSAHEX_MAIL_PARTS, path }).out;
        }

        return found;
    }

    int port = 0;

private:
    std::string folder;
    pid_t pid = -1;
};

// The path and query of the link in a mail.
std::string linkPath (const std::string& message)
{
    auto start = message.find ("https://licences.example.com/account/password?token=");

    if (start == std::string::npos)
        return {};

    start += std::string ("https://licences.example.com").size();
    return message.substr (start, message.find_first_of ("\r\n", start) - start);
}

std::string fieldIn (const std::string& html, const std::string& name)
{
    auto at = html.find ("name=\"" + name + "\" value=\"");
    return at == std::string::npos
               ? std::string()
               : html.substr (at + name.size() + 15, html.find ('"', at + name.size() + 15) - at - name.size() - 15);
}

// A mail in flight when its server stopped, by SIGTERM or by a crash, is sent again when the server
// is back: the link of each mail works, until one of them is used.
TEST_P (Operating, AMailSentAgainAfterAStopCarriesALinkThatWorksAndTheFirstStillWorks)
{
    SlowRelay relay (database.folder.path);
    ASSERT_NE (relay.port, 0);
    auto args = serving ({ "--smtp", "smtp://127.0.0.1:" + std::to_string (relay.port), "--mail-from",
                           "shop@example.com", "--public-url", "https://licences.example.com" });

    for (auto crash : { false, true })
    {
        auto email = crash ? std::string ("kim@example.com") : std::string ("lee@example.com");
        auto orderId = std::string (crash ? "o-crash" : "o-term");

        {
            UnlockServer first (args);
            ASSERT_NE (first.port, 0) << first.log();
            EXPECT_EQ (purchase (first.port, orderId, email), R"({"outcome":"licence-made"})");
            ASSERT_EQ (relay.messagesTo (email, 1).size(), 1u) << first.log();

            // The relay has the mail and has not said so yet.
            if (crash)
                first.kill();
            else
                EXPECT_EQ (first.stop(), 0) << first.log();
        }

        // A mail claimed by a server that crashed is tried again 5 minutes later: that time, passed.
        if (crash)
            rowsOf (database.db, "UPDATE mail SET next_try = 0 WHERE sent IS NULL");

        UnlockServer again (args);
        ASSERT_NE (again.port, 0) << again.log();
        auto mail = relay.messagesTo (email, 2);
        ASSERT_EQ (mail.size(), 2u) << again.log();
        auto links = std::set<std::string> { linkPath (mail[0]), linkPath (mail[1]) };
        ASSERT_EQ (links.size(), 2u) << mail[0] << mail[1];
        ASSERT_EQ (links.count (""), 0u);

        httplib::Client client ("127.0.0.1", again.port);
        std::string csrf;
        std::string token;

        for (auto& link : links)
        {
            auto page = client.Get (link.c_str());
            ASSERT_TRUE (page);
            EXPECT_EQ (page->status, 200) << (crash ? "after a crash: " : "after SIGTERM: ") << link;
            auto cookie = page->get_header_value ("Set-Cookie");
            csrf = cookie.substr (cookie.find ('=') + 1, cookie.find (';') - cookie.find ('=') - 1);
            token = fieldIn (page->body, "token");
        }

        // The one used; the other, used up with it.
        auto set = client.Post ("/account/password", { { "Cookie", "rsahex_csrf=" + csrf } },
                                "token=" + token + "&csrf=" + csrf + "&password=new+password&confirm=new+password",
                                "application/x-www-form-urlencoded");
        ASSERT_TRUE (set);
        EXPECT_EQ (set->status, 200) << set->body;

        for (auto& link : links)
        {
            auto page = client.Get (link.c_str());
            ASSERT_TRUE (page);
            EXPECT_EQ (page->status, 410) << link;
        }

        EXPECT_EQ (post (again.port, form (email, "new password", "M1")).rfind ("200 <MESSAGE", 0), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P (Databases, Operating, testing::Values ("sqlite", "postgresql"));
} // namespace
