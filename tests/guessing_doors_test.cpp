// The guessing limits at every door, on both databases, through HTTP: a wrong guess at one door locks
// that door alone, a right password the server could not serve locks nothing, an IPv6 network counts as
// one client, and a browser that signed in before gets in while its address is locked for strangers.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "page_visitor.h"
#include "unlock_server_process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <regex>
#include <sched.h>
#include <sstream>
#include <thread>

namespace
{
const std::string vendorPassword = "the vendor's long password";

// Someone of the tests: a licence and a vendor user of one address, its second step set up, a machine
// unlocked with a renewal token, all from a client address of its own.
struct Person
{
    std::string email, client, token;
    std::vector<std::string> codes;
    size_t codesUsed = 0;
    int guesses = 0;
    std::shared_ptr<Visitor> halfway; // a browser past the password, at the code's step
};

// What a door made of an attempt: "in", "wrong", "locked", "busy", or the reply itself.
using Attempt = std::function<std::string (Person&, bool right)>;

struct Door
{
    const char* name;
    int limit; // the wrong guesses it takes before the right one is refused
    Attempt attempt;
    const char* behind = ""; // the door that must let one in first
};

std::string pageOutcome (const httplib::Result& reply)
{
    if (! reply)
        return "no reply";

    switch (reply->status)
    {
        case 303:
            return "in";
        case 400:
            return "wrong";
        case 429:
            return "locked";
        case 503:
            return "busy";
        default:
            return std::to_string (reply->status);
    }
}

std::string productOutcome (const std::string& reply)
{
    if (reply.rfind ("200 <MESSAGE message=\"This machine is now unlocked.\"><KEY>", 0) == 0 ||
        reply.find ("code=\"renewed\"") != std::string::npos)
        return "in";

    if (reply == "200 <ERROR error=\"The e-mail address or the password is wrong.\"/>" ||
        reply.find ("code=\"not-activated\"") != std::string::npos)
        return "wrong";

    if (reply.find ("Too many wrong passwords") != std::string::npos)
        return "locked";

    return reply.rfind ("503 ", 0) == 0 ? "busy" : reply;
}

class GuessingDoors : public testing::TestWithParam<std::string>
{
protected:
    void SetUp() override
    {
        ASSERT_EQ (addProduct (database).status, 0);
        server = std::make_unique<UnlockServer> (
            std::vector<std::string> { "--db", database.db, "--listen", "127.0.0.1:0", "--behind-proxy", "127.0.0.1" });
        ASSERT_NE (server->port, 0) << server->log();
    }

    void TearDown() override
    {
        EXPECT_EQ (server->stop(), 0);
    }

    Person person (const std::string& name, const std::string& client)
    {
        Person someone { name + "@example.com", client, {}, {} };
        EXPECT_EQ (addLicence (database.db, someone.email, 3).status, 0);
        EXPECT_EQ (
            unlockd ({ "vendor", "user", "add", "--db", database.db, "--email", someone.email, "--role", "owner" },
                     inputOf (vendorPassword + "\n"))
                .status,
            0);
        auto unlocked = productPost ("/unlock", someone, form (someone.email, "pw-secret", "R1") + "&renew=1");
        std::smatch token;
        EXPECT_TRUE (std::regex_search (unlocked, token, std::regex ("token=\"([0-9a-f]{64})\""))) << unlocked;
        someone.token = token.size() > 1 ? token[1].str() : std::string();

        Visitor browser (server->port, client);
        EXPECT_EQ (vendorSignIn (browser, someone.email, vendorPassword), "in");
        someone.codes = setUpSecondStep (browser).codes;
        EXPECT_EQ (someone.codes.size(), 10u);
        return someone;
    }

    std::string productPost (const std::string& path, const Person& someone, const std::string& body)
    {
        return post (server->port, body, { { "X-Forwarded-For", someone.client } }, path);
    }

    static std::string signInAt (Visitor& browser, const std::string& path, const std::string& email,
                                 const std::string& password)
    {
        auto form = browser.get (path);
        return pageOutcome (browser.post (path, "csrf=" + fieldIn (form ? form->body : "", "csrf") +
                                                    "&email=" + encoded (email) + "&password=" + encoded (password)));
    }

