// The server's HTTP against clients that no product is: floods, slow drips, odd framing, pipelines,
// crowds and a stop while requests are on their way. Every client is on loopback and bounded.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "unlock_server_process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <regex>
#include <sstream>
#include <sys/resource.h>
#include <thread>

namespace
{
const char* const wrong = "<ERROR error=\"The e-mail address or the password is wrong.\"/>";
const char* const tryLater = "<ERROR error=\"The server cannot answer now; please try again later.\"/>";

class HttpBounds : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ (addProduct (database).status, 0);
        ASSERT_EQ (addLicence (database.db, "ann@example.com", 10).status, 0);
        server = std::make_unique<UnlockServer> (
            std::vector<std::string> { "--db", database.db, "--listen", "127.0.0.1:0" });
        ASSERT_NE (server->port, 0) << server->log();
    }

    // The status line of the reply to bytes sent on a connection of their own.
    std::string statusOf (const std::string& bytes, const std::string& source = "127.0.0.1")
    {
        RawConnection connection (server->port, source);
        connection.send (bytes); // a flood is cut off by the server's refusal
        auto reply = connection.receiveReply();
        return reply.substr (0, 12);
    }

    long residentKiB()
    {
        std::ifstream status ("/proc/" + std::to_string (server->processId()) + "/status");
        std::string line;

        while (std::getline (status, line))
            if (line.rfind ("VmRSS:", 0) == 0)
                return std::stol (line.substr (6));

        return -1;
    }

    std::string machines()
    {
        return rowsOf (
            unlockd ({ "machine", "list", "--db", database.db, "--product", product, "--email", "ann@example.com" })
                .out);
    }

    TestDatabase database { "sqlite" };
    std::unique_ptr<UnlockServer> server;
};

std::string repeated (const std::string& text, size_t bytes)
{
    std::string result;
    result.reserve (bytes + text.size());

    while (result.size() < bytes)
        result += text;

    return result;
}

