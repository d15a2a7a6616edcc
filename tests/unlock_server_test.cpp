// Requests that no product sends, many at once, and the settings and commands the server refuses.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "unlock_server_process.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <juce_core/juce_core.h>

#include <arpa/inet.h>
#include <atomic>
#include <regex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace
{
const char* const wrong = "<ERROR error=\"The e-mail address or the password is wrong.\"/>";
const char* const malformed = "<ERROR error=\"The request is malformed.\"/>";

// Products, licences and machines as the vendor's commands list them.
std::string contents (const std::string& db)
{
    auto licences = unlockd ({ "licence", "list", "--db", db });
    auto machines = unlockd ({ "machine", "list", "--db", db, "--product", product, "--email", "ann@example.com" });
    auto products = unlockd ({ "product", "list", "--db", db });
    return products.out + licences.out + machines.out + licences.err + machines.err;
}

class UnlockServerTest : public testing::TestWithParam<std::string>
{
protected:
    void SetUp() override
    {
        ASSERT_EQ (unlockd ({ "product", "add", "--db", db, "--product", product, "--private-key",
                              privateKeyIn (folder.path) })
                       .status,
                   0);
        auto added = unlockd (
            { "licence", "add", "--db", db, "--product", product, "--email", "ann@example.com", "--machines", "3" },
            inputOf ("correct horse\n"));
        ASSERT_EQ (added.status, 0) << added.err;
    }

    TestDatabase database { GetParam() };
    ScratchFolder& folder = database.folder;
    const std::string& db = database.db;
};

TEST_P (UnlockServerTest, ParallelActivationsNeverPassTheMachineLimit)
{
    UnlockServer server ({ "--db", db, "--listen", "127.0.0.1:0" });
    ASSERT_NE (server.port, 0) << server.log();
    auto replies =
        allAtOnce (24, [&] (size_t i)
                   { return post (server.port, form ("ann@example.com", "correct horse", "L" + std::to_string (i))); });

    auto unlocked = 0;
    auto full = "200 <ERROR error=\"This licence already unlocks 3 machines, as many as it allows: ask for one to be "
                "freed to unlock this one.\"/>";

    for (auto& reply : replies)
    {
        auto xml = juce::parseXML (reply.substr (4));

        if (xml == nullptr)
        {
            ADD_FAILURE() << reply << server.log();
            continue;
        }

        if (xml->hasTagName ("MESSAGE") && xml->getChildByName ("KEY") != nullptr)
            ++unlocked;
        else
            EXPECT_EQ (reply, full) << server.log();
    }

    EXPECT_EQ (unlocked, 3) << server.log();
    auto machines = unlockd ({ "machine", "list", "--db", db, "--product", product, "--email", "ann@example.com" });
    EXPECT_EQ (std::count (machines.out.begin(), machines.out.end(), '\n'), 1 + 3) << machines.out;
    EXPECT_EQ (server.stop(), 0);
}

TEST_P (UnlockServerTest, HostileRequestsChangeNothingAndTheServerKeepsAnswering)
{
    UnlockServer server ({ "--db", db, "--listen", "127.0.0.1:0" });
    ASSERT_NE (server.port, 0) << server.log();
    auto before = contents (db);
    auto sql = "x' OR '1'='1'; DROP TABLE licences; --";

    struct Case
    {
        std::string body, reply;
    };

    const Case cases[] = {
        { form (sql, "correct horse", "L1"), std::string ("200 ") + wrong },
        { form ("ann@example.com", sql, "L1"), std::string ("200 ") + wrong },
        { form ("ann@example.com", "x", "L1", sql), std::string ("200 ") + wrong },
        { form ("ann@example.com", "correct horse", sql), std::string ("400 ") + malformed },
        { form ("ann@example.com", "correct horse", "L1,L2"),
          std::string ("400 ") + malformed }, // two machines for one
        { form ("ann@example.com", "correct horse", ""), std::string ("400 ") + malformed },
        { form ("ann\xff@example.com", "correct horse", "L1"), std::string ("400 ") + malformed },
        // Overlong forms of "/" and a UTF-16 surrogate: no character at all, in any field.
        { form ("ann\xc0\xaf@example.com", "correct horse", "L1"), std::string ("400 ") + malformed },
        { form ("ann\xe0\x80\xaf@example.com", "correct horse", "L1"), std::string ("400 ") + malformed },
        { form ("ann@example.com", "correct horse\xed\xa0\x80", "L1"), std::string ("400 ") + malformed },
        { form ("ann@example.com\n", "correct horse", "L1"), std::string ("400 ") + malformed },
        { form ("ann@example.com", "correct horse", "L1") + "&mach=L2", std::string ("400 ") + malformed },
        { form ("ann@example.com", "correct horse", "L1") + "&pw=x", std::string ("400 ") + malformed },
        { form (std::string (300, 'a') + "@example.com", "correct horse", "L1"), std::string ("400 ") + malformed },
        { form ("ann@example.com", "correct horse", std::string (129, 'L')), std::string ("400 ") + malformed },
        { "product=com.example.synth&email=ann%40example.com&pw=correct%2", std::string ("400 ") + malformed },
        { "product&email&pw&mach", std::string ("400 ") + malformed },
        { "", std::string ("400 ") + malformed },
        { std::string (9000, 'a'), std::string ("413 ") + malformed },
        { std::string (1 << 20, '&'), std::string ("413 ") + malformed },
        { "\r\n" + form ("ann@example.com", "correct horse", "L1").substr (0, 60),
          "400 <ERROR error=\"This product's request arrived cut short: it must be built with JUCE_USE_CURL=1 to "
          "unlock online.\"/>" },
    };

    for (auto& c : cases)
        EXPECT_EQ (post (server.port, c.body), c.reply) << c.body.substr (0, 100);

    // Bytes that are no HTTP at all, and an address that is not the form's.
    httplib::Client client ("127.0.0.1", server.port);
    EXPECT_EQ (client.Get ("/unlock")->status, 404);
    EXPECT_EQ (client.Post ("/unlock/../admin", "", "text/plain")->status, 404);
    auto raw = httplib::Client ("127.0.0.1", server.port).Get (std::string (10000, 'x'));
    EXPECT_TRUE (! raw || raw->status >= 400);

    EXPECT_EQ (contents (db), before);
    auto reply = post (server.port, form ("ann@example.com", "correct horse", "L1"));
    EXPECT_EQ (reply.rfind ("200 <MESSAGE message=\"This machine is now unlocked.\"><KEY>", 0), 0u) << reply;
    EXPECT_EQ (server.stop(), 0);
    EXPECT_EQ (server.log().find ("correct horse"), std::string::npos);
    EXPECT_EQ (server.log().find ("correct%20horse"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P (Databases, UnlockServerTest, testing::Values ("sqlite", "postgresql"));

// While the database is down a product is told to try later, and once it is back the server answers
// again without a restart.
TEST (UnlockServerOutage, ADatabaseThatGoesAwayAndComesBack)
{
    TestDatabase database ("postgresql");
    ASSERT_EQ (unlockd ({ "product", "add", "--db", database.db, "--product", product, "--private-key",
                          privateKeyIn (database.folder.path) })
                   .status,
               0);
    ASSERT_EQ (unlockd ({ "licence", "add", "--db", database.db, "--product", product, "--email", "ann@example.com",
                          "--machines", "3" },
                        inputOf ("correct horse\n"))
                   .status,
               0);
    UnlockServer server ({ "--db", database.db, "--listen", "127.0.0.1:0" });
    ASSERT_NE (server.port, 0) << server.log();
    auto unlocked = "200 <MESSAGE message=\"This machine is now unlocked.\"><KEY>";
    EXPECT_EQ (post (server.port, form ("ann@example.com", "correct horse", "L1")).rfind (unlocked, 0), 0u);

    database.cluster->stop();
    EXPECT_EQ (post (server.port, form ("ann@example.com", "correct horse", "L2")),
               "503 <ERROR error=\"The server cannot answer now; please try again later.\"/>");
    ASSERT_TRUE (database.cluster->start()) << database.cluster->problem;

    // Every worker thread, whichever connection it held, answers again.
    for (auto i = 0; i < 30; ++i)
    {
        auto reply = post (server.port, form ("ann@example.com", "correct horse", "L2"));
        EXPECT_EQ (reply.rfind (unlocked, 0), 0u) << i << reply;
    }
    EXPECT_EQ (server.stop(), 0);
    EXPECT_NE (
        server.log().find (" 503 product=\"com.example.synth\" email=\"ann@example.com\" machine=\"L2\" database: "),
        std::string::npos)
        << server.log();
}

// Behind a proxy, the address the proxy adds is the client's, and guesses from one address are limited
// whatever addresses they try.
TEST (UnlockServerGuessing, ManyAddressesFromOneClientAreLimitedToo)
{
    ScratchFolder folder;
    auto db = folder.path + "/licences.db";
    ASSERT_EQ (
        unlockd ({ "product", "add", "--db", db, "--product", product, "--private-key", privateKeyIn (folder.path) })
            .status,
        0);
    UnlockServer server ({ "--db", db, "--listen", "127.0.0.1:0", "--behind-proxy", "127.0.0.1" });
    ASSERT_NE (server.port, 0) << server.log();
    std::vector<std::thread> threads;

    for (auto t = 0; t < 4; ++t)
        threads.emplace_back (
            [&, t]
            {
                for (auto i = t; i < 100; i += 4)
                    EXPECT_EQ (post (server.port, form ("user" + std::to_string (i) + "@example.com", "guess", "L1"),
                                     { { "X-Forwarded-For", "198.51.100.1, 203.0.113.7" } }),
                               std::string ("200 ") + wrong);
            });

    for (auto& thread : threads)
        thread.join();

    auto locked =
        post (server.port, form ("another@example.com", "guess", "L1"), { { "X-Forwarded-For", "203.0.113.7" } });
    EXPECT_TRUE (std::regex_match (locked, std::regex ("200 <ERROR error=\"Too many wrong passwords from your network "
                                                       "address: try again after [0-9:]{5} UTC on [0-9-]{10}\\.\"/>")))
        << locked;
    EXPECT_EQ (
        post (server.port, form ("another@example.com", "guess", "L1"), { { "X-Forwarded-For", "203.0.113.8" } }),
        std::string ("200 ") + wrong);
    EXPECT_EQ (server.stop(), 0);
    EXPECT_NE (server.log().find (" 203.0.113.7 POST /unlock 200 "), std::string::npos);
}

TEST (UnlockServerTls, ServesHttpsOnAnyAddressWithACertificate)
{
    ScratchFolder folder;
    auto db = folder.path + "/licences.db", cert = folder.path + "/cert.pem", key = folder.path + "/key.pem";
    auto made = runProgram ("/usr/bin/openssl",
                            { "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert, "-days",
                              "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1" });
    ASSERT_EQ (made.status, 0) << made.err;
    ASSERT_EQ (
        unlockd ({ "product", "add", "--db", db, "--product", product, "--private-key", privateKeyIn (folder.path) })
            .status,
        0);
    ASSERT_EQ (unlockd ({ "licence", "add", "--db", db, "--product", product, "--email", "ann@example.com",
                          "--machines", "1" },
                        inputOf ("correct horse\n"))
                   .status,
               0);

    UnlockServer server ({ "--db", db, "--listen", "0.0.0.0:0", "--tls-cert", cert, "--tls-key", key });
    ASSERT_NE (server.port, 0) << server.log();
    EXPECT_NE (server.log().find ("with TLS"), std::string::npos);
    httplib::SSLClient client ("127.0.0.1", server.port);
    client.set_ca_cert_path (cert.c_str());
    client.enable_server_certificate_verification (true);
    auto reply =
        client.Post ("/unlock", form ("ann@example.com", "correct horse", "L1"), "application/x-www-form-urlencoded");
    ASSERT_TRUE (reply) << httplib::to_string (reply.error());
    EXPECT_EQ (reply->body.find ("<MESSAGE message=\"This machine is now unlocked.\"><KEY>"), 39u) << reply->body;
    EXPECT_FALSE (httplib::Client ("127.0.0.1", server.port).Post ("/unlock", "", "text/plain"));

    // The customer's cookies travel over TLS alone.
    auto signIn = client.Get ("/account/sign-in");
    ASSERT_TRUE (signIn);
    EXPECT_NE (signIn->get_header_value ("Set-Cookie").find ("; HttpOnly; SameSite=Strict; Max-Age=3600; Secure"),
               std::string::npos)
        << signIn->get_header_value ("Set-Cookie");

    // TLS 1.2 with forward-secret AEAD suites only, as OpenSSL's own client finds.
    auto handshake = [&] (const std::string& cipher)
    {
        return runProgram ("/usr/bin/openssl",
                           { "s_client", "-connect", "127.0.0.1:" + std::to_string (server.port), "-tls1_2", "-cipher",
                             cipher + ":@SECLEVEL=0", "-brief" },
                           20)
            .status;
    };

    EXPECT_EQ (handshake ("ECDHE-RSA-AES128-GCM-SHA256"), 0);
    EXPECT_NE (handshake ("AES128-SHA"), 0);
    EXPECT_NE (handshake ("ECDHE-RSA-AES128-SHA"), 0);
    EXPECT_NE (handshake ("AES128-GCM-SHA256"), 0);
    EXPECT_EQ (server.stop(), 0);
}

// A request sent from a loopback address of the test's choosing, whole, over a connection of its own.
std::string postFrom (const std::string& source, int port, const std::string& headers, const std::string& body)
{
    RawConnection connection (port, source);

    if (! connection.send (unlockRequest (body, "Connection: close\r\n" + headers)))
        return "cannot connect";

    return connection.receiveAll();
}

// X-Forwarded-For is believed from the proxies alone, all of its lines; from anyone else the peer's
// own address is the client's.
TEST (UnlockServerProxies, OnlyTheProxysForwardedAddressCounts)
{
    TestDatabase database ("sqlite");
    ASSERT_EQ (addProduct (database).status, 0);
    UnlockServer server ({ "--db", database.db, "--listen", "127.0.0.1:0", "--behind-proxy", "127.0.0.1" });
    ASSERT_NE (server.port, 0) << server.log();
    auto body = form ("ann@example.com", "guess", "L1");
    auto lines = "X-Forwarded-For: 203.0.113.50\r\nX-Forwarded-For: 198.51.100.7\r\n";
    EXPECT_NE (postFrom ("127.0.0.1", server.port, lines, body).find (" 200 "), std::string::npos);
    EXPECT_NE (postFrom ("127.0.0.2", server.port, lines, body).find (" 200 "), std::string::npos);
    EXPECT_NE (postFrom ("127.0.0.1", server.port, "X-Forwarded-For: 203.0.113.50, 198.51.100.8, 127.0.0.1\r\n", body)
                   .find (" 200 "),
               std::string::npos);
    EXPECT_EQ (server.stop(), 0);
    auto log = server.log();
    EXPECT_NE (log.find ("ms 198.51.100.7 POST /unlock 200 "), std::string::npos) << log;
    EXPECT_NE (log.find ("ms 127.0.0.2 POST /unlock 200 "), std::string::npos) << log;
    EXPECT_NE (log.find ("ms 198.51.100.8 POST /unlock 200 "), std::string::npos) << log;
    EXPECT_EQ (log.find ("203.0.113.50"), std::string::npos) << log;
}

// A second server on a port in use would share its connections unseen: it refuses to start.
TEST (UnlockServerPort, ASecondServerOnAPortInUseRefusesToStart)
{
    TestDatabase a ("sqlite"), b ("sqlite");
    ASSERT_EQ (addProduct (a).status, 0);
    ASSERT_EQ (addProduct (b).status, 0);
    UnlockServer first ({ "--db", a.db, "--listen", "127.0.0.1:0" });
    ASSERT_NE (first.port, 0) << first.log();
    auto listen = "127.0.0.1:" + std::to_string (first.port);
    auto second = unlockd ({ "serve", "--db", b.db, "--listen", listen });
    EXPECT_EQ (untimed (second.err), "rsahex-unlockd: cannot listen on " + listen + ": Address already in use\n");
    EXPECT_EQ (second.status, 1);
    EXPECT_EQ (first.stop(), 0);
}
} // namespace

namespace
{
// What the vendor's commands and the server's settings refuse, each with one line and status 1.
TEST (UnlockServerCommands, RefuseWhatWouldGoWrongLater)
{
    ScratchFolder folder;
    auto db = folder.path + "/licences.db", key = privateKeyIn (folder.path), open = folder.path + "/open.private",
         publicKey = std::string (RSAHEX_KEYS_DIR) + "/rsa1024.public";
    runProgram ("/usr/bin/install", { "-m", "644", key, open });
    ASSERT_EQ (unlockd ({ "product", "add", "--db", db, "--product", product, "--private-key", key }).status, 0);
    ASSERT_EQ (unlockd ({ "licence", "add", "--db", db, "--product", product, "--email", "ann@example.com",
                          "--machines", "3" },
                        inputOf ("correct horse\r\nnot the password\n"))
                   .status,
               0);
    ASSERT_EQ (unlockd ({ "licence", "revoke", "--db", db, "--product", product, "--email", "ANN@example.com" }).status,
               0);

    struct Case
    {
        std::vector<std::string> args;
        std::string input, err;
    };

    auto licence = [&] (std::vector<std::string> more)
    {
        std::vector<std::string> args {
            "licence", "add", "--db", db, "--product", product, "--email", "bob@example.com"
        };
        args.insert (args.end(), more.begin(), more.end());
        return args;
    };

    const Case cases[] = {
        { { "frobnicate" }, "", "no command 'frobnicate'; see rsahex-unlockd --help" },
        { { "product", "add", "--db", db, "--product", "p2", "--private-key", open },
          "",
          open + " holds a private key that others may read or change (mode 0644): chmod 600 " + open },
        { { "product", "add", "--db", db, "--product", "p2", "--private-key", publicKey },
          "",
          publicKey + " holds a public key (its exponent is far shorter than its modulus): give the private key" },
        { { "product", "add", "--db", db, "--product", product, "--private-key", key },
          "",
          "there is already a product com.example.synth" },
        { licence ({ "--machines", "1" }), "", "the password, the first line of standard input, is empty" },
        { licence ({ "--machines", "1" }), "\nsecret\n", "the password, the first line of standard input, is empty" },
        { licence ({ "--machines", "1" }), std::string (1025, 'p'),
          "the password is longer than 1024 bytes, more than a product sends" },
        { licence ({ "--machines", "1", "--password", "secret" }), "secret\n",
          "rsahex-unlockd licence add takes no option --password; see rsahex-unlockd --help" },
        { licence ({ "--machines", "0" }), "secret\n",
          "--machines takes a whole number of machines from 1 up, not '0'" },
        { licence ({ "--machines", "1", "--expires", "2027-02-29" }), "secret\n",
          "--expires takes a date as YYYY-MM-DD, not '2027-02-29'" },
        { licence ({ "--machines", "1", "--expires", "2027-+6-30" }), "secret\n",
          "--expires takes a date as YYYY-MM-DD, not '2027-+6-30'" },
        { licence ({ "--machines", "1", "--machines", "2" }), "secret\n", "--machines is given twice" },
        { licence ({}), "secret\n", "rsahex-unlockd licence add needs --machines; see rsahex-unlockd --help" },
        { { "licence", "add", "--db", db, "--product", "p9", "--email", "bob@example.com", "--machines", "1" },
          "secret\n",
          "there is no product p9; add it with rsahex-unlockd product add" },
        { { "licence", "add", "--db", db, "--product", product, "--email", "Ann@Example.com", "--machines", "1" },
          "secret\n",
          "there is already a licence of com.example.synth for Ann@Example.com" },
        { { "licence", "revoke", "--db", db, "--product", product, "--email", "ann@example.com" },
          "",
          "the licence of com.example.synth for ann@example.com is already revoked" },
        { { "machine", "free", "--db", db, "--product", product, "--email", "ann@example.com", "--machine", "L1" },
          "",
          "the licence of com.example.synth for ann@example.com has no machine L1" },
        { { "machine", "list", "--db", db, "--product", product, "--email", "eve@example.com" },
          "",
          "no licence of com.example.synth for eve@example.com" },
        { { "licence", "list", "--db", "postgresql://vendor:hunter2@localhost/licences" },
          "",
          "the PostgreSQL URL holds a password, which every user can read in the process list: put it in ~/.pgpass or "
          "the file PGPASSFILE names" },
        { { "serve", "--db", db, "--listen", "127.0.0.1:0", "--smtp", "http://mail.example.com", "--mail-from",
            "shop@example.com", "--public-url", "https://licences.example.com" },
          "",
          "--smtp takes smtp://HOST[:PORT] or smtps://HOST[:PORT], not 'http://mail.example.com'" },
        { { "serve", "--db", db, "--listen", "127.0.0.1:0", "--smtp", "smtp://mail.example.com", "--mail-from",
            "shop@example.com" },
          "",
          "mail needs --public-url, the https:// address that customers reach the server at, for its links" },
        { { "serve", "--db", db, "--listen", "127.0.0.1:0", "--mail-from", "shop@example.com" },
          "",
          "--mail-from, --public-url, --smtp-credentials and --smtp-ca go with --smtp URL" },
        { { "serve", "--db", db, "--listen", "127.0.0.1:0", "--smtp", "smtp://mail.example.com", "--mail-from",
            "shop@example.com", "--public-url", "https://licences.example.com", "--smtp-credentials", open },
          "",
          open + " must hold USER:PASSWORD on its first line, readable by its owner alone" },
        { { "offer", "add", "--db", db, "--name", "o", "--product", "p9", "--machines", "1" },
          "",
          "there is no product p9" },
        { { "offer", "add", "--db", db, "--name", "o", "--product", product, "--machines", "1", "--days", "0" },
          "",
          "--days takes a whole number of days from 1 to 36500, not '0'" },
        { { "store", "secret", "--db", db, "--store", "paypal" },
          "x\n",
          "--store takes stripe, lemonsqueezy, generic, paddle, fastspring or woocommerce, not 'paypal'" },
        { { "store", "secret", "--db", db, "--store", "stripe" },
          "\n",
          "the secret, the first line of standard input, is empty" },
        { { "serve", "--db", db, "--listen", "0.0.0.0:8080" },
          "",
          "plain HTTP carries the passwords in the clear: listen on a loopback address, or give --tls-cert FILE "
          "--tls-key FILE, or --behind-proxy ADDRESS when a TLS proxy is in front" },
        { { "serve", "--db", db, "--listen", "127.0.0.1:0", "--behind-proxy", "10.0.0.1,proxy.example.com" },
          "",
          "--behind-proxy takes the proxies' addresses, ADDRESS[,ADDRESS...], not 'proxy.example.com'" },
        { { "serve", "--db", db, "--listen", "127.0.0.1" }, "", "--listen takes HOST:PORT, not '127.0.0.1'" },
        { { "serve", "--db", db, "--listen", "127.0.0.1:0", "--tls-cert", key },
          "",
          "--tls-cert and --tls-key go together" },
        { { "serve", "--db", db, "--listen", "127.0.0.1:0", "--tls-cert", key, "--tls-key", key },
          "",
          "cannot use the certificate " + key + " with the key " + key },
        { { "serve", "--db", folder.path + "/no/such/folder.db", "--listen", "127.0.0.1:0" },
          "",
          "cannot open " + folder.path + "/no/such/folder.db: No such file or directory" },
    };

    for (auto& c : cases)
    {
        auto ran = unlockd (c.args, inputOf (c.input));
        // The server's refusals at start are lines of its log, with their time; the commands' are not.
        auto err = c.args[0] == "serve" ? untimed (ran.err) : ran.err;
        EXPECT_EQ (err, "rsahex-unlockd: " + c.err + "\n") << c.args[0] << " " << c.args.back();
        EXPECT_EQ (c.args[0] == "serve", err != ran.err) << ran.err;
        EXPECT_EQ (ran.out, "");
        EXPECT_EQ (ran.status, 1);
    }

    // A key file that others came to be able to read stops the server before it answers anyone.
    chmod (key.c_str(), 0640);
    auto served = unlockd ({ "serve", "--db", db, "--listen", "127.0.0.1:0" });
    EXPECT_EQ (untimed (served.err), "rsahex-unlockd: product com.example.synth: " + key +
                                         " holds a private key that others may read or change (mode 0640): chmod 600 " +
                                         key + "\n");
    EXPECT_EQ (served.status, 1);

    // The password is the first line, without its CR LF; the database is the owner's alone.
    chmod (key.c_str(), 0600);
    ASSERT_EQ (unlockd (licence ({ "--machines", "2", "--user", "Bob B.", "--expires", "2099-01-31" }),
                        inputOf ("pw-secret\n"))
                   .status,
               0);
    EXPECT_EQ (unlockd ({ "licence", "list", "--db", db }).out,
               "product\temail\tuser\tmachines\texpires\tstate\n"
               "com.example.synth\tann@example.com\tann@example.com\t0/3\tnever\trevoked\n"
               "com.example.synth\tbob@example.com\tBob B.\t0/2\t2099-01-31\tactive\n");
    struct stat info;
    ASSERT_EQ (stat (db.c_str(), &info), 0);
    EXPECT_EQ (info.st_mode & 0777, 0600u);
}

// The whole numbers that options take, at the edges of their ranges: digits alone, no more of them
// than the largest value has (leading zeros within that), and a value within the range. A value taken
// lets the command go on to what comes next: for serve, the --listen that nothing could listen on.
TEST (UnlockServerCommands, WholeNumbersAreTakenToTheEdgesOfTheirRanges)
{
    ScratchFolder folder;
    auto db = folder.path + "/licences.db";
    ASSERT_EQ (
        unlockd ({ "product", "add", "--db", db, "--product", product, "--private-key", privateKeyIn (folder.path) })
            .status,
        0);

    struct Case
    {
        std::string option;
        std::vector<std::string> taken, refused;
        std::string rule;
    };

    const Case cases[] = {
        { "--deactivations",
          { "0", "1000", "0999" },
          { "1001", "01000", "-0", "+1", " 1", "1e3", "" },
          "a whole number of machines from 0 to 1000" },
        { "--self-service-frees",
          { "0", "9999", "0001" },
          { "10000", "00000", "-1" },
          "a whole number of machines from 0 to 9999" },
        { "--keep-days",
          { "1", "36500", "00001" },
          { "0", "36501", "000001", "00000" },
          "a whole number of days from 1 to 36500" },
        { "--keep-audit-days", { "1", "36500" }, { "0", "36501" }, "a whole number of days from 1 to 36500" },
    };

    for (auto& c : cases)
    {
        auto serve = [&] (const std::string& value) {
            return unlockd ({ "serve", "--db", db, "--listen", "nowhere", c.option, value });
        };

        for (auto& value : c.taken)
            EXPECT_EQ (untimed (serve (value).err), "rsahex-unlockd: --listen takes HOST:PORT, not 'nowhere'\n")
                << c.option << " " << value;

        for (auto& value : c.refused)
        {
            auto ran = serve (value);
            EXPECT_EQ (untimed (ran.err),
                       "rsahex-unlockd: " + c.option + " takes " + c.rule + ", not '" + value + "'\n")
                << value;
            EXPECT_EQ (ran.status, 1);
        }
    }

    // A mail's number: up to 18 digits, 0 among them.
    auto cancel = [&] (const std::string& id) { return unlockd ({ "mail", "cancel", "--db", db, "--id", id }).err; };

    for (auto id : { "0", "999999999999999999" })
        EXPECT_EQ (cancel (id), std::string ("rsahex-unlockd: there is no mail ") + id + "\n");

    for (auto id : { "1000000000000000000", "-1", "1 " })
        EXPECT_EQ (cancel (id),
                   std::string ("rsahex-unlockd: --id takes a mail's number, as mail list shows it, not '") + id +
                       "'\n");
}
} // namespace
