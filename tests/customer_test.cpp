// The customer's side: mail through a real SMTP server on loopback that takes mail only after
// STARTTLS (a purchase's "set your password" mail arrives, and one made while the relay is down
// arrives once it is back), and the set-password page in a real browser.
#include "unlock_product.h"
#include "unlock_server_process.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <dirent.h>
#include <netinet/in.h>
#include <regex>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace
{
const std::string genericSecret = "a shop of our own";

int freePort()
{
    auto fd = socket (AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    inet_pton (AF_INET, "127.0.0.1", &address.sin_addr);
    socklen_t size = sizeof (address);
    bind (fd, (sockaddr*) &address, size);
    getsockname (fd, (sockaddr*) &address, &size);
    close (fd);
    return ntohs (address.sin_port);
}

// Debian's aiosmtpd, keeping each message as a file of a maildir, with STARTTLS required.
class SmtpServer
{
public:
    explicit SmtpServer (const std::string& folderPath) : folder (folderPath), port (freePort())
    {
        runProgram ("/usr/bin/openssl",
                    { "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", folder + "/smtp.key", "-out", cert(),
                      "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1" });
    }

    ~SmtpServer()
    {
        stop();
    }

    std::string cert() const
    {
        return folder + "/smtp.pem";
    }

    std::string url() const
    {
        return "smtp://127.0.0.1:" + std::to_string (port);
    }

    bool start()
    {
        std::vector<std::string> args { "/usr/bin/python3",
                                        "-m",
                                        "aiosmtpd",
                                        "-n",
                                        "-l",
                                        "127.0.0.1:" + std::to_string (port),
                                        "--tlscert",
                                        cert(),
                                        "--tlskey",
                                        folder + "/smtp.key",
                                        "-c",
                                        "aiosmtpd.handlers.Mailbox",
                                        folder + "/box" };
        std::vector<char*> argv;

        for (auto& arg : args)
            argv.push_back (arg.data());

        argv.push_back (nullptr);

        if (posix_spawn (&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
            return false;

        // Ready once it takes a connection: at most 20 s.
        for (auto i = 0; i < 200; ++i)
        {
            RawConnection probe (port);

            if (probe.connected())
                return true;

            std::this_thread::sleep_for (std::chrono::milliseconds (100));
        }

        return false;
    }

    void stop()
    {
        if (pid > 0)
        {
            kill (pid, SIGTERM);
            waitpid (pid, nullptr, 0);
            pid = -1;
        }
    }

    // The messages received, each whole, with the lines ending as the maildir keeps them (LF).
    std::vector<std::string> messages() const
    {
        std::vector<std::string> found;
        auto box = opendir ((folder + "/box/new").c_str());

        while (box != nullptr)
        {
            auto entry = readdir (box);

            if (entry == nullptr)
                break;

            if (entry->d_name[0] != '.')
                found.push_back (readFile (folder + "/box/new/" + entry->d_name));
        }

        if (box != nullptr)
            closedir (box);

        return found;
    }

    // Waits, at most a minute, for as many messages.
    std::vector<std::string> awaitMessages (size_t count) const
    {
        for (auto i = 0; i < 600 && messages().size() < count; ++i)
            std::this_thread::sleep_for (std::chrono::milliseconds (100));

        return messages();
    }

private:
    std::string folder;
    int port;
    pid_t pid = -1;
};

std::string hmacHex (const std::string& secret, const std::string& message)
{
    auto made = runProgram ("/usr/bin/openssl", { "dgst", "-sha256", "-hmac", secret }, 30, inputOf (message));
    return made.out.substr (made.out.find ("= ") + 2, 64);
}

std::string purchase (int port, const std::string& id, const std::string& email)
{
    auto body = R"({"event": "purchase", "id": ")" + id + R"(", "offer": "synth-2", "email": ")" + email +
                R"(", "order": ")" + id + R"("})";
    auto reply = httplib::Client ("127.0.0.1", port)
                     .Post ("/webhooks/generic", { { "X-Signature", "sha256=" + hmacHex (genericSecret, body) } }, body,
                            "application/json");
    return reply ? reply->body : "no reply";
}

std::string linkIn (const std::string& message)
{
    auto start = message.find ("https://licences.example.com/account/password?token=");
    return start == std::string::npos ? std::string()
                                      : message.substr (start, message.find_first_of ("\r\n", start) - start);
}

class CustomerMail : public testing::TestWithParam<std::string>
{
protected:
    void SetUp() override
    {
        ASSERT_EQ (addProduct (database).status, 0);
        ASSERT_EQ (unlockd ({ "offer", "add", "--db", database.db, "--name", "synth-2", "--product", product,
                              "--machines", "2" })
                       .status,
                   0);
        ASSERT_EQ (
            unlockd ({ "store", "secret", "--db", database.db, "--store", "generic" }, inputOf (genericSecret + "\n"))
                .status,
            0);
    }

    // serve's arguments, with the mail sent through the test's relay.
    std::vector<std::string> servingMail (const std::string& publicUrl = "https://licences.example.com",
                                          const std::vector<std::string>& more = {})
    {
        std::vector<std::string> args { "--db",         database.db, "--listen",    "127.0.0.1:0",
                                        "--smtp",       smtp.url(),  "--mail-from", "shop@example.com",
                                        "--public-url", publicUrl,   "--smtp-ca",   smtp.cert() };
        args.insert (args.end(), more.begin(), more.end());
        return args;
    }

    TestDatabase database { GetParam() };
    SmtpServer smtp { database.folder.path };
};

TEST_P (CustomerMail, APurchaseMailsALinkAndARelayThatIsDownLosesNothing)
{
    ASSERT_TRUE (smtp.start());
    UnlockServer server (servingMail ("https://licences.example.com/"));
    ASSERT_NE (server.port, 0) << server.log();
    EXPECT_EQ (purchase (server.port, "o-1", "ann@example.com"), R"({"outcome":"licence-made"})");
    auto mail = smtp.awaitMessages (1);
    ASSERT_EQ (mail.size(), 1u) << server.log();
    EXPECT_NE (mail[0].find ("\nTo: ann@example.com\n"), std::string::npos) << mail[0];
    EXPECT_NE (mail[0].find ("\nSubject: Set your password for com.example.synth\n"), std::string::npos);
    auto link = linkIn (mail[0]);
    ASSERT_FALSE (link.empty()) << mail[0];

    // The database keeps the link's hash, never its token.
    auto token = link.substr (link.find ("token=") + 6);
    EXPECT_EQ (token.size(), 46u);

    if (GetParam() == "sqlite")
        EXPECT_EQ (readFile (database.db).find (token), std::string::npos);

    // While the relay is down, the mail waits; once it is back, the mail arrives.
    smtp.stop();
    EXPECT_EQ (purchase (server.port, "o-2", "bob@example.com"), R"({"outcome":"licence-made"})");

    for (auto i = 0; i < 300 && server.log().find ("to=\"bob@example.com\" failed: ") == std::string::npos; ++i)
        std::this_thread::sleep_for (std::chrono::milliseconds (100));

    ASSERT_NE (server.log().find ("to=\"bob@example.com\" failed: "), std::string::npos) << server.log();
    ASSERT_TRUE (smtp.start());
    mail = smtp.awaitMessages (2);
    ASSERT_EQ (mail.size(), 2u) << server.log();
    EXPECT_NE ((mail[0] + mail[1]).find ("\nTo: bob@example.com\n"), std::string::npos);
    EXPECT_EQ (server.stop(), 0);
}

// The link of a purchase's mail, on this server instead of the public address.
std::string localLink (const SmtpServer& smtp, size_t count, int port)
{
    auto mail = smtp.awaitMessages (count);
    auto link = mail.size() == count ? linkIn (mail.back()) : std::string();
    return link.empty() ? link : "http://127.0.0.1:" + std::to_string (port) + link.substr (link.find ("/account/"));
}

TEST_P (CustomerMail, TheLinkSetsThePasswordOnceInARealBrowser)
{
    ASSERT_TRUE (smtp.start());
    UnlockServer server (servingMail());
    ASSERT_NE (server.port, 0) << server.log();
    EXPECT_EQ (purchase (server.port, "o-1", "ann@example.com"), R"({"outcome":"licence-made"})");
    auto link = localLink (smtp, 1, server.port);
    ASSERT_FALSE (link.empty()) << server.log();

    // The form's headers; a form posted without its cookie, as another site would post it, changes nothing.
    httplib::Client client ("127.0.0.1", server.port);
    auto form = client.Get (link.substr (link.find ("/account/")).c_str());
    ASSERT_TRUE (form);
    EXPECT_EQ (form->status, 200);
    EXPECT_EQ (form->get_header_value ("Content-Security-Policy"),
               "default-src 'self'; frame-ancestors 'none'; form-action 'self'");
    auto setCookie = form->get_header_value ("Set-Cookie");
    EXPECT_NE (setCookie.find ("; HttpOnly; SameSite=Strict"), std::string::npos) << setCookie;
    EXPECT_EQ (setCookie.find ("Secure"), std::string::npos) << "plain HTTP on loopback: " << setCookie;
    auto fields = "token=" + fieldIn (form->body, "token") + "&csrf=" + fieldIn (form->body, "csrf") +
                  "&password=forged+password&confirm=forged+password";
    auto forged = client.Post ("/account/password", fields, "application/x-www-form-urlencoded");
    ASSERT_TRUE (forged);
    EXPECT_EQ (forged->status, 403);
    EXPECT_EQ (post (server.port, ::form ("ann@example.com", "forged password", "M1")).rfind ("200 <ERROR", 0), 0u);

    // A text of the customer's own is escaped where it is shown.
    EXPECT_EQ (form->body.find ("<script"), std::string::npos);

    auto shots = std::string (RSAHEX_SCREENSHOTS);
    mkdir (shots.c_str(), 0755);
    auto browser = runProgram (
        "/usr/bin/node",
        { std::string (RSAHEX_NPM_DIR) + "/set-password-page.js", link, "correct horse battery", shots }, 120);
    EXPECT_EQ (browser.status, 0) << browser.out << browser.err;
    EXPECT_EQ (post (server.port, ::form ("ann@example.com", "correct horse battery", "M1"))
                   .rfind ("200 <MESSAGE message=\"This machine is now unlocked.\"><KEY>", 0),
               0u);

    // A link past its 7 days works no more.
    EXPECT_EQ (purchase (server.port, "o-2", "bob@example.com"), R"({"outcome":"licence-made"})");
    auto late = localLink (smtp, 2, server.port);
    ASSERT_FALSE (late.empty());
    auto expire = std::string ("UPDATE links SET expires = 0 WHERE used IS NULL");
    auto expiredNow = GetParam() == "sqlite"
                          ? runProgram ("/usr/bin/python3", { "-c",
                                                              "import sqlite3, sys; c = sqlite3.connect (sys.argv[1]); "
                                                              "c.execute (sys.argv[2]); c.commit()",
                                                              database.db, expire })
                          : runProgram ("/usr/bin/psql", { database.db, "-c", expire });
    ASSERT_EQ (expiredNow.status, 0) << expiredNow.err;
    auto expired = client.Get (late.substr (late.find ("/account/")).c_str());
    ASSERT_TRUE (expired);
    EXPECT_EQ (expired->status, 410);
    EXPECT_EQ (server.stop(), 0);
    EXPECT_EQ (server.log().find ("correct horse battery"), std::string::npos);
    EXPECT_EQ (server.log().find ("correct+horse+battery"), std::string::npos);
}

// The customer's pages in the browser, ACTION as account-pages.js takes it: its checks, or why not.
Outcome browse (const std::string& action, int port, const std::string& email, const std::string& password,
                const std::string& machine, const std::string& keyFile = {})
{
    auto shots = std::string (RSAHEX_SCREENSHOTS);
    mkdir (shots.c_str(), 0755);
    return runProgram ("/usr/bin/node",
                       { std::string (RSAHEX_NPM_DIR) + "/account-pages.js", action,
                         "http://127.0.0.1:" + std::to_string (port), email, password, machine, shots, keyFile },
                       120);
}

// From a purchase to unlocked machines, with no hand work: the mail, the password set in the browser,
// JUCE's own client unlocking, a machine freed by the customer, a key file for a machine without
// internet applied by JUCE, the free limit, a refund, and a new password asked for.
TEST_P (CustomerMail, FromPurchaseToUnlockedWithNoHandWork)
{
    ASSERT_TRUE (smtp.start());
    UnlockServer server (servingMail ("https://licences.example.com", { "--self-service-frees", "1" }));
    ASSERT_NE (server.port, 0) << server.log();
    auto email = std::string ("ann@example.com"), password = std::string ("correct horse battery");
    EXPECT_EQ (purchase (server.port, "o-1", email), R"({"outcome":"licence-made"})");
    auto link = localLink (smtp, 1, server.port);
    ASSERT_FALSE (link.empty()) << server.log();
    auto shots = std::string (RSAHEX_SCREENSHOTS);
    mkdir (shots.c_str(), 0755);
    auto set = runProgram ("/usr/bin/node",
                           { std::string (RSAHEX_NPM_DIR) + "/set-password-page.js", link, password, shots }, 120);
    ASSERT_EQ (set.status, 0) << set.out << set.err;

    juce::URL unlockUrl (server.url());
    Product a (product, "MACHINE-A", unlockUrl), b (product, "MACHINE-B", unlockUrl),
        c (product, "MACHINE-C", unlockUrl);
    EXPECT_TRUE (a.attemptWebserverUnlock (email, password).succeeded);
    EXPECT_TRUE ((bool) a.isUnlocked());

    auto freed = browse ("free", server.port, email, password, "MACHINE-A");
    EXPECT_EQ (freed.status, 0) << freed.out << freed.err;
    EXPECT_TRUE (b.attemptWebserverUnlock (email, password).succeeded);

    auto keyFile = database.folder.path + "/MACHINE-C.licence";
    auto offline = browse ("offline", server.port, email, password, "MACHINE-C", keyFile);
    EXPECT_EQ (offline.status, 0) << offline.out << offline.err;
    EXPECT_TRUE (c.applyKeyFile (juce::String (readFile (keyFile))));
    EXPECT_TRUE ((bool) c.isUnlocked());

    auto limit = browse ("free-limit", server.port, email, password, "MACHINE-B");
    EXPECT_EQ (limit.status, 0) << limit.out << limit.err;
    auto wrong = browse ("wrong", server.port, email, "not the password", "-");
    EXPECT_EQ (wrong.status, 0) << wrong.out << wrong.err;

    auto machines = unlockd ({ "machine", "list", "--db", database.db, "--product", product, "--email", email }).out;
    EXPECT_TRUE (std::regex_match (machines, std::regex ("MACHINE-B\t.*\tLinux\nMACHINE-C\t.*\toffline\n")))
        << machines;

    // A refund takes the licence back: the product is refused from then on.
    auto refund = R"({"event": "refund", "id": "r-1", "order": "o-1"})";
    EXPECT_EQ (httplib::Client ("127.0.0.1", server.port)
                   .Post ("/webhooks/generic", { { "X-Signature", "sha256=" + hmacHex (genericSecret, refund) } },
                          refund, "application/json")
                   ->body,
               R"({"outcome":"revoked"})");
    EXPECT_EQ (b.attemptWebserverUnlock (email, password).errorMessage, "This licence has been revoked.");

    auto forgot = browse ("forgot", server.port, email, "-", "-");
    EXPECT_EQ (forgot.status, 0) << forgot.out << forgot.err;
    auto mail = smtp.awaitMessages (2);
    ASSERT_EQ (mail.size(), 2u) << server.log();
    EXPECT_NE ((mail[0] + mail[1]).find ("\nSubject: A new password for com.example.synth\n"), std::string::npos);
    EXPECT_EQ (server.stop(), 0);
    EXPECT_EQ (server.log().find (password), std::string::npos);
}

// Signing in counts against the unlock's own limits: after ten wrong passwords the right one waits too.
TEST_P (CustomerMail, SigningInIsLimitedAsUnlockingIs)
{
    ASSERT_EQ (unlockd ({ "licence", "add", "--db", database.db, "--product", product, "--email", "cat@example.com",
                          "--machines", "1" },
                        inputOf ("the right password\n"))
                   .status,
               0);
    UnlockServer server ({ "--db", database.db, "--listen", "127.0.0.1:0" });
    ASSERT_NE (server.port, 0) << server.log();
    httplib::Client client ("127.0.0.1", server.port);
    auto form = client.Get ("/account/sign-in");
    ASSERT_TRUE (form);
    auto setCookie = form->get_header_value ("Set-Cookie");
    httplib::Headers cookie { { "Cookie", setCookie.substr (0, setCookie.find (';')) } };
    auto signIn = [&] (const std::string& password)
    {
        auto reply = client.Post ("/account/sign-in", cookie,
                                  "csrf=" + fieldIn (form->body, "csrf") +
                                      "&email=cat%40example.com&password=" + encoded (password),
                                  "application/x-www-form-urlencoded");
        return reply ? reply->status : -1;
    };

    for (auto i = 0; i < 10; ++i)
        EXPECT_EQ (signIn ("guess " + std::to_string (i)), 400);

    EXPECT_EQ (signIn ("the right password"), 429);
    EXPECT_EQ (server.stop(), 0);
    EXPECT_NE (server.log().find ("POST /account/sign-in 429 product=\"\" email=\"cat@example.com\""),
               std::string::npos)
        << server.log();
}

INSTANTIATE_TEST_SUITE_P (Databases, CustomerMail, testing::Values ("sqlite", "postgresql"));
} // namespace
