// The customer's pages against requests sent all at once and against a stopwatch: the free limit holds
// however the frees arrive, at one server or several, and signing in or asking for a new password
// takes as long, and is answered alike, for any address.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "unlock_server_process.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace
{
using Clock = std::chrono::steady_clock;

std::string cookieOf (const httplib::Result& reply)
{
    auto line = reply ? reply->get_header_value ("Set-Cookie") : std::string();
    return line.substr (0, line.find (';'));
}

// The CSRF cookie and the token of the forms before a session.
struct SignInForm
{
    std::string cookie, csrf;
};

SignInForm signInForm (int port)
{
    auto form = httplib::Client ("127.0.0.1", port).Get ("/account/sign-in");
    return { cookieOf (form), form ? fieldIn (form->body, "csrf") : std::string() };
}

// A customer signed in: the session's cookie and its forms' token.
struct Session
{
    std::string cookie, csrf;
};

Session signIn (int port, const std::string& email, const std::string& password)
{
    auto form = signInForm (port);
    httplib::Client client ("127.0.0.1", port);
    auto signedIn = client.Post ("/account/sign-in", { { "Cookie", form.cookie } },
                                 "csrf=" + form.csrf + "&email=" + encoded (email) + "&password=" + encoded (password),
                                 "application/x-www-form-urlencoded");
    auto cookie = cookieOf (signedIn);
    auto page = client.Get ("/account/", { { "Cookie", cookie } });
    return { cookie, page ? fieldIn (page->body, "csrf") : std::string() };
}

// A form posted from a loopback address of the test's choosing: the reply's status line and body.
std::string postFrom (const std::string& source, int port, const std::string& path, const std::string& cookie,
                      const std::string& body)
{
    RawConnection connection (port, source);
    connection.send ("POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + cookie +
                     "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                     std::to_string (body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    auto reply = connection.receiveReply();
    auto head = reply.find ("\r\n\r\n");
    return head == std::string::npos ? reply : reply.substr (0, reply.find ("\r\n")) + "\n" + reply.substr (head + 4);
}

// Every mention of the address made neutral, so that answers for different addresses compare.
std::string withoutAddress (std::string reply, const std::string& email)
{
    for (auto at = reply.find (email); at != std::string::npos; at = reply.find (email, at))
        reply.replace (at, email.size(), "ADDRESS");

    return reply;
}

// The two-sided probability of a split of pairs at least as uneven as this one, when neither of two
// kinds of request is slower than the other: a sign test.
double signTest (size_t slower, size_t pairs)
{
    auto tail = std::min (slower, pairs - slower);
    double probability = 0;

    for (size_t k = 0; k <= tail; ++k)
        probability += std::exp (std::lgamma (pairs + 1.0) - std::lgamma (k + 1.0) - std::lgamma (pairs - k + 1.0) -
                                 pairs * std::log (2.0));

    return std::min (1.0, 2 * probability);
}

double median (std::vector<double> values)
{
    std::sort (values.begin(), values.end());
    return values[values.size() / 2];
}

// Requests of several kinds in rounds, one of each kind a round in an order that turns from round to
// round, so that a drift in the machine's speed falls on every kind alike, with a pause after each for
// what it set going: each kind's times in round order.
std::map<std::string, std::vector<double>> timedRounds (size_t rounds, const std::vector<std::string>& kinds,
                                                        const std::function<void (const std::string&, size_t)>& request,
                                                        std::chrono::milliseconds pause = {})
{
    std::map<std::string, std::vector<double>> times;

    for (size_t round = 0; round < rounds; ++round)
        for (size_t i = 0; i < kinds.size(); ++i)
        {
            auto& kind = kinds[(i + round) % kinds.size()];
            auto start = Clock::now();
            request (kind, round);
            times[kind].push_back (std::chrono::duration<double, std::milli> (Clock::now() - start).count());
            std::this_thread::sleep_for (pause);
        }

    return times;
}

// Neither kind is slower than the other in more rounds than chance allows, at odds of ten thousand to
// one: the suites run these comparisons a few dozen times, and a fault shows far beyond that.
void expectSameTimes (const std::vector<double>& base, const std::vector<double>& other, const std::string& what)
{
    size_t slower = 0;

    for (size_t i = 0; i < base.size(); ++i)
        slower += other[i] > base[i] ? 1 : 0;

    std::ostringstream figures;
    figures << what << " was slower in " << slower << " of " << base.size() << " rounds; medians " << median (other)
            << " ms against " << median (base) << " ms";
    testing::Test::RecordProperty (what, figures.str());
    EXPECT_GT (signTest (slower, base.size()), 0.0001) << figures.str();
}

class CustomerLimits : public testing::TestWithParam<std::string>
{
protected:
    void SetUp() override
    {
        ASSERT_EQ (addProduct (database).status, 0);
    }

    // Two more products, for addresses with three licences.
    void addOtherProducts()
    {
        for (auto other : otherProducts)
            ASSERT_EQ (unlockd ({ "product", "add", "--db", database.db, "--product", other, "--private-key",
                                  privateKeyIn (database.folder.path) })
                           .status,
                       0);
    }

    const std::vector<std::string> otherProducts { "com.example.second", "com.example.third" };

    TestDatabase database { GetParam() };
};

// 30 machines freed at once, half through each of two servers of one database, with 3 allowed.
TEST_P (CustomerLimits, FreesSentAtOnceNeverPassTheLimit)
{
    ASSERT_EQ (addLicence (database.db, "ann@example.com", 40).status, 0);
    std::vector<std::string> args { "--db", database.db, "--listen", "127.0.0.1:0", "--self-service-frees", "3" };
    UnlockServer one (args), two (args);
    ASSERT_NE (one.port, 0) << one.log();
    ASSERT_NE (two.port, 0) << two.log();

    for (auto i = 0; i < 30; ++i)
        ASSERT_EQ (
            post (one.port, form ("ann@example.com", "pw-secret", "M" + std::to_string (i))).rfind ("200 <MESSAGE", 0),
            0u);

    auto session = signIn (one.port, "ann@example.com", "pw-secret");
    ASSERT_FALSE (session.csrf.empty());
    auto replies = allAtOnce (30,
                              [&] (size_t i)
                              {
                                  httplib::Client client ("127.0.0.1", i % 2 == 0 ? one.port : two.port);
                                  auto reply =
                                      client.Post ("/account/free", { { "Cookie", session.cookie } },
                                                   "csrf=" + session.csrf + "&licence=1&machine=M" + std::to_string (i),
                                                   "application/x-www-form-urlencoded");
                                  return reply ? std::to_string (reply->status) : "no reply";
                              });
    EXPECT_EQ (std::count (replies.begin(), replies.end(), "303"), 3);
    EXPECT_EQ (std::count (replies.begin(), replies.end(), "429"), 27);
    auto machines = rowsOf (
        unlockd ({ "machine", "list", "--db", database.db, "--product", product, "--email", "ann@example.com" }).out);
    EXPECT_EQ (std::count (machines.begin(), machines.end(), '\n'), 27) << machines;
    EXPECT_EQ (one.stop(), 0);
    EXPECT_EQ (two.stop(), 0);
}

// A wrong password for an unknown address, for a licence waiting for its password and for an address
// with three licences, against one for a licence with a password: the same answer in the same time.
TEST_P (CustomerLimits, SigningInTakesAsLongForAnyAddress)
{
    addOtherProducts();

    // Fewer wrong passwords an address than its limit: three addresses of each kind, eight rounds each.
    const size_t perAddress = 8, addresses = 3;
    auto address = [&] (const std::string& kind, size_t round)
    { return kind + std::to_string (kind == "nobody" ? round : round / perAddress) + "@example.com"; };

    for (size_t i = 0; i < addresses; ++i)
    {
        auto licence = [&] (const std::string& productId, const std::string& kind, bool password)
        {
            std::vector<std::string> args { "licence",    "add",     "--db",    database.db,
                                            "--product",  productId, "--email", address (kind, i * perAddress),
                                            "--machines", "1" };

            if (! password)
                args.push_back ("--no-password");

            return unlockd (args, inputOf ("the right password\n")).status;
        };

        ASSERT_EQ (licence (product, "owner", true), 0);
        ASSERT_EQ (licence (product, "waiting", false), 0);

        ASSERT_EQ (licence (product, "three", true), 0);

        for (auto& other : otherProducts)
            ASSERT_EQ (licence (other, "three", true), 0);
    }

    UnlockServer server ({ "--db", database.db, "--listen", "127.0.0.1:0" });
    ASSERT_NE (server.port, 0) << server.log();
    auto form = signInForm (server.port);
    std::map<std::string, std::string> answers;

    // Each round from a client address of its own, within the limit of a client.
    auto times = timedRounds (perAddress * addresses, { "owner", "nobody", "waiting", "three" },
                              [&] (const std::string& kind, size_t round)
                              {
                                  auto email = address (kind, round);
                                  auto reply = postFrom ("127.0.1." + std::to_string (round + 1), server.port,
                                                         "/account/sign-in", form.cookie,
                                                         "csrf=" + form.csrf + "&email=" + encoded (email) +
                                                             "&password=a+wrong+password");
                                  answers[kind] = withoutAddress (reply, email);
                              });

    EXPECT_EQ (answers["owner"].rfind ("HTTP/1.1 400 ", 0), 0u) << answers["owner"];

    for (auto kind : { "nobody", "waiting", "three" })
    {
        EXPECT_EQ (answers[kind], answers["owner"]) << kind;
        expectSameTimes (times["owner"], times[kind], std::string ("signing in as ") + kind);
    }

    EXPECT_EQ (server.stop(), 0);
}

// A new password asked for an address with three licences, owed one mail for its account, and for one
// without: the same answer in the same time, and the mail queued all the same.
TEST_P (CustomerLimits, AskingForANewPasswordTakesAsLongForAnyAddress)
{
    const size_t rounds = 100;
    addOtherProducts();
    auto csv = database.folder.path + "/licences.csv";
    std::ofstream file (csv);
    file << "product,email,user,machines,expires\n";

    for (size_t i = 0; i < rounds; ++i)
        for (auto& productId : { std::string (product), otherProducts[0], otherProducts[1] })
            file << productId << ",owner" << i << "@example.com,,1,never\n";

    file.close();
    ASSERT_EQ (unlockd ({ "licence", "import", "--db", database.db, csv }).status, 0);
    UnlockServer server ({ "--db", database.db, "--listen", "127.0.0.1:0" });
    ASSERT_NE (server.port, 0) << server.log();
    auto form = signInForm (server.port);
    std::map<std::string, std::string> answers;

    auto times = timedRounds (
        rounds, { "owner", "nobody" },
        [&] (const std::string& kind, size_t round)
        {
            auto email = kind + std::to_string (round) + "@example.com";
            auto reply = postFrom ("127.0.0.1", server.port, "/account/forgot", form.cookie,
                                   "csrf=" + form.csrf + "&email=" + encoded (email));
            answers[kind] = withoutAddress (reply, email);
        },
        // Long enough for the server's queueing of an owner's mail, after its answer, to end before the
        // next request is timed, on a busy machine too.
        std::chrono::milliseconds (100));

    EXPECT_EQ (answers["owner"].rfind ("HTTP/1.1 200 ", 0), 0u) << answers["owner"];
    EXPECT_EQ (answers["nobody"], answers["owner"]);
    expectSameTimes (times["nobody"], times["owner"], "asking for an address with licences");

    auto queued = std::string ("SELECT COUNT(*) FROM mail WHERE kind = 'reset-password'");

    for (auto i = 0; i < 100 && sql (database, queued).out != "100\n"; ++i)
        std::this_thread::sleep_for (std::chrono::milliseconds (100));

    EXPECT_EQ (sql (database, queued).out, "100\n");
    EXPECT_EQ (server.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P (Databases, CustomerLimits, testing::Values ("sqlite", "postgresql"));
} // namespace