// What a request may not be, each refused with its status before its body is read or believed.
TEST_F (HttpBounds, RequestsOutsideTheBoundsAreRefused)
{
    auto head = std::string ("POST /unlock HTTP/1.1\r\nHost: licences\r\n");
    auto body = form ("ann@example.com", "pw-secret", "M1");
    auto lengthLine = "Content-Length: " + std::to_string (body.size()) + "\r\n";

    struct Case
    {
        std::string name, bytes, status;
    };

    const Case cases[] = {
        { "header lines without end", head + repeated ("X-Filler: aaaaaaaa\r\n", 32 << 20), "HTTP/1.1 431" },
        { "65 header lines", head + repeated ("X: 1\r\n", 65 * 6) + lengthLine + "\r\n" + body, "HTTP/1.1 431" },
        { "request line without end", "POST /" + std::string (32 << 20, 'a'), "HTTP/1.1 431" },
        { "a body over 8192 bytes", head + "Content-Length: 9000\r\n\r\n" + std::string (9000, 'a'), "HTTP/1.1 413" },
        { "a chunked body",
          head + "Transfer-Encoding: chunked\r\n\r\n" +
              repeated ("10000\r\n" + std::string (65536, 'a') + "\r\n", 64 << 20),
          "HTTP/1.1 400" },
        { "a negative chunk", head + "Transfer-Encoding: chunked\r\n\r\n-1\r\n\r\n", "HTTP/1.1 400" },
        { "a compressed body", head + "Content-Encoding: br\r\n" + lengthLine + "\r\n" + body, "HTTP/1.1 415" },
        { "a body without a length, which is no body", head + "Connection: close\r\n\r\n" + body, "HTTP/1.1 400" },
        { "two lengths", head + lengthLine + "Content-Length: 3\r\n\r\n" + body, "HTTP/1.1 400" },
        { "one length twice", head + lengthLine + lengthLine + "\r\n" + body, "HTTP/1.1 400" },
        { "a signed length", head + "Content-Length: +" + std::to_string (body.size()) + "\r\n\r\n" + body,
          "HTTP/1.1 400" },
        { "a length and more", head + "Content-Length: " + std::to_string (body.size()) + " abc\r\n\r\n" + body,
          "HTTP/1.1 400" },
        { "a length percent-encoded", head + "Content-Length: %34%30\r\n\r\n" + body, "HTTP/1.1 400" },
        { "an unknown expectation", head + "Expect: 200-ok\r\n" + lengthLine + "\r\n" + body, "HTTP/1.1 417" },
        { "a broken escape in the path", "GET /api/v1/licences%zz HTTP/1.1\r\n\r\n", "HTTP/1.1 400" },
        { "no HTTP at all", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", "HTTP/1.1 400" },
    };

    auto before = residentKiB();

    for (auto& c : cases)
        EXPECT_EQ (statusOf (c.bytes), c.status) << c.name;

    // Tens of megabytes were sent and none was kept. A sanitizer's allocator keeps what is freed for a
    // while, and its shadow grows with it: the bound holds for the server as users build it.
    if (! addressSanitized)
        EXPECT_LT (residentKiB() - before, 16 * 1024) << before;
    EXPECT_EQ (machines(), "");

    // 100-continue is met, and the server still unlocks.
    RawConnection connection (server->port);
    connection.send (unlockRequest (body, "Expect: 100-continue\r\n").substr (0, head.size()));
    connection.send (unlockRequest (body, "Expect: 100-continue\r\n").substr (head.size()));
    EXPECT_EQ (connection.receiveReply().rfind ("HTTP/1.1 100 Continue\r\n\r\n", 0), 0u);
    EXPECT_NE (connection.receiveReply().find ("This machine is now unlocked."), std::string::npos) << server->log();
    EXPECT_EQ (server->stop(), 0);
}

// Requests sent one after another without waiting are answered in turn, and a client that has
// finished sending still gets its answer.
TEST_F (HttpBounds, PipelinedAndHalfClosedRequestsAreAnswered)
{
    RawConnection connection (server->port);
    ASSERT_TRUE (connection.send (unlockRequest (form ("ann@example.com", "guess", "M1")) +
                                  unlockRequest (form ("ann@example.com", "pw-secret", "M2")) +
                                  unlockRequest (form ("bob@example.com", "pw-secret", "M3"), "Connection: close\r\n") +
                                  unlockRequest (form ("ann@example.com", "pw-secret", "M4"))));
    EXPECT_NE (connection.receiveReply().find (wrong), std::string::npos);
    EXPECT_NE (connection.receiveReply().find ("This machine is now unlocked."), std::string::npos);
    auto third = connection.receiveReply();
    EXPECT_NE (third.find (wrong), std::string::npos);
    EXPECT_NE (third.find ("Connection: close"), std::string::npos) << third;
    EXPECT_EQ (connection.receiveAll(), "");

    RawConnection halfClosed (server->port);
    ASSERT_TRUE (halfClosed.send (unlockRequest (form ("ann@example.com", "pw-secret", "M5"))));
    halfClosed.shutdownWrite();
    EXPECT_NE (halfClosed.receiveAll().find ("This machine is now unlocked."), std::string::npos);

    EXPECT_EQ (server->stop(), 0);
    auto listed = machines();
    EXPECT_NE (listed.find ("M2"), std::string::npos);
    EXPECT_EQ (listed.find ("M4"), std::string::npos);
    EXPECT_NE (listed.find ("M5"), std::string::npos);
}

// Clients that send a byte a second take no worker: others are answered while they drip, and each
// is closed once its request has taken longer than a request may.
TEST_F (HttpBounds, SlowClientsHoldNoWorkerAndAreClosed)
{
    auto request = unlockRequest (form ("ann@example.com", "pw-secret", "SLOW"));
    std::vector<std::unique_ptr<RawConnection>> drips;

    for (auto i = 0; i < 200; ++i)
        drips.push_back (std::make_unique<RawConnection> (server->port, "127.0.3." + std::to_string (1 + i / 2)));

    std::vector<bool> closed (drips.size());
    std::atomic<bool> allClosed { false };
    std::thread dripping (
        [&]
        {
            // Bounded: a minute of drips, far past the server's deadline.
            for (size_t second = 0; second < 60 && ! allClosed; ++second)
            {
                auto open = 0;

                for (size_t i = 0; i < drips.size(); ++i)
                {
                    closed[i] = closed[i] || drips[i]->closedWithin (0);

                    if (! closed[i])
                        drips[i]->send (request.substr (second % request.size(), 1)), ++open;
                }

                allClosed = open == 0;
                std::this_thread::sleep_for (std::chrono::seconds (1));
            }
        });

    for (auto i = 0; i < 5; ++i)
        EXPECT_EQ (post (server->port, form ("ann@example.com", "pw-secret", "M" + std::to_string (i)))
                       .rfind ("200 <MESSAGE", 0),
                   0u);

    dripping.join();
    EXPECT_TRUE (allClosed);
    EXPECT_EQ (machines().find ("SLOW"), std::string::npos);
    EXPECT_EQ (server->stop(), 0);
    EXPECT_NE (server->log().find (" 408 "), std::string::npos);
}

// A request sent slower than 500 bytes a second after its first second is closed then, whatever is
// left of its 10 s, headers and body alike: headers sent at once do not buy a dripped body its time.
TEST_F (HttpBounds, ARequestBelowTheLeastRateIsClosedBeforeItsDeadline)
{
    auto request = unlockRequest (form ("ann@example.com", "pw-secret", "BODY"));
    auto body = request.find ("\r\n\r\n") + 4;

    struct Case
    {
        std::string name, source;
        size_t atOnce;
        std::string logged; // what the line knows of the request
    };

    const Case cases[] = {
        { "headers dripped", "127.0.7.1", 0, "- -" },
        { "the headers at once, the body dripped", "127.0.7.2", body, "POST /unlock" },
    };

    for (auto& c : cases)
    {
        RawConnection connection (server->port, c.source);
        ASSERT_TRUE (connection.send (request.substr (0, std::max<size_t> (c.atOnce, 1)))) << c.name;
        auto sent = std::max<size_t> (c.atOnce, 1);

        // Bounded: the request's deadline is 10 s; a byte every 200 ms is 5 bytes a second.
        for (auto i = 0; i < 50 && ! connection.closedWithin (200) && sent < request.size(); ++i)
            connection.send (request.substr (sent++, 1));

        EXPECT_LT (sent, request.size()) << c.name;
        EXPECT_TRUE (connection.closedWithin (0)) << c.name;
    }

    EXPECT_EQ (server->stop(), 0);
    auto log = server->log();

    for (auto& c : cases)
        EXPECT_NE (log.find (" " + c.source + " " + c.logged + " 408 product=\"\" email=\"\" machine=\"\" too-slow\n"),
                   std::string::npos)
            << c.name << ": " << log;

    EXPECT_EQ (machines().find ("BODY"), std::string::npos);
}

// One address may not hold every connection; others are still served.
TEST_F (HttpBounds, OneAddressHasAShareOfTheConnections)
{
    std::vector<std::unique_ptr<RawConnection>> held;

    for (auto i = 0; i < 64; ++i)
        held.push_back (std::make_unique<RawConnection> (server->port, "127.0.4.1"));

    RawConnection extra (server->port, "127.0.4.1");
    EXPECT_TRUE (extra.closedWithin (20));
    EXPECT_FALSE (held.back()->closedWithin (0));
    EXPECT_EQ (post (server->port, form ("ann@example.com", "pw-secret", "M1")).rfind ("200 <MESSAGE", 0), 0u);
    EXPECT_EQ (server->stop(), 0);
}

// Nor may one network: the addresses of one /24 hold 256 connections between them, and another
// network is still served.
TEST_F (HttpBounds, OneNetworkHasAShareOfTheConnections)
{
    std::vector<std::unique_ptr<RawConnection>> crowd;

    for (auto i = 0; i < 8 * 64; ++i)
        crowd.push_back (std::make_unique<RawConnection> (server->port, "127.0.20." + std::to_string (1 + i / 64)));

    // Taken after the crowd, within the first request's 10 s: the crowd's own are decided by then.
    RawConnection neighbour (server->port, "127.0.20.200");
    EXPECT_TRUE (neighbour.closedWithin (5));
    auto held =
        std::count_if (crowd.begin(), crowd.end(), [] (auto& connection) { return ! connection->closedWithin (0); });
    EXPECT_EQ (held, 256);
    EXPECT_EQ (post (server->port, form ("ann@example.com", "pw-secret", "M1")).rfind ("200 <MESSAGE", 0), 0u);
    EXPECT_EQ (server->stop(), 0);
}

// Idle connections from more networks than the bound in all can hold, each opened again as soon as
// the server closes it: the longest idle are closed for new clients, so that every unlock from
// elsewhere is answered.
TEST_F (HttpBounds, IdleConnectionsFromManyNetworksShutNoOneOut)
{
    rlimit files {};
    getrlimit (RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit (RLIMIT_NOFILE, &files);
    ASSERT_GE (files.rlim_cur, 6000u);

    // 70 addresses of 70 networks, 64 connections each: 4480, past the server's 4096.
    auto source = [] (size_t i) { return "127.0." + std::to_string (100 + i / 64) + ".1"; };
    std::vector<std::unique_ptr<RawConnection>> idle (70 * 64);

    for (size_t i = 0; i < idle.size(); ++i)
        idle[i] = std::make_unique<RawConnection> (server->port, source (i));

    std::atomic<bool> done { false };
    std::atomic<int> reopened { 0 };
    std::thread holding (
        [&]
        {
            // Bounded: a minute at most.
            for (auto pass = 0; pass < 600 && ! done; ++pass)
            {
                for (size_t i = 0; i < idle.size(); ++i)
                    if (! idle[i]->connected() || idle[i]->closedWithin (0))
                        idle[i] = std::make_unique<RawConnection> (server->port, source (i)), ++reopened;

                std::this_thread::sleep_for (std::chrono::milliseconds (100));
            }
        });

    std::this_thread::sleep_for (std::chrono::seconds (1));
    auto answered = 0;

    for (auto i = 0; i < 12; ++i)
    {
        RawConnection customer (server->port, "127.0.9.1");
        customer.send (unlockRequest (form ("ann@example.com", "pw-secret", "M1"), "Connection: close\r\n"));
        answered += customer.receiveReply (10).find ("This machine is now unlocked.") != std::string::npos;
    }

    done = true;
    holding.join();
    EXPECT_EQ (answered, 12) << server->log();
    EXPECT_GT (reopened, 0);
    idle.clear();
    EXPECT_EQ (server->stop(), 0);
}

// Connections that drip a request a byte a second from more networks than the slots in all can hold,
// each opened again as soon as the server closes it: each is closed once its headers fall below the
// least rate, whatever its deadline, and a product from another network is still answered.
TEST_F (HttpBounds, DrippingConnectionsFromManyNetworksShutNoOneOut)
{
    rlimit files {};
    getrlimit (RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit (RLIMIT_NOFILE, &files);
    ASSERT_GE (files.rlim_cur, 6000u);

    // 18 networks of four addresses, 64 connections each: 4608, past the server's 4096.
    auto request = unlockRequest (form ("ann@example.com", "pw-secret", "DRIP"));
    auto source = [] (size_t i)
    { return "127.1." + std::to_string (i / 256) + "." + std::to_string (1 + i % 256 / 64); };
    std::vector<std::unique_ptr<RawConnection>> drips (18 * 256);
    std::vector<size_t> sent (drips.size());

    auto open = [&] (size_t i)
    {
        drips[i] = std::make_unique<RawConnection> (server->port, source (i));
        sent[i] = drips[i]->send (request.substr (0, 1)) ? 1 : 0;
    };

    for (size_t i = 0; i < drips.size(); ++i)
        open (i);

    std::atomic<bool> done { false };
    std::atomic<int> reopened { 0 };
    std::thread dripping (
        [&]
        {
            // Bounded: a minute at most.
            auto start = std::chrono::steady_clock::now();

            for (auto pass = 0; pass < 600 && ! done; ++pass)
            {
                auto second =
                    (size_t) std::chrono::duration_cast<std::chrono::seconds> (std::chrono::steady_clock::now() - start)
                        .count();

                for (size_t i = 0; i < drips.size(); ++i)
                    if (! drips[i]->connected() || drips[i]->closedWithin (0))
                        open (i), ++reopened;
                    else if (sent[i] < std::min (second + 1, request.size()) &&
                             drips[i]->send (request.substr (sent[i], 1)))
                        ++sent[i];

                std::this_thread::sleep_for (std::chrono::milliseconds (100));
            }
        });

    std::this_thread::sleep_for (std::chrono::seconds (2));
    auto answered = 0;

    for (auto i = 0; i < 5; ++i)
    {
        RawConnection customer (server->port, "127.0.9.1");
        customer.send (unlockRequest (form ("ann@example.com", "pw-secret", "M1"), "Connection: close\r\n"));
        answered += customer.receiveReply (10).find ("This machine is now unlocked.") != std::string::npos;
    }

    done = true;
    dripping.join();
    EXPECT_EQ (answered, 5) << server->log();
    EXPECT_GT (reopened, 0);
    drips.clear();
    EXPECT_EQ (server->stop(), 0);
    EXPECT_EQ (machines().find ("DRIP"), std::string::npos);
    EXPECT_NE (server->log().find (" 408 product=\"\" email=\"\" machine=\"\" too-slow\n"), std::string::npos);
}

// A flood of slow connections, each closed as too slow: the first has its line at once, the rest one
// line a second with their count, so that a flood cannot fill the disk; the metrics count each.
TEST_F (HttpBounds, AFloodsClosedConnectionsAreLoggedOnceASecondWithTheirCount)
{
    UnlockServer flooded ({ "--db", database.db, "--listen", "127.0.0.1:0", "--metrics-listen", "127.0.0.1:0" });
    ASSERT_NE (flooded.port, 0) << flooded.log();
    std::smatch found;
    auto started = flooded.log();
    ASSERT_TRUE (std::regex_search (started, found, std::regex ("metrics on 127\\.0\\.0\\.1:([0-9]+)\n"))) << started;
    auto metricsPort = std::stoi (found[1]);

    // A byte each, then nothing: closed after the first second, all within a moment of each other.
    constexpr auto flood = 40;
    std::vector<std::unique_ptr<RawConnection>> drips;

    for (auto i = 0; i < flood; ++i)
    {
        drips.push_back (std::make_unique<RawConnection> (flooded.port, "127.0.11." + std::to_string (i + 1)));
        ASSERT_TRUE (drips.back()->send ("P"));
    }

    for (auto& drip : drips)
        EXPECT_TRUE (drip->closedWithin (10));

    httplib::Client metrics ("127.0.0.1", metricsPort);
    auto scraped = metrics.Get ("/metrics");
    ASSERT_TRUE (scraped);
    EXPECT_NE (scraped->body.find ("rsahex_http_requests_total{route=\"other\",status=\"408\"} " +
                                   std::to_string (flood) + "\n"),
               std::string::npos)
        << scraped->body;
    EXPECT_EQ (flooded.stop(), 0);

    auto log = flooded.log();
    auto ownLines = 0, counted = 0;
    std::regex own ("[0-9-]{10}T[0-9:]{8}Z id=[0-9a-f]+ [0-9.]+ms 127\\.0\\.11\\.[0-9]+ - - 408 product=\"\" "
                    "email=\"\" machine=\"\" too-slow");
    std::regex count ("[0-9-]{10}T[0-9:]{8}Z rsahex-unlockd: 408 too-slow x ([0-9]+) more in the last second");

    std::istringstream lines (log);

    for (std::string line; std::getline (lines, line);)
    {
        std::smatch number;

        if (std::regex_match (line, own))
            ++ownLines;
        else if (std::regex_match (line, number, count))
            counted += std::stoi (number[1]);
    }

    EXPECT_EQ (ownLines, 1) << log;
    EXPECT_EQ (counted, flood - 1) << log;
}

// More password checks than the workers and their queue can take are told at once to try later;
// every request has an answer.
TEST_F (HttpBounds, AFullQueueIsToldToTryAgain)
{
    auto replies = allAtOnce (
        300,
        [&] (size_t i)
        {
            RawConnection connection (server->port,
                                      "127.0." + std::to_string (5 + i / 200) + "." + std::to_string (1 + i % 200));
            connection.send (unlockRequest (form ("nobody" + std::to_string (i) + "@example.com", "pw-secret", "M1")));
            return connection.receiveReply (120);
        });
    auto refused = 0;

    for (auto& reply : replies)
    {
        auto answered = reply.rfind ("HTTP/1.1 200 ", 0) == 0 && reply.find (wrong) != std::string::npos;
        auto later = reply.rfind ("HTTP/1.1 503 ", 0) == 0 && reply.find (tryLater) != std::string::npos;
        EXPECT_TRUE (answered || later) << reply;
        refused += later;
    }

    EXPECT_GT (refused, 0);
    EXPECT_EQ (server->stop(), 0);
    EXPECT_NE (server->log().find (" POST /unlock 503 product=\"\" email=\"\" machine=\"\" overloaded\n"),
               std::string::npos);
}

// SIGTERM: idle connections close, every request already sent is answered, and the server ends even
// though some clients never finish theirs.
TEST_F (HttpBounds, AStopAnswersWhatWasSentAndEnds)
{
    std::vector<std::unique_ptr<RawConnection>> idle, drips, sent;

    for (auto i = 0; i < 3; ++i)
    {
        idle.push_back (std::make_unique<RawConnection> (server->port));
        idle.back()->send (unlockRequest (form ("ann@example.com", "guess", "M1")));
        EXPECT_NE (idle.back()->receiveReply().find (wrong), std::string::npos);
    }

    for (auto i = 0; i < 5; ++i)
    {
        drips.push_back (std::make_unique<RawConnection> (server->port));
        drips.back()->send ("POST /unlock HTTP/1.1\r\n");
    }

    // A few that unlock, and many that are checked against no licence: each a password check.
    for (auto i = 0; i < 40; ++i)
    {
        auto email = i < 5 ? std::string ("ann@example.com") : "nobody" + std::to_string (i) + "@example.com";
        sent.push_back (std::make_unique<RawConnection> (server->port, "127.0.7." + std::to_string (1 + i)));
        sent.back()->send (unlockRequest (form (email, "pw-secret", "S" + std::to_string (i))));
    }

    kill (server->processId(), SIGTERM);

    for (auto& connection : idle)
        EXPECT_TRUE (connection->closedWithin (30));

    auto unlocked = 0;

    for (auto& connection : sent)
    {
        auto reply = connection->receiveReply();
        unlocked += reply.find ("This machine is now unlocked.") != std::string::npos;
        EXPECT_TRUE (reply.rfind ("HTTP/1.1 200 ", 0) == 0 || reply.rfind ("HTTP/1.1 503 ", 0) == 0) << reply;
        EXPECT_NE (reply.find ("Connection: close"), std::string::npos) << reply;
    }

    EXPECT_EQ (server->stop(), 0) << server->log();
    EXPECT_TRUE (drips.back()->closedWithin (0));
    auto listed = machines();
    EXPECT_EQ ((int) std::count (listed.begin(), listed.end(), '\n'), unlocked) << listed;
}
} // namespace