    static std::string vendorSignIn (Visitor& browser, const std::string& email, const std::string& password)
    {
        return signInAt (browser, "/vendor/sign-in", email, password);
    }

    static std::string code (Visitor& browser, const std::string& given)
    {
        auto page = browser.get ("/vendor/sign-in");
        return pageOutcome (browser.post ("/vendor/sign-in", "csrf=" + fieldIn (page ? page->body : "", "csrf") +
                                                                 "&code=" + encoded (given)));
    }

    std::string wrongGuess (Person& someone)
    {
        return "wrong guess " + std::to_string (++someone.guesses);
    }

    // The doors, each tried as a stranger's browser or a product would, from the person's client.
    std::vector<Door> doors()
    {
        return {
            { "unlock", 10,
              [this] (Person& p, bool right) {
                  return productOutcome (
                      productPost ("/unlock", p, form (p.email, right ? "pw-secret" : wrongGuess (p), "M1")));
              } },
            { "device", 100,
              [this] (Person& p, bool right)
              {
                  return productOutcome (productPost (
                      "/renew", p,
                      "product=" + encoded (product) + "&mach=R1&token=" + (right ? p.token : std::string (64, 'a'))));
              } },
            { "account", 10,
              [this] (Person& p, bool right)
              {
                  Visitor browser (server->port, p.client);
                  return signInAt (browser, "/account/sign-in", p.email, right ? "pw-secret" : wrongGuess (p));
              } },
            { "vendor-password", 10,
              [this] (Person& p, bool right)
              {
                  Visitor browser (server->port, p.client);
                  return vendorSignIn (browser, p.email, right ? vendorPassword : wrongGuess (p));
              } },
            { "vendor-code", 10,
              [this] (Person& p, bool right)
              {
                  if (p.halfway == nullptr)
                  {
                      p.halfway = std::make_shared<Visitor> (server->port, p.client);
                      auto password = vendorSignIn (*p.halfway, p.email, vendorPassword);

                      if (password != "in")
                          return "password " + password;
                  }

                  auto outcome = code (*p.halfway, right ? p.codes.at (p.codesUsed++) : "recovery-" + wrongGuess (p));

                  if (outcome != "wrong")
                      p.halfway.reset();

                  return outcome;
              },
              "vendor-password" },
        };
    }

    TestDatabase database { GetParam() };
    std::unique_ptr<UnlockServer> server;
};

// Each door guessed at until it locks: the right secret is refused there, and let in at every other
// (but the vendor's code, which stands behind the vendor's password).
// The rows run at once, each its own person from its own client.
TEST_P (GuessingDoors, AWrongGuessAtADoorLocksThatDoorAlone)
{
    auto all = doors();
    std::vector<std::thread> rows;

    for (size_t row = 0; row < all.size(); ++row)
        rows.emplace_back (
            [&, row]
            {
                auto& locked = all[row];
                auto someone = person ("guessed" + std::to_string (row), "198.51.100." + std::to_string (row + 1));

                for (auto i = 0; i < locked.limit; ++i)
                    if (locked.attempt (someone, false) != "wrong")
                        return ADD_FAILURE() << locked.name << ": guess " << i << " not told wrong";

                EXPECT_EQ (locked.attempt (someone, true), "locked") << locked.name;

                for (auto& other : all)
                    if (&other != &locked && locked.name != std::string (other.behind))
                        EXPECT_EQ (other.attempt (someone, true), "in")
                            << locked.name << " locked, " << other.name << " tried";
            });

    for (auto& row : rows)
        row.join();

    EXPECT_EQ (server->stop(), 0);
    EXPECT_EQ (server->log().find ("pw-secret"), std::string::npos);
}

// A product added while the server runs has no key until the next load: its right passwords are
// the server's failure, and lock nothing anywhere.
TEST_P (GuessingDoors, ARightPasswordTheServerCannotServeLocksNothing)
{
    auto someone = person ("ann", "198.51.100.20");
    ASSERT_EQ (unlockd ({ "product", "add", "--db", database.db, "--product", "com.example.late", "--private-key",
                          privateKeyIn (database.folder.path) })
                   .status,
               0);
    ASSERT_EQ (unlockd ({ "licence", "add", "--db", database.db, "--product", "com.example.late", "--email",
                          someone.email, "--machines", "3" },
                        inputOf ("pw-secret\n"))
                   .status,
               0);

    auto late = allAtOnce (12,
                           [&] (size_t i)
                           {
                               auto body = "product=com.example.late&email=" + encoded (someone.email) +
                                           "&pw=pw-secret&mach=L" + std::to_string (i);
                               return productPost ("/unlock", someone, body);
                           });

    for (auto& reply : late)
        EXPECT_EQ (reply.rfind ("500 ", 0), 0u) << reply;

    EXPECT_EQ (sql (database, "SELECT COUNT(*) FROM attempts").out, "0\n");

    for (auto& door : doors())
        EXPECT_EQ (door.attempt (someone, true), "in") << door.name;
}

// A right password at one door clears that door's count alone: the customer's unlock leaves the
// wrong vendor passwords of the address counted.
TEST_P (GuessingDoors, ARightPasswordClearsItsOwnDoorsCountAlone)
{
    auto someone = person ("ann", "198.51.100.21");
    auto all = doors();
    auto& unlock = all[0];
    auto& vendor = all[3];

    for (auto i = 0; i < 9; ++i)
    {
        ASSERT_EQ (unlock.attempt (someone, false), "wrong");
        ASSERT_EQ (vendor.attempt (someone, false), "wrong");
    }

    EXPECT_EQ (unlock.attempt (someone, true), "in");
    EXPECT_EQ (vendor.attempt (someone, false), "wrong");
    EXPECT_EQ (vendor.attempt (someone, true), "locked");

    for (auto i = 0; i < 10; ++i)
        EXPECT_EQ (unlock.attempt (someone, false), "wrong") << i;
}

// 100 wrong tokens from 100 addresses of one IPv6 /64 lock that network as one client; the next /64
// is another client.
TEST_P (GuessingDoors, AnIpv6NetworkIsOneClient)
{
    auto renew = [&] (const std::string& client)
    {
        return post (server->port, "product=" + encoded (product) + "&mach=R1&token=" + std::string (64, 'b'),
                     { { "X-Forwarded-For", client } }, "/renew");
    };
    for (auto i = 1; i <= 100; ++i)
    {
        std::ostringstream address;
        address << "2001:db8:1:2:" << std::hex << i << "::" << i + 6;
        ASSERT_EQ (productOutcome (renew (address.str())), "wrong") << address.str();
    }

    EXPECT_NE (renew ("2001:db8:1:2:ffff:ffff:ffff:ffff").find ("code=\"locked-client\""), std::string::npos);
    EXPECT_EQ (productOutcome (renew ("2001:db8:1:3::1")), "wrong");
}

// As many attempts for the address as the limit, still being checked (rows a server left a moment ago)
// at the customer's sign-in and the vendor's code: each page waits for them, then tells the browser
// that it is busy, never that it is locked.
TEST_P (GuessingDoors, ThePagesTellABusyLimitAsBusy)
{
    auto someone = person ("busy", "198.51.100.40");
    std::string rows;

    for (auto door : { "account", "vendor-code" })
        for (auto i = 0; i < 10; ++i)
            rows += "INSERT INTO attempts (email_key, client, at, door) VALUES ('busy@example.com', '192.0.2.9', " +
                    std::to_string ((long long) std::time (nullptr)) + ", '" + door + "');";

    ASSERT_EQ (sql (database, rows).status, 0);
    auto all = doors();
    std::vector<std::thread> pages;

    for (auto row : { 2, 4 })
        pages.emplace_back ([&, row] { EXPECT_EQ (all[row].attempt (someone, true), "busy") << all[row].name; });

    for (auto& page : pages)
        page.join();
}

// A stranger's wrong passwords lock an address at both sign-ins, for strangers: a browser that signed in
// as the address before (its device cookie) still signs in, and its own wrong guesses lock it alone.
TEST_P (GuessingDoors, ABrowserThatSignedInBeforeGetsInWhileStrangersAreLockedOut)
{
    auto owner = person ("owner", "198.51.100.30");
    Visitor own (server->port, owner.client);
    auto devicesOnly = [&]
    {
        for (auto cookie = own.cookies.begin(); cookie != own.cookies.end();)
            cookie = cookie->first.find ("device") == std::string::npos ? own.cookies.erase (cookie) : ++cookie;

        return std::ref (own);
    };
    ASSERT_EQ (signInAt (own, "/account/sign-in", owner.email, "pw-secret"), "in");
    ASSERT_EQ (vendorSignIn (devicesOnly(), owner.email, vendorPassword), "in");
    ASSERT_EQ (code (own, owner.codes.at (owner.codesUsed++)), "in");
    ASSERT_EQ (devicesOnly().get().cookies.size(), 2u);

    std::thread atTheVendors (
        [&]
        {
            for (auto i = 0; i < 12; ++i)
            {
                Visitor stranger (server->port, "203.0.113.9");
                EXPECT_NE (vendorSignIn (stranger, owner.email, "vendor guess " + std::to_string (i)), "in");
            }
        });

    for (auto i = 0; i < 12; ++i)
    {
        Visitor stranger (server->port, "203.0.113.9");
        EXPECT_NE (signInAt (stranger, "/account/sign-in", owner.email, wrongGuess (owner)), "in");
    }

    atTheVendors.join();

    // Strangers anywhere are refused the right password, with a cookie made up or none.
    Visitor elsewhere (server->port, "192.0.2.1");
    elsewhere.cookies = { { "__Host-rsahex_device", std::string (46, 'x') },
                          { "__Host-rsahex_vendor_device", std::string (46, 'x') } };
    EXPECT_EQ (signInAt (elsewhere, "/account/sign-in", owner.email, "pw-secret"), "locked");
    EXPECT_EQ (vendorSignIn (elsewhere, owner.email, vendorPassword), "locked");

    EXPECT_EQ (signInAt (devicesOnly(), "/account/sign-in", owner.email, "pw-secret"), "in");
    EXPECT_EQ (vendorSignIn (devicesOnly(), owner.email, vendorPassword), "in");
    EXPECT_EQ (code (own, owner.codes.at (owner.codesUsed++)), "in");

    // A cookie stolen with the browser guesses no more than its own limit.
    for (auto i = 0; i < 10; ++i)
        EXPECT_EQ (signInAt (devicesOnly(), "/account/sign-in", owner.email, wrongGuess (owner)), "wrong");

    EXPECT_EQ (signInAt (devicesOnly(), "/account/sign-in", owner.email, "pw-secret"), "locked");
    EXPECT_EQ (vendorSignIn (devicesOnly(), owner.email, vendorPassword), "in");
    auto trail = unlockd ({ "event", "list", "--db", database.db, "--email", owner.email }).out;
    EXPECT_NE (trail.find ("\tdevice-locked\t"), std::string::npos) << trail;
}

// A browser signed out everywhere is no longer one the address knows: a device cookie copied from it
// before guesses no more while strangers' wrong passwords keep the address locked. The customer's, by
// session end; the vendor's, by vendor user reset.
TEST_P (GuessingDoors, ABrowserSignedOutEverywhereIsAStrangerAgain)
{
    auto owner = person ("signed-out", "198.51.100.31");
    Visitor own (server->port, owner.client);
    ASSERT_EQ (signInAt (own, "/account/sign-in", owner.email, "pw-secret"), "in");
    ASSERT_EQ (vendorSignIn (own, owner.email, vendorPassword), "in");
    ASSERT_EQ (code (own, owner.codes.at (owner.codesUsed++)), "in");
    Visitor thief (server->port, "203.0.113.10");

    for (auto& [name, value] : own.cookies)
        if (name.find ("device") != std::string::npos)
            thief.cookies[name] = value;

    ASSERT_EQ (thief.cookies.size(), 2u);
    ASSERT_EQ (unlockd ({ "session", "end", "--db", database.db, "--email", owner.email }).status, 0);
    ASSERT_EQ (unlockd ({ "vendor", "user", "reset", "--db", database.db, "--email", owner.email }).status, 0);

    for (auto path : { "/account/sign-in", "/vendor/sign-in" })
    {
        for (auto i = 0; i < 10; ++i)
        {
            Visitor stranger (server->port, "203.0.113.9");
            ASSERT_EQ (signInAt (stranger, path, owner.email, wrongGuess (owner)), "wrong") << path;
        }

        EXPECT_EQ (signInAt (thief, path, owner.email, wrongGuess (owner)), "locked") << path;
    }
}

INSTANTIATE_TEST_SUITE_P (Databases, GuessingDoors, testing::Values ("sqlite", "postgresql"));

// A peer on a link comes with its zone ("fe80::N%lo"). In a network of the test's own, whose loopback
// is given addresses of a link, 100 wrong renewal tokens from 100 of them lock the link as one client.
class LinkAddresses : public testing::TestWithParam<std::string>
{
};

TEST_P (LinkAddresses, TheAddressesOfALinkAreOneClient)
{
    if (unshare (CLONE_NEWNET) != 0)
        GTEST_SKIP() << "no network namespace of the test's own: " << std::strerror (errno);

    std::ostringstream links;
    links << "link set lo up\naddr add fe80::1/64 dev lo nodad\n";

    for (auto i = 1; i <= 101; ++i)
        links << "addr add fe80::1:" << std::hex << i << "/64 dev lo nodad\n";

    auto added = runProgram ("/usr/sbin/ip", { "-batch", "-" }, 30, inputOf (links.str()));
    ASSERT_EQ (added.status, 0) << added.err;

    TestDatabase database (GetParam());
    auto cert = database.folder.path + "/cert.pem", key = database.folder.path + "/key.pem";
    auto made = runProgram ("/usr/bin/openssl", { "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                                                  "-out", cert, "-days", "2", "-subj", "/CN=fe80::1" });
    ASSERT_EQ (made.status, 0) << made.err;
    ASSERT_EQ (addProduct (database).status, 0);
    UnlockServer server ({ "--db", database.db, "--listen", "[::]:0", "--tls-cert", cert, "--tls-key", key });
    ASSERT_NE (server.port, 0) << server.log();

    auto renew = [&] (int from)
    {
        std::ostringstream source;
        source << "fe80::1:" << std::hex << from << "%lo";
        httplib::SSLClient client ("fe80::1%lo", server.port);
        client.enable_server_certificate_verification (false);
        client.set_interface (source.str());
        auto reply = client.Post ("/renew", "product=" + encoded (product) + "&mach=R1&token=" + std::string (64, 'c'),
                                  "application/x-www-form-urlencoded");
        return reply ? reply->body : "no reply: " + httplib::to_string (reply.error());
    };

    for (auto i = 1; i <= 100; ++i)
        ASSERT_NE (renew (i).find ("code=\"not-activated\""), std::string::npos) << i << "\n" << server.log();

    EXPECT_NE (renew (101).find ("code=\"locked-client\""), std::string::npos);
    EXPECT_EQ (server.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P (Databases, LinkAddresses, testing::Values ("sqlite", "postgresql"));

// PostgreSQL stopped while unlocks with the right password are being checked, and started again: the
// attempts it cut off are judged (as nothing) with the next request, whoever makes it.
TEST (GuessingDoorsOnPostgres, ARestartUnderLoadLeavesNothingCounted)
{
    TestDatabase database ("postgresql");
    ASSERT_EQ (addProduct (database).status, 0);
    ASSERT_EQ (addLicence (database.db, "ann@example.com", 200).status, 0);
    ASSERT_EQ (addLicence (database.db, "bob@example.com", 1).status, 0);
    UnlockServer server ({ "--db", database.db, "--listen", "127.0.0.1:0" });
    ASSERT_NE (server.port, 0) << server.log();

    std::atomic<int> served { 0 }, machines { 0 };
    std::vector<std::thread> load;

    for (auto t = 0; t < 6; ++t)
        load.emplace_back (
            [&]
            {
                // Each until the outage reaches it.
                for (auto i = 0; i < 200; ++i)
                {
                    auto reply =
                        post (server.port, form ("ann@example.com", "pw-secret", "M" + std::to_string (++machines)));

                    if (reply.rfind ("200 ", 0) != 0)
                        return;

                    ++served;
                }
            });

    while (served < 12)
        std::this_thread::yield();

    database.cluster->stop();

    for (auto& thread : load)
        thread.join();

    ASSERT_TRUE (database.cluster->start()) << database.cluster->problem;
    EXPECT_EQ (post (server.port, form ("bob@example.com", "pw-secret", "B1")).rfind ("200 <MESSAGE", 0), 0u);
    EXPECT_EQ (sql (database, "SELECT COUNT(*) FROM attempts").out, "0\n");
    EXPECT_EQ (server.stop(), 0);
}
} // namespace
