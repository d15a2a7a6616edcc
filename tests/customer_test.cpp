// The customer's side: mail through a real SMTP server on loopback that takes mail only after
// STARTTLS (a purchase's "set your password" mail arrives, and one made while the relay is down
// arrives once it is back), and the set-password page in a real browser.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "smtp_server.h"
#include "unlock_product.h"
#include "unlock_server_process.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <chrono>
#include <csignal>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <netinet/in.h>
#include <random>
#include <regex>
#include <spawn.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <tuple>
#include <unistd.h>

extern char** environ;

namespace
{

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
        ASSERT_EQ (addGenericShop (database), "");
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

    // Waits, at most 30 s, for the text in the server's log.
    bool awaitLog (const UnlockServer& server, const std::string& text)
    {
        return awaitText ([&] { return server.log(); }, text);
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

// The link of the mail, among the first count, that has the text given: maildir keeps no order.
std::string localLinkOf (const SmtpServer& smtp, size_t count, const std::string& text, int port)
{
    for (auto& mail : smtp.awaitMessages (count))
        if (mail.find (text) != std::string::npos && ! linkIn (mail).empty())
            return "http://127.0.0.1:" + std::to_string (port) +
                   linkIn (mail).substr (linkIn (mail).find ("/account/"));

    return {};
}

// The cookie a reply sets, as a Cookie header gives it back: NAME=VALUE.
std::string cookieSet (const httplib::Result& reply, const std::string& name)
{
    for (auto& header : reply->headers)
        if (header.first == "Set-Cookie" && header.second.rfind (name + "=", 0) == 0)
            return header.second.substr (0, header.second.find (';'));

    return {};
}

// A form before a session, as a browser posts it: with its cookie and its token. The answer's status.
int postForm (int port, const std::string& page, const std::string& action, const std::string& fields)
{
    httplib::Client client ("127.0.0.1", port);
    auto form = client.Get (page.c_str());

    if (! form || form->status != 200)
        return form ? form->status : -1;

    auto reply =
        client.Post (action.c_str(), { { "Cookie", cookieSet (form, "rsahex_csrf") } },
                     "csrf=" + fieldIn (form->body, "csrf") + "&" + fields, "application/x-www-form-urlencoded");
    return reply ? reply->status : -1;
}

// The password set from a mailed link: the status of the form's answer, or of the link's page when it
// shows no form.
int setByLink (int port, const std::string& link, const std::string& password)
{
    auto page = link.substr (link.find ("/account/"));
    auto token = page.substr (page.find ("token=") + 6);
    return postForm (port, page, "/account/password",
                     "token=" + token + "&password=" + encoded (password) + "&confirm=" + encoded (password));
}

int forgot (int port, const std::string& email)
{
    return postForm (port, "/account/forgot", "/account/forgot", "email=" + encoded (email));
}

// Signs in as a browser would; the session's cookie, or empty.
std::string signIn (int port, const std::string& email, const std::string& password)
{
    httplib::Client client ("127.0.0.1", port);
    auto form = client.Get ("/account/sign-in");

    if (! form)
        return {};

    auto reply = client.Post ("/account/sign-in", { { "Cookie", cookieSet (form, "rsahex_csrf") } },
                              "csrf=" + fieldIn (form->body, "csrf") + "&email=" + encoded (email) +
                                  "&password=" + encoded (password),
                              "application/x-www-form-urlencoded");
    return reply && reply->status == 303 ? cookieSet (reply, "rsahex_session") : std::string();
}

// What /account answers a session: 200 while it lasts, 303 to the sign-in page once it has ended.
int account (int port, const std::string& session)
{
    auto reply = httplib::Client ("127.0.0.1", port).Get ("/account", { { "Cookie", session } });
    return reply ? reply->status : -1;
}

// The vendor's API with a token: the status and the body.
std::pair<int, std::string> api (int port, const std::string& token, const std::string& method, const std::string& path,
                                 const std::string& body = {})
{
    httplib::Client client ("127.0.0.1", port);
    httplib::Headers headers { { "Authorization", "Bearer " + token } };
    auto reply = method == "GET"    ? client.Get (path.c_str(), headers)
                 : method == "POST" ? client.Post (path.c_str(), headers, body, "application/json")
                 : method == "PUT"  ? client.Put (path.c_str(), headers, body, "application/json")
                                    : client.Delete (path.c_str(), headers);
    return reply ? std::make_pair (reply->status, reply->body) : std::make_pair (-1, std::string());
}

// The number of the licence of an address, as the API lists it.
long long licenceNumber (int port, const std::string& token, const std::string& email)
{
    auto listed = api (port, token, "GET", "/api/v1/licences?email=" + encoded (email)).second;
    std::smatch id;
    return std::regex_search (listed, id, std::regex ("\"id\":([0-9]+)")) ? std::stoll (id[1]) : 0;
}

std::string tokenIn (const std::string& db, const std::string& name, bool readOnly = false)
{
    std::vector<std::string> args { "token", "add", "--db", db, "--name", name };

    if (readOnly)
        args.push_back ("--read-only");

    auto made = unlockd (args).out;
    return made.substr (0, made.find ('\n'));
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
        RSAHEX_NODE, { std::string (RSAHEX_NPM_DIR) + "/set-password-page.js", link, "correct horse battery", shots },
        120);
    EXPECT_EQ (browser.status, 0) << browser.out << browser.err;
    EXPECT_EQ (post (server.port, ::form ("ann@example.com", "correct horse battery", "M1"))
                   .rfind ("200 <MESSAGE message=\"This machine is now unlocked.\"><KEY>", 0),
               0u);

    // A link past its 7 days works no more.
    EXPECT_EQ (purchase (server.port, "o-2", "bob@example.com"), R"({"outcome":"licence-made"})");
    auto late = localLink (smtp, 2, server.port);
    ASSERT_FALSE (late.empty());
    auto expiredNow = sql (database, "UPDATE links SET expires = 0 WHERE used IS NULL");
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
    return runProgram (RSAHEX_NODE,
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
    auto set = runProgram (RSAHEX_NODE,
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

    auto machines =
        rowsOf (unlockd ({ "machine", "list", "--db", database.db, "--product", product, "--email", email }).out);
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

    // The purchase's mail, the notice of the machine freed, the refund's and the new password's.
    auto mail = smtp.awaitMessages (4);
    ASSERT_EQ (mail.size(), 4u) << server.log();
    auto all = mail[0] + mail[1] + mail[2] + mail[3];

    for (auto subject :
         { "Set your password for com.example.synth", "A new password for com.example.synth",
           "A machine was freed from your licence of com.example.synth", "Your refund for com.example.synth" })
        EXPECT_NE (all.find (std::string ("\nSubject: ") + subject + "\n"), std::string::npos) << subject;

    EXPECT_EQ (server.stop(), 0);
    EXPECT_EQ (server.log().find (password), std::string::npos);
}

// The pages' flow in the browser at a phone's width and a desktop's, one customer each: a free asked
// for on a page of its own, kept, then done and told with the frees left; a machine without internet
// unlocked, the page's count right after its key file is downloaded, and the file applied by JUCE;
// `/` before and after signing in; signing out told. Beside them, a long machine ID, and licences
// revoked and expired, on every page of the way.
TEST_P (CustomerMail, TheFreeAsksFirstAndThePagesTellWhatChanged)
{
    auto key = privateKeyIn (database.folder.path);
    auto add = [&] (std::vector<std::string> args, const std::string& input = {})
    {
        args.insert (args.begin() + 2, { "--db", database.db });
        auto done = unlockd (args, input.empty() ? StandardInput {} : inputOf (input));
        EXPECT_EQ (done.status, 0) << done.err;
    };
    add ({ "product", "add", "--product", "com.example.drums", "--private-key", key });
    add ({ "product", "add", "--product", "com.example.bass", "--private-key", key });
    UnlockServer server ({ "--db", database.db, "--listen", "127.0.0.1:0", "--self-service-frees", "2" });
    ASSERT_NE (server.port, 0) << server.log();
    auto longId = std::string ("LONG-") + std::string (123, '7');

    // The server's address alone leads to the account, which a browser follows; nothing else at `/`.
    httplib::Client client ("127.0.0.1", server.port);
    auto home = client.Get ("/");
    ASSERT_TRUE (home);
    EXPECT_EQ (home->status, 303);
    EXPECT_EQ (home->get_header_value ("Location"), "/account");
    auto posted = client.Post ("/", "", "application/x-www-form-urlencoded");
    ASSERT_TRUE (posted);
    EXPECT_EQ (posted->status, 404);

    for (auto [email, width] : { std::pair { "ann@example.com", 390 }, std::pair { "bob@example.com", 1280 } })
    {
        add ({ "licence", "add", "--product", product, "--email", email, "--machines", "4" }, "pw-secret\n");
        add ({ "licence", "add", "--product", "com.example.drums", "--email", email, "--machines", "1" },
             "pw-secret\n");
        add ({ "licence", "add", "--product", "com.example.bass", "--email", email, "--machines", "1" }, "pw-secret\n");

        for (auto machine : { std::string ("M-1"), std::string ("M-2"), longId })
            EXPECT_EQ (post (server.port, form (email, "pw-secret", machine)).rfind ("200 <MESSAGE", 0), 0u);

        EXPECT_EQ (post (server.port, form (email, "pw-secret", "D-1", "com.example.drums")).rfind ("200 <MESSAGE", 0),
                   0u);
        add ({ "licence", "revoke", "--product", "com.example.drums", "--email", email });
        add ({ "licence", "update", "--product", "com.example.bass", "--email", email, "--expires", "2020-01-01" });

        auto keyFile = database.folder.path + "/OFF-1.licence";
        auto given = R"({"base": "http://127.0.0.1:)" + std::to_string (server.port) + R"(", "email": ")" + email +
                     R"(", "password": "pw-secret", "product": ")" + product +
                     R"(", "free": "M-1", "offline": "OFF-1", "used": 3, "machines": 4, "frees": 2, "width": )" +
                     std::to_string (width) + R"(, "shots": ")" + (width == 390 ? RSAHEX_SCREENSHOTS : "") +
                     R"(", "keyFile": ")" + keyFile + R"("})";
        mkdir (RSAHEX_SCREENSHOTS, 0755);
        auto browser = runProgram (RSAHEX_NODE, { std::string (RSAHEX_NPM_DIR) + "/account-flow.js", given }, 180);
        EXPECT_EQ (browser.status, 0) << width << " px:\n" << browser.out << browser.err;

        Product offline (product, "OFF-1", juce::URL (server.url()));
        EXPECT_TRUE (offline.applyKeyFile (juce::String (readFile (keyFile))));
        EXPECT_TRUE ((bool) offline.isUnlocked());
        auto machines =
            rowsOf (unlockd ({ "machine", "list", "--db", database.db, "--product", product, "--email", email }).out);
        // In either order: a database may keep machines first seen in the same second as it likes.
        std::regex kept ("(?:(?:M-2|" + longId + ")\t[^\n]*\tLinux\n){2}OFF-1\t[^\n]*\toffline\n");
        EXPECT_TRUE (std::regex_match (machines, kept) && machines.find ("M-2\t") != std::string::npos &&
                     machines.find (longId + "\t") != std::string::npos)
            << machines;
    }

    EXPECT_EQ (server.stop(), 0);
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

// A deleted licence takes with it what named it: the next licence gets a number of its own, and the
// deleted one's session, unused link and order reach nothing of it.
TEST_P (CustomerMail, ADeletedLicenceTakesItsLinksSessionsAndNumberWithIt)
{
    ASSERT_TRUE (smtp.start());
    UnlockServer server (servingMail());
    ASSERT_NE (server.port, 0) << server.log();
    auto token = tokenIn (database.db, "vendor");
    EXPECT_EQ (purchase (server.port, "o-1", "ann@example.com"), R"({"outcome":"licence-made"})");
    ASSERT_EQ (setByLink (server.port, localLink (smtp, 1, server.port), "ann's password"), 200) << server.log();
    auto session = signIn (server.port, "ann@example.com", "ann's password");
    ASSERT_EQ (account (server.port, session), 200);
    ASSERT_EQ (forgot (server.port, "ann@example.com"), 200);
    auto unused = localLinkOf (smtp, 2, "Subject: A new password", server.port);
    ASSERT_FALSE (unused.empty()) << server.log();

    auto deleted = licenceNumber (server.port, token, "ann@example.com");
    ASSERT_NE (deleted, 0);
    EXPECT_EQ (api (server.port, token, "DELETE", "/api/v1/licences/" + std::to_string (deleted)).first, 204);
    EXPECT_EQ (purchase (server.port, "o-2", "bob@example.com"), R"({"outcome":"licence-made"})");
    auto bobs = localLinkOf (smtp, 3, "To: bob@example.com", server.port);
    ASSERT_FALSE (bobs.empty()) << server.log();
    EXPECT_GT (licenceNumber (server.port, token, "bob@example.com"), deleted);

    EXPECT_EQ (account (server.port, session), 303);
    EXPECT_EQ (setByLink (server.port, unused, "someone else's password"), 410);
    EXPECT_EQ (setByLink (server.port, bobs, "bob's password"), 200);
    auto refund = R"({"event": "refund", "id": "r-1", "order": "o-1"})";
    auto refunded = httplib::Client ("127.0.0.1", server.port)
                        .Post ("/webhooks/generic", { { "X-Signature", "sha256=" + hmacHex (genericSecret, refund) } },
                               refund, "application/json");
    ASSERT_TRUE (refunded);
    EXPECT_EQ (refunded->body, R"({"outcome":"no-purchase"})");
    EXPECT_NE (post (server.port, ::form ("bob@example.com", "bob's password", "M1")).find ("<KEY>"),
               std::string::npos);
    EXPECT_EQ (server.stop(), 0);
}

// Mail still waiting for a deleted licence is never sent, to its address or with a link of another's.
TEST_P (CustomerMail, AMailWaitingForADeletedLicenceIsNeverSent)
{
    {
        UnlockServer withoutMail ({ "--db", database.db, "--listen", "127.0.0.1:0" });
        ASSERT_NE (withoutMail.port, 0) << withoutMail.log();
        EXPECT_EQ (purchase (withoutMail.port, "o-1", "cat@example.com"), R"({"outcome":"licence-made"})");
        ASSERT_EQ (
            unlockd ({ "licence", "delete", "--db", database.db, "--product", product, "--email", "cat@example.com" })
                .status,
            0);
        EXPECT_EQ (purchase (withoutMail.port, "o-2", "dan@example.com"), R"({"outcome":"licence-made"})");
        EXPECT_EQ (withoutMail.stop(), 0);
    }

    ASSERT_TRUE (smtp.start());
    UnlockServer server (servingMail());
    ASSERT_NE (server.port, 0) << server.log();

    // The mail goes out oldest first: once dan's is sent, cat's would have been.
    for (auto i = 0; i < 600 && server.log().find ("to=\"dan@example.com\" sent") == std::string::npos; ++i)
        std::this_thread::sleep_for (std::chrono::milliseconds (100));

    auto mail = smtp.messages();
    ASSERT_EQ (mail.size(), 1u) << server.log();
    EXPECT_NE (mail[0].find ("\nTo: dan@example.com\n"), std::string::npos) << mail[0];
    EXPECT_EQ (server.log().find ("cat@example.com"), std::string::npos) << server.log();
    EXPECT_EQ (server.stop(), 0);
}

// However the password changes, and whenever the licence is revoked or deleted or the vendor asks,
// every session of the address ends; another address's stays.
TEST_P (CustomerMail, ANewPasswordARevocationOrADeletionEndsEverySessionOfTheAddress)
{
    ASSERT_TRUE (smtp.start());
    UnlockServer server (servingMail());
    ASSERT_NE (server.port, 0) << server.log();
    auto token = tokenIn (database.db, "vendor"), reader = tokenIn (database.db, "books", true);
    auto& db = database.db;
    size_t mailed = 0;
    ASSERT_EQ (addLicence (db, "zed@example.com", 2).status, 0);
    auto bystander = signIn (server.port, "zed@example.com", "pw-secret");
    ASSERT_EQ (account (server.port, bystander), 200);

    struct Case
    {
        std::string name;
        std::function<void (const std::string& email, long long id)> act;
    };

    auto command = [&] (const std::string& first, const std::string& second, const std::string& email,
                        const std::string& input = {})
    {
        auto ran = unlockd ({ first, second, "--db", db, "--product", product, "--email", email }, inputOf (input));
        EXPECT_EQ (ran.status, 0) << ran.err;
    };
    const Case cases[] = {
        { "link",
          [&] (const std::string& email, long long)
          {
              ASSERT_EQ (forgot (server.port, email), 200);
              auto link = localLinkOf (smtp, ++mailed, "To: " + email, server.port);
              EXPECT_EQ (setByLink (server.port, link, "a new password"), 200);
          } },
        { "api-password",
          [&] (const std::string&, long long id)
          {
              EXPECT_EQ (api (server.port, token, "PUT", "/api/v1/licences/" + std::to_string (id) + "/password",
                              R"({"password": "a new password"})")
                             .first,
                         204);
          } },
        { "command-password",
          [&] (const std::string& email, long long) { command ("licence", "password", email, "a new password\n"); } },
        { "command-revoke", [&] (const std::string& email, long long) { command ("licence", "revoke", email); } },
        { "api-revoke",
          [&] (const std::string&, long long id) {
              EXPECT_EQ (api (server.port, token, "POST", "/api/v1/licences/" + std::to_string (id) + "/revoke").first,
                         200);
          } },
        { "command-delete", [&] (const std::string& email, long long) { command ("licence", "delete", email); } },
        { "session-end",
          [&] (const std::string& email, long long)
          {
              auto ended = unlockd ({ "session", "end", "--db", db, "--email", email });
              EXPECT_EQ (ended.out, "ended 2 sessions\n") << ended.err;
              EXPECT_EQ (ended.status, 0);
              auto events = unlockd ({ "event", "list", "--db", db, "--email", email }).out;
              EXPECT_NE (events.find ("\tsession-end\t"), std::string::npos) << events;
          } },
        { "api-session-end",
          [&] (const std::string& email, long long)
          {
              auto path = "/api/v1/sessions?email=" + encoded (email);
              EXPECT_EQ (api (server.port, reader, "DELETE", path).first, 403);
              EXPECT_EQ (api (server.port, token, "DELETE", "/api/v1/sessions").first, 400);
              EXPECT_EQ (api (server.port, token, "DELETE", path),
                         std::make_pair (200, std::string (R"({"ended":2})")));
              auto events = unlockd ({ "event", "list", "--db", db, "--email", email }).out;
              EXPECT_NE (events.find ("\tsession-end\t"), std::string::npos) << events;
          } },
    };

    for (auto& c : cases)
    {
        auto email = c.name + "@example.com";
        ASSERT_EQ (addLicence (db, email, 2).status, 0);
        auto one = signIn (server.port, email, "pw-secret"), other = signIn (server.port, email, "pw-secret");
        ASSERT_EQ (account (server.port, one), 200) << c.name;
        ASSERT_EQ (account (server.port, other), 200) << c.name;
        c.act (email, licenceNumber (server.port, token, email));
        EXPECT_EQ (account (server.port, one), 303) << c.name;
        EXPECT_EQ (account (server.port, other), 303) << c.name;
    }

    EXPECT_EQ (account (server.port, bystander), 200);
    EXPECT_EQ (server.stop(), 0);
}

// A mailed link sets nothing once another password has been set, nor while its licence is revoked,
// and says why; restored, the licence's link works again.
TEST_P (CustomerMail, AMailedLinkStopsOnceAPasswordIsSetAndWaitsWhileRevoked)
{
    ASSERT_TRUE (smtp.start());
    UnlockServer server (servingMail());
    ASSERT_NE (server.port, 0) << server.log();
    auto vendor = [&] (const std::string& command, const std::string& email, const std::string& input = {})
    {
        return unlockd ({ "licence", command, "--db", database.db, "--product", product, "--email", email },
                        inputOf (input))
            .status;
    };

    EXPECT_EQ (purchase (server.port, "o-1", "ann@example.com"), R"({"outcome":"licence-made"})");
    auto anns = localLink (smtp, 1, server.port);
    ASSERT_FALSE (anns.empty()) << server.log();
    ASSERT_EQ (vendor ("password", "ann@example.com", "the vendor's password\n"), 0);
    EXPECT_EQ (setByLink (server.port, anns, "someone's password"), 410);
    EXPECT_NE (post (server.port, ::form ("ann@example.com", "the vendor's password", "M1")).find ("<KEY>"),
               std::string::npos);

    EXPECT_EQ (purchase (server.port, "o-2", "bob@example.com"), R"({"outcome":"licence-made"})");
    auto bobs = localLinkOf (smtp, 2, "To: bob@example.com", server.port);
    ASSERT_FALSE (bobs.empty()) << server.log();
    auto page = bobs.substr (bobs.find ("/account/"));
    httplib::Client client ("127.0.0.1", server.port);
    auto form = client.Get (page.c_str());
    ASSERT_TRUE (form);
    ASSERT_EQ (form->status, 200);
    ASSERT_EQ (vendor ("revoke", "bob@example.com"), 0);

    // The form opened before the revocation is refused as the link is.
    auto sent = client.Post ("/account/password", { { "Cookie", cookieSet (form, "rsahex_csrf") } },
                             "token=" + fieldIn (form->body, "token") + "&csrf=" + fieldIn (form->body, "csrf") +
                                 "&password=bob%27s+password&confirm=bob%27s+password",
                             "application/x-www-form-urlencoded");
    ASSERT_TRUE (sent);
    EXPECT_EQ (sent->status, 409);
    auto shown = client.Get (page.c_str());
    ASSERT_TRUE (shown);
    EXPECT_EQ (shown->status, 409);
    EXPECT_NE (shown->body.find ("has been revoked"), std::string::npos) << shown->body;

    ASSERT_EQ (vendor ("restore", "bob@example.com"), 0);
    EXPECT_EQ (setByLink (server.port, bobs, "bob's password"), 200);
    EXPECT_EQ (server.stop(), 0);
}

// A mail asked for before a new password, still waiting for the relay, would bring a link made after
// it: once a password is set, by the vendor or by a link, no mail of the licence still waiting goes.
TEST_P (CustomerMail, AMailStillWaitingWhenANewPasswordIsSetIsNotSent)
{
    ASSERT_EQ (addLicence (database.db, "ann@example.com", 2).status, 0);
    UnlockServer server (servingMail());
    ASSERT_NE (server.port, 0) << server.log();
    ASSERT_EQ (forgot (server.port, "ann@example.com"), 200);
    ASSERT_TRUE (awaitLog (server, "mail reset-password to=\"ann@example.com\" failed: ")) << server.log();
    ASSERT_EQ (
        unlockd ({ "licence", "password", "--db", database.db, "--product", product, "--email", "ann@example.com" },
                 inputOf ("the vendor's password\n"))
            .status,
        0);

    // The relay is back and every mail is due: a later purchase's goes, and ann's would have gone first.
    ASSERT_TRUE (smtp.start());
    ASSERT_EQ (sql (database, "UPDATE mail SET next_try = 0").status, 0);
    EXPECT_EQ (purchase (server.port, "o-1", "bob@example.com"), R"({"outcome":"licence-made"})");
    ASSERT_TRUE (awaitLog (server, "to=\"bob@example.com\" sent")) << server.log();
    auto mail = smtp.messages();
    ASSERT_EQ (mail.size(), 1u) << server.log();
    EXPECT_NE (mail[0].find ("\nTo: bob@example.com\n"), std::string::npos) << mail[0];
    EXPECT_NE (post (server.port, ::form ("ann@example.com", "the vendor's password", "M1")).find ("<KEY>"),
               std::string::npos);
    EXPECT_EQ (server.stop(), 0);
}

// Mail queued while no server sent any, and overtaken before one does: a revocation undone, a change
// changed back, a refund's revocation ended by a second purchase. Each is dropped with its reason in
// the log and in the list; what still holds is sent.
TEST_P (CustomerMail, AMailWhoseNewsNoLongerHoldsIsDropped)
{
    auto command = [&] (std::vector<std::string> args, const std::string& email)
    {
        args.insert (args.end(), { "--db", database.db, "--product", product, "--email", email });
        return unlockd (args).status;
    };

    for (auto email : { "ann@example.com", "bob@example.com", "cat@example.com", "dan@example.com" })
        ASSERT_EQ (addLicence (database.db, email, 1).status, 0);

    ASSERT_EQ (command ({ "licence", "revoke" }, "ann@example.com"), 0);
    ASSERT_EQ (command ({ "licence", "restore" }, "ann@example.com"), 0);
    ASSERT_EQ (command ({ "licence", "revoke" }, "bob@example.com"), 0);
    ASSERT_EQ (command ({ "licence", "update", "--machines", "3" }, "cat@example.com"), 0);
    ASSERT_EQ (command ({ "licence", "update", "--machines", "1" }, "cat@example.com"), 0);
    ASSERT_EQ (command ({ "licence", "update", "--machines", "3" }, "dan@example.com"), 0);
    {
        UnlockServer quiet ({ "--db", database.db, "--listen", "127.0.0.1:0" });
        ASSERT_NE (quiet.port, 0) << quiet.log();
        ASSERT_EQ (purchase (quiet.port, "o-1", "eve@example.com"), R"({"outcome":"licence-made"})");
        auto refund = R"({"event": "refund", "id": "r-1", "order": "o-1"})";
        ASSERT_EQ (httplib::Client ("127.0.0.1", quiet.port)
                       .Post ("/webhooks/generic", { { "X-Signature", "sha256=" + hmacHex (genericSecret, refund) } },
                              refund, "application/json")
                       ->body,
                   R"({"outcome":"revoked"})");
        ASSERT_EQ (purchase (quiet.port, "o-2", "eve@example.com"), R"({"outcome":"machines-added"})");

        // The first of two orders refunded, its machines taken back; then the second, which revokes.
        auto refundOf = [&] (const std::string& order)
        {
            auto body = R"({"event": "refund", "id": "r-)" + order + R"(", "order": ")" + order + R"("})";
            return httplib::Client ("127.0.0.1", quiet.port)
                .Post ("/webhooks/generic", { { "X-Signature", "sha256=" + hmacHex (genericSecret, body) } }, body,
                       "application/json")
                ->body;
        };
        ASSERT_EQ (purchase (quiet.port, "o-3", "fay@example.com"), R"({"outcome":"licence-made"})");
        ASSERT_EQ (purchase (quiet.port, "o-4", "fay@example.com"), R"({"outcome":"machines-added"})");
        ASSERT_EQ (refundOf ("o-3"), R"({"outcome":"machines-taken-back"})");
        ASSERT_EQ (refundOf ("o-4"), R"({"outcome":"revoked"})");
        ASSERT_EQ (quiet.stop(), 0);
    }

    ASSERT_TRUE (smtp.start());
    UnlockServer server (servingMail());
    ASSERT_NE (server.port, 0) << server.log();

    for (auto line :
         { "mail licence-revoked to=\"ann@example.com\" dropped: the licence is no longer revoked\n",
           "mail licence-changed to=\"cat@example.com\" dropped: the licence was changed again since\n",
           "mail licence-refunded to=\"eve@example.com\" dropped: the licence is no longer revoked\n",
           "mail licence-refunded to=\"fay@example.com\" dropped: the licence is revoked now\n",
           "mail licence-revoked to=\"bob@example.com\" sent\n", "mail licence-changed to=\"dan@example.com\" sent\n",
           "mail set-password to=\"eve@example.com\" sent\n", "mail licence-refunded to=\"fay@example.com\" sent\n" })
        EXPECT_TRUE (awaitLog (server, line)) << line << server.log();

    EXPECT_EQ (server.stop(), 0);

    auto refunds = 0;

    for (auto& message : smtp.messages())
    {
        EXPECT_EQ (message.find ("To: ann@example.com"), std::string::npos) << message;
        EXPECT_EQ (message.find ("To: cat@example.com"), std::string::npos) << message;
        refunds += message.find ("Subject: Your refund") != std::string::npos ? 1 : 0;
        EXPECT_TRUE (message.find ("Subject: Your refund") == std::string::npos ||
                     message.find ("To: fay@example.com") != std::string::npos)
            << message;
    }

    EXPECT_EQ (refunds, 1) << "fay's revocation, which holds";

    auto dropped = rowsOf (unlockd ({ "mail", "list", "--db", database.db, "--state", "cancelled" }).out);
    EXPECT_TRUE (std::regex_match (dropped, std::regex ("\\d+\t[^\t]+\tlicence-revoked\tann@example\\.com\t.*\t"
                                                        "not sent: the licence is no longer revoked\n"
                                                        "\\d+\t[^\t]+\tlicence-changed\tcat@example\\.com\t.*\t"
                                                        "not sent: the licence was changed again since\n"
                                                        "\\d+\t[^\t]+\tlicence-refunded\teve@example\\.com\t.*\t"
                                                        "not sent: the licence is no longer revoked\n"
                                                        "\\d+\t[^\t]+\tlicence-refunded\tfay@example\\.com\t.*\t"
                                                        "not sent: the licence is revoked now\n")))
        << dropped;
}

// The servers of the shops and of the mail both stamped their new databases 6: the first without the
// mail's tables, the second without the sessions. A server of today mends either: a purchase's mail
// arrives, its link sets the password, and the customer signs in with it.
TEST_P (CustomerMail, ADatabaseStampedSixWithoutTheLaterTablesIsMended)
{
    ASSERT_TRUE (smtp.start());
    auto postgres = GetParam() == "postgresql";
    const std::vector<std::vector<std::string>> shapes = { { "shops.sql" }, { "shops.sql", "mail.sql" } };

    for (size_t i = 0; i < shapes.size(); ++i)
    {
        SCOPED_TRACE (shapes[i].back());
        auto name = "stamped" + std::to_string (i);
        auto db = postgres ? database.cluster->url (name) : database.folder.path + "/" + name + ".db";

        if (postgres)
            ASSERT_EQ (runSql (database.db, "CREATE DATABASE " + name + ";\n").status, 0);

        std::string sql;

        for (auto& file : shapes[i])
            sql += readFile (std::string (RSAHEX_KEYS_DIR) + "/../schema-6/" + file);

        sql = std::regex_replace (sql, std::regex ("\\(id ID,"),
                                  postgres ? "(id BIGSERIAL PRIMARY KEY," : "(id INTEGER PRIMARY KEY,");
        auto key = privateKeyIn (database.folder.path);
        sql += "INSERT INTO products (id, key_path, created) VALUES ('com.example.synth', '" + key + "', 0);\n";
        sql += "INSERT INTO offers (name, product, machines, created) VALUES ('synth-2', 'com.example.synth', 2, 0);\n";
        sql += "INSERT INTO store_secrets (store, secret, set_at) VALUES ('generic', '" + genericSecret + "', 0);\n";
        auto made = runSql (db, sql);
        ASSERT_EQ (made.status, 0) << made.err;

        auto args = servingMail();
        args[1] = db;
        UnlockServer server (args);
        ASSERT_NE (server.port, 0) << server.log();
        auto email = "buyer" + std::to_string (i) + "@example.com";
        EXPECT_EQ (purchase (server.port, "o-" + std::to_string (i), email), R"({"outcome":"licence-made"})");
        std::string link;

        for (auto& mail : smtp.awaitMessages (i + 1))
            if (mail.find ("\nTo: " + email + "\n") != std::string::npos)
                link = linkIn (mail);

        ASSERT_FALSE (link.empty()) << server.log();

        httplib::Client client ("127.0.0.1", server.port);
        auto form = client.Get (link.substr (link.find ("/account/")).c_str());
        ASSERT_TRUE (form);
        ASSERT_EQ (form->status, 200) << server.log();
        auto setCookie = form->get_header_value ("Set-Cookie");
        httplib::Headers cookie { { "Cookie", setCookie.substr (0, setCookie.find (';')) } };
        auto set = client.Post ("/account/password", cookie,
                                "token=" + fieldIn (form->body, "token") + "&csrf=" + fieldIn (form->body, "csrf") +
                                    "&password=mended+at+last&confirm=mended+at+last",
                                "application/x-www-form-urlencoded");
        ASSERT_TRUE (set);
        EXPECT_EQ (set->status, 200) << server.log();

        auto signInForm = client.Get ("/account/sign-in");
        ASSERT_TRUE (signInForm);
        setCookie = signInForm->get_header_value ("Set-Cookie");
        cookie = { { "Cookie", setCookie.substr (0, setCookie.find (';')) } };
        auto signedIn = client.Post ("/account/sign-in", cookie,
                                     "csrf=" + fieldIn (signInForm->body, "csrf") + "&email=" + encoded (email) +
                                         "&password=mended+at+last",
                                     "application/x-www-form-urlencoded");
        ASSERT_TRUE (signedIn);
        EXPECT_EQ (signedIn->status, 303) << server.log();
        setCookie = signedIn->get_header_value ("Set-Cookie");
        auto account = client.Get ("/account", { { "Cookie", setCookie.substr (0, setCookie.find (';')) } });
        ASSERT_TRUE (account);
        EXPECT_EQ (account->status, 200) << server.log();
        EXPECT_NE (account->body.find (email), std::string::npos) << account->body;
        EXPECT_EQ (server.stop(), 0);
    }
}

// The text as a JSON string, or as a CSV field, escaped as each needs.
std::string jsonText (const std::string& text)
{
    std::string quoted = "\"";

    for (auto c : text)
        quoted += c == '"' || c == '\\' ? std::string ("\\") + c : c == '\t' ? std::string ("\\t") : std::string (1, c);

    return quoted + "\"";
}

std::string csvField (const std::string& text)
{
    return "\"" + std::regex_replace (text, std::regex ("\""), "\"\"") + "\"";
}

// An address goes into the mail's envelope as it was written, so every door refuses one that the
// envelope could read as more than one mailbox (RFC 5321's, 4.1.2): the shops, the API, the command,
// the import. What is taken arrives with that one recipient.
TEST_P (CustomerMail, EveryDoorTakesOneMailboxAndNothingMore)
{
    ASSERT_TRUE (smtp.start());
    auto made = unlockd ({ "token", "add", "--db", database.db, "--name", "shop" });
    ASSERT_EQ (made.status, 0) << made.err;
    auto token = made.out.substr (0, made.out.find ('\n'));
    UnlockServer server (servingMail());
    ASSERT_NE (server.port, 0) << server.log();
    httplib::Client client ("127.0.0.1", server.port);
    auto events = 0;

    // The status of each door's answer: the shop's event, the API, the command, the import, each
    // making licences of a product of its own.
    const std::string products[] = { product, "com.example.api", "com.example.command", "com.example.import" };

    for (auto& other : { products[1], products[2], products[3] })
        ASSERT_EQ (unlockd ({ "product", "add", "--db", database.db, "--product", other, "--private-key",
                              privateKeyIn (database.folder.path) })
                       .status,
                   0);

    auto doors = [&] (const std::string& email)
    {
        auto id = "e-" + std::to_string (++events);
        auto body = R"({"event": "purchase", "id": ")" + id + R"(", "offer": "synth-2", "email": )" + jsonText (email) +
                    R"(, "order": ")" + id + R"("})";
        auto shop = client.Post ("/webhooks/generic", { { "X-Signature", "sha256=" + hmacHex (genericSecret, body) } },
                                 body, "application/json");
        auto api =
            client.Post ("/api/v1/licences", { { "Authorization", "Bearer " + token } },
                         R"({"product": ")" + products[1] + R"(", "machines": 1, "email": )" + jsonText (email) + "}",
                         "application/json");
        auto command = unlockd ({ "licence", "add", "--db", database.db, "--product", products[2], "--email", email,
                                  "--machines", "1", "--no-password" });
        auto csv = database.folder.path + "/import-" + id + ".csv";
        std::ofstream (csv) << "product,email,user,machines,expires\n"
                            << products[3] << "," << csvField (email) << ",,1,\n";
        auto imported = unlockd ({ "licence", "import", "--db", database.db, csv });
        return std::vector<int> { shop ? shop->status : -1, api ? api->status : -1, command.status, imported.status };
    };

    const std::vector<int> taken { 200, 201, 0, 0 }, refused { 422, 400, 1, 1 };
    const std::string longest = std::string (64, 'l') + "@" + std::string (63, 'd') + "." + std::string (63, 'e') +
                                "." + std::string (57, 'f') + ".com"; // 254 bytes

    struct Case
    {
        std::string name, email;
        bool takes;
    };

    const Case cases[] = {
        { "a plain address", "ann@example.com", true },
        { "every character an atom may have", "o'brien+tag!#$%&*/=?^_`{|}~-x@example.com", true },
        { "dots between atoms, labels with hyphens", "ann.b.c@mail-1.sub.example.co.uk", true },
        { "a 64-byte local part, 63-byte labels, 254 bytes", longest, true },
        { "a second recipient", "victim@example.com>, <attacker@evil.test", false },
        { "SMTP parameters", "a@evil.test> NOTIFY=SUCCESS,FAILURE ORCPT=rfc822;spy@evil.test", false },
        { "two addresses", "ann@example.com,bob@example.com", false },
        { "angle brackets", "<ann@example.com>", false },
        { "a blank", "ann smith@example.com", false },
        { "a tab", "ann\t@example.com", false },
        { "a quoted local part", "\"ann smith\"@example.com", false },
        { "an address literal", "ann@[127.0.0.1]", false },
        { "non-ASCII, which needs SMTPUTF8", "j\xc3\xb6rg@example.com", false },
        { "a non-ASCII domain", "ann@m\xc3\xbcnchen.example", false },
        { "two @", "ann@evil.test@example.com", false },
        { "no @", "ann.example.com", false },
        { "no local part", "@example.com", false },
        { "no domain", "ann@", false },
        { "a dot first", ".ann@example.com", false },
        { "two dots", "ann..b@example.com", false },
        { "a dot last in the local part", "ann.@example.com", false },
        { "an empty label", "ann@example..com", false },
        { "a label that starts with a hyphen", "ann@-example.com", false },
        { "a label that ends with a hyphen", "ann@example-.com", false },
        { "an underscore in the domain", "ann@ex_ample.com", false },
        { "a 65-byte local part", std::string (65, 'l') + "@example.com", false },
        { "a 64-byte label", "ann@" + std::string (64, 'd') + ".com", false },
        { "255 bytes", longest + "m", false },
        { "a backslash", "ann\\@example.com", false },
        { "a parenthesised comment", "ann(x)@example.com", false },
    };

    size_t mails = 0;

    for (auto& c : cases)
    {
        EXPECT_EQ (doors (c.email), c.takes ? taken : refused) << c.name << ": " << c.email;
        mails += c.takes;
    }

    // The shop's purchases are mailed; each mail has the one recipient it was made for.
    auto mail = smtp.awaitMessages (mails);
    EXPECT_EQ (mail.size(), mails) << server.log();

    for (auto& message : mail)
    {
        auto to = message.substr (message.find ("\nTo: ") + 5);
        to = to.substr (0, to.find ('\n'));
        EXPECT_NE (message.find ("\nX-RcptTo: " + to + "\n"), std::string::npos) << message;
    }

    auto listed = unlockd ({ "licence", "list", "--db", database.db });
    EXPECT_EQ ((size_t) std::count (listed.out.begin(), listed.out.end(), '\n'), 1 + 4 * mails) << listed.out;
    EXPECT_EQ (listed.out.find ("evil.test"), std::string::npos);
    EXPECT_EQ (server.stop(), 0);
}

// A mail whose address was stored before addresses were checked is never handed to the relay, and a
// mail the relay keeps refusing is given up after its 20th try: each is left failed in the mail
// table, with a line in the log, which shows its address escaped as the request log does.
TEST_P (CustomerMail, MailThatCannotGoIsFailedAndNotTriedAgain)
{
    ASSERT_TRUE (smtp.start());
    UnlockServer server (servingMail());
    ASSERT_NE (server.port, 0) << server.log();
    EXPECT_EQ (purchase (server.port, "o-1", "ann@example.com"), R"({"outcome":"licence-made"})");
    ASSERT_EQ (smtp.awaitMessages (1).size(), 1u) << server.log();

    const std::string stored[] = { "victim@example.com>, <attacker@evil.test",
                                   "a@evil.test> NOTIFY=SUCCESS,FAILURE ORCPT=rfc822;spy@evil.test",
                                   "\"j\xc3\xb6\\rg\"@example.com" };

    for (auto& to : stored)
    {
        auto queued = sql (database, "INSERT INTO mail (kind, licence, to_address, created, tries, next_try) SELECT"
                                     " 'reset-password', id, '" +
                                         to + "', 0, 0, 0 FROM licences WHERE email_key = 'ann@example.com'");
        ASSERT_EQ (queued.status, 0) << queued.err;
    }

    const std::string lines[] = {
        "mail reset-password to=\"victim@example.com>, <attacker@evil.test\" failed: the address is not one that mail "
        "is sent to; not tried, the mail is failed\n",
        "mail reset-password to=\"a@evil.test> NOTIFY=SUCCESS,FAILURE ORCPT=rfc822;spy@evil.test\" failed: the "
        "address is not one that mail is sent to; not tried, the mail is failed\n",
        "mail reset-password to=\"\\x22j\\xc3\\xb6\\x5crg\\x22@example.com\" failed: the address is not one that "
        "mail is sent to; not tried, the mail is failed\n",
    };

    for (auto& line : lines)
        EXPECT_TRUE (awaitLog (server, line)) << line << server.log();

    // The relay refuses: after a first failed try, the mail has had 19; its next is its last.
    smtp.stop();
    EXPECT_EQ (purchase (server.port, "o-2", "bob@example.com"), R"({"outcome":"licence-made"})");
    ASSERT_TRUE (awaitLog (server, "to=\"bob@example.com\" failed: ")) << server.log();
    ASSERT_EQ (sql (database, "UPDATE mail SET tries = 19, next_try = 0 WHERE to_address = 'bob@example.com'").status,
               0);
    EXPECT_TRUE (awaitLog (server, "; given up after 20 tries, the mail is failed\n")) << server.log();

    // Failed mail stays unsent, even when it is due again with the relay back: a later purchase's mail
    // is sent, and nothing else.
    ASSERT_TRUE (smtp.start());
    ASSERT_EQ (sql (database, "UPDATE mail SET next_try = 0").status, 0);
    EXPECT_EQ (purchase (server.port, "o-3", "cy@example.com"), R"({"outcome":"licence-made"})");
    auto mail = smtp.awaitMessages (2);
    ASSERT_EQ (mail.size(), 2u) << server.log();
    EXPECT_NE ((mail[0] + mail[1]).find ("\nTo: cy@example.com\n"), std::string::npos);
    auto failed = sql (database, "SELECT to_address, tries FROM mail WHERE sent IS NULL ORDER BY id");
    EXPECT_EQ (failed.out, stored[0] + "|20\n" + stored[1] + "|20\n" + stored[2] + "|20\nbob@example.com|20\n");
    EXPECT_EQ (server.stop(), 0);
}

// The mail with the subject given, among those received; empty when none has it.
std::string mailWith (const std::vector<std::string>& mail, const std::string& subject)
{
    for (auto& message : mail)
        if (message.find ("\nSubject: " + subject + "\n") != std::string::npos)
            return message;

    return {};
}

// A part of a mail as SmtpServer::messages gives it, decoded: the text part, or the HTML part.
std::string partOf (const std::string& message, bool html)
{
    auto body = message.find ("\n\n") + 2, split = message.find ("\n--- text/html\n");

    if (split == std::string::npos)
        return {};

    return html ? message.substr (split + 15) : message.substr (body, split + 1 - body);
}

// Every kind of mail, each from the door that makes it, arrives as a text part and an HTML part that
// Python's email package reads; what the vendor typed shows as text in the HTML part.
TEST_P (CustomerMail, EveryKindArrivesAsTextAndHtmlWithEveryValueEscapedInTheHtml)
{
    const std::string odd = "com.example.<b>&\"'";
    ASSERT_EQ (unlockd ({ "product", "add", "--db", database.db, "--product", odd, "--private-key",
                          privateKeyIn (database.folder.path) })
                   .status,
               0);
    // The vendor and a product named, so that every kind shows both, HTML's characters as text.
    ASSERT_EQ (unlockd ({ "vendor", "set", "--db", database.db, "--name", "Acme & <Sons>", "--support-email",
                          "help@acme.example" })
                   .status,
               0);
    ASSERT_EQ (
        unlockd ({ "product", "update", "--db", database.db, "--product", product, "--name", "Synth <2>" }).status, 0);
    ASSERT_TRUE (smtp.start());
    UnlockServer server (servingMail());
    ASSERT_NE (server.port, 0) << server.log();
    auto ann = std::vector<std::string> { "--db", database.db, "--product", odd, "--email", "ann@example.com" };
    auto command = [&] (std::vector<std::string> words, const std::vector<std::string>& more)
    {
        words.insert (words.end(), ann.begin(), ann.end());
        words.insert (words.end(), more.begin(), more.end());
        return unlockd (words);
    };
    EXPECT_EQ (command ({ "licence", "add" }, { "--machines", "1", "--notify" }).status, 0);
    EXPECT_EQ (command ({ "licence", "update" }, { "--machines", "3" }).status, 0);
    // Sent before the revocation, which would leave it telling what no longer holds.
    ASSERT_TRUE (awaitLog (server, "mail licence-changed to=\"ann@example.com\" sent\n")) << server.log();
    EXPECT_EQ (command ({ "licence", "revoke" }, { "--reason", "Chargeback <i>2</i> & \"co\"" }).status, 0);

    EXPECT_EQ (purchase (server.port, "o-1", "bob@example.com"), R"({"outcome":"licence-made"})");
    auto refund = R"({"event": "refund", "id": "r-1", "order": "o-1"})";
    auto refunded = httplib::Client ("127.0.0.1", server.port)
                        .Post ("/webhooks/generic", { { "X-Signature", "sha256=" + hmacHex (genericSecret, refund) } },
                               refund, "application/json");
    ASSERT_TRUE (refunded);
    EXPECT_EQ (refunded->body, R"({"outcome":"revoked"})");

    ASSERT_EQ (addLicence (database.db, "cat@example.com", 2).status, 0);
    ASSERT_NE (post (server.port, form ("cat@example.com", "pw-secret", "M1")).find ("<KEY>"), std::string::npos);
    auto session = signIn (server.port, "cat@example.com", "pw-secret");
    httplib::Client client ("127.0.0.1", server.port);
    auto page = client.Get ("/account/", { { "Cookie", session } });
    ASSERT_TRUE (page);
    auto freed = client.Post ("/account/free", { { "Cookie", session } },
                              "csrf=" + fieldIn (page->body, "csrf") + "&licence=" + fieldIn (page->body, "licence") +
                                  "&machine=M1",
                              "application/x-www-form-urlencoded");
    ASSERT_TRUE (freed);
    EXPECT_EQ (freed->status, 303) << freed->body;
    EXPECT_EQ (forgot (server.port, "cat@example.com"), 200);

    auto mail = smtp.awaitMessages (7);
    ASSERT_EQ (mail.size(), 7u) << server.log();

    struct Case
    {
        std::string subject, to, text, html;
    };

    const std::string oddHtml = "com.example.&lt;b&gt;&amp;&quot;&#39;";
    const Case cases[] = {
        { "Set your password for " + odd, "ann@example.com", "Your licence of " + odd + " is ready.",
          "Your licence of " + oddHtml + " is ready." },
        { "Your licence of " + odd + " has changed", "ann@example.com", "now unlocks up to 3 machines (before: 1)",
          "<tr><td>Machines</td><td>1</td><td>3</td></tr>" },
        { "Your licence of " + odd + " is revoked", "ann@example.com",
          "The vendor's reason: Chargeback <i>2</i> & \"co\"\n",
          "<p>The vendor's reason: Chargeback &lt;i&gt;2&lt;&#x2F;i&gt; &amp; &quot;co&quot;</p>" },
        { "Set your password for Synth <2>", "bob@example.com", "Your licence of Synth <2> is ready.",
          "<p>Your licence of Synth &lt;2&gt; is ready." },
        { "Your refund for Synth <2>", "bob@example.com", "The licence it made is revoked",
          "<p>The licence it made is revoked" },
        { "A machine was freed from your licence of Synth <2>", "cat@example.com",
          "The machine M1 was freed from your licence of Synth <2> for cat@example.com on the licence pages, at 20",
          " from the address 127.0.0.1.</p>" },
        { "A new password for Synth <2>", "cat@example.com", "asked for a new password for your licence",
          "asked for a new password for your licence" },
    };

    for (auto& c : cases)
    {
        auto message = mailWith (mail, c.subject);
        ASSERT_FALSE (message.empty()) << c.subject;
        EXPECT_NE (message.find ("\nTo: " + c.to + "\n"), std::string::npos) << message;
        EXPECT_NE (message.find ("\nContent-Type: multipart/alternative; boundary="), std::string::npos) << message;
        EXPECT_NE (partOf (message, false).find (c.text), std::string::npos) << message;
        EXPECT_NE (partOf (message, true).find (c.html), std::string::npos) << message;
        EXPECT_EQ (partOf (message, true).find ("<b>"), std::string::npos) << message;
        EXPECT_EQ (partOf (message, true).find ("<i>"), std::string::npos) << message;
        EXPECT_EQ (message.rfind ("From: \"Acme & <Sons>\" <shop@example.com>\n", 0), 0u) << message;
        EXPECT_NE (partOf (message, false).find ("Acme & <Sons>: write to help@acme.example with any question."),
                   std::string::npos)
            << message;
        EXPECT_NE (partOf (message, true)
                       .find ("Acme &amp; &lt;Sons&gt;: write to <a "
                              "href=\"mailto:help@acme.example\">help@acme.example</a> with any "
                              "question."),
                   std::string::npos)
            << message;
        EXPECT_EQ (partOf (message, true).find ("<Sons>"), std::string::npos) << message;
    }

    // A mail with a link has it in both parts: the same link.
    auto welcome = mailWith (mail, "Set your password for Synth <2>");
    auto link = linkIn (partOf (welcome, false));
    ASSERT_EQ (link.size(), std::string ("https://licences.example.com/account/password?token=").size() + 46)
        << welcome;
    EXPECT_NE (partOf (welcome, true).find ("<a href=\"" + link + "\">"), std::string::npos) << welcome;
    EXPECT_EQ (linkIn (partOf (mailWith (mail, "Your refund for Synth <2>"), false)), "");
    EXPECT_EQ (server.stop(), 0);
}

void writeFile (const std::string& path, const std::string& text)
{
    std::ofstream (path, std::ios::binary) << text;
}

// A template in --templates DIR replaces the built-in one of its kind and part; a folder with a file
// that would not make the mail it names stops the server before it starts, naming the file.
TEST_P (CustomerMail, TemplatesFromAFolderReplaceTheBuiltInOnesAndABadOneStopsTheStart)
{
    auto folder = database.folder.path + "/templates";
    ASSERT_EQ (mkdir (folder.c_str(), 0755), 0);
    writeFile (folder + "/set-password.txt.mustache",
               "Subject: Welcome to {{{product}}}\n\nHello {{{email}}}, your link: {{{link}}}\n");
    writeFile (folder + "/set-password.html.mustache", "<p>Hello {{email}}: <a href=\"{{{link}}}\">set it</a></p>\n");
    ASSERT_TRUE (smtp.start());
    UnlockServer server (servingMail ("https://licences.example.com", { "--templates", folder }));
    ASSERT_NE (server.port, 0) << server.log();
    ASSERT_EQ (unlockd ({ "licence", "add", "--db", database.db, "--product", product, "--email", "dan@example.com",
                          "--machines", "1", "--notify" })
                   .status,
               0);
    auto mail = smtp.awaitMessages (1);
    ASSERT_EQ (mail.size(), 1u) << server.log();
    EXPECT_NE (mail[0].find ("\nSubject: Welcome to com.example.synth\n"), std::string::npos) << mail[0];
    auto link = linkIn (partOf (mail[0], false));
    EXPECT_EQ (partOf (mail[0], false), "Hello dan@example.com, your link: " + link + "\n") << mail[0];
    EXPECT_EQ (partOf (mail[0], true), "<p>Hello dan@example.com: <a href=\"" + link + "\">set it</a></p>\n");
    EXPECT_EQ (server.stop(), 0);

    struct Case
    {
        std::string file, text, problem;
    };

    const Case cases[] = {
        { "set-pasword.txt.mustache", "Subject: x\n\ny\n",
          " is no mail's template: they are KIND.txt.mustache and KIND.html.mustache, KIND one of set-password, "
          "reset-password, licence-changed, licence-revoked, licence-refunded, machine-freed, "
          "vendor-set-password, subscription-changed" },
        { "licence-revoked.txt.mustache", "Subject: x\n\n{{#reason}}why: {{{reason}}}\n",
          ": {{#reason}} is not closed" },
        { "licence-revoked.html.mustache", "<p>{{reasn}}</p>",
          ": no value 'reasn' (there are address, at, cancelled, email, ended, expires, expires_before, later_expiry, "
          "licence, link, logoVersion, machine, machines, machines_before, more_machines, payment_failed, "
          "period_refunded, product, reason, renewed, revoked, supportEmail, supportUrl, user, vendorName)" },
        { "licence-changed.html.mustache", "<p>{{machines}</p>", ": a tag at byte 3 has no }}" },
        { "licence-changed.html.mustache", "{{#machines}}{{/expires}}", ": {{/expires}} closes no {{#expires}}" },
        { "machine-freed.txt.mustache", "A machine was freed\n",
          ": a mail's text must start with a Subject: line and a"
          " blank line" },
        { "machine-freed.html.mustache", std::string (65 * 1024, 'a'), " is larger than 64 KiB" },
        { "machine-freed.html.mustache", "<p>\x1b[31m</p>", " is not UTF-8 text without control characters" },
    };

    for (size_t i = 0; i < std::size (cases); ++i)
    {
        auto& c = cases[i];
        auto bad = database.folder.path + "/bad-" + std::to_string (i);
        ASSERT_EQ (mkdir (bad.c_str(), 0755), 0);
        writeFile (bad + "/" + c.file, c.text);
        auto args = servingMail ("https://licences.example.com", { "--templates", bad });
        args.insert (args.begin(), "serve");
        auto refused = unlockd (args);
        EXPECT_EQ (refused.status, 1) << c.file;
        EXPECT_EQ (untimed (refused.err), "rsahex-unlockd: " + bad + "/" + c.file + c.problem + "\n");
    }

    // Without --smtp there is no mail to make.
    auto alone = unlockd ({ "serve", "--db", database.db, "--listen", "127.0.0.1:0", "--templates", folder });
    EXPECT_EQ (alone.status, 1);
    EXPECT_EQ (untimed (alone.err), "rsahex-unlockd: --templates DIR goes with --smtp URL\n");
}

// The queue as the vendor sees and steers it: listed with a header or as JSON, a mail queued again
// with a fresh link, a queued one cancelled; a set-password mail for a licence with a password, or a
// sent one, is refused. Each resend and cancel is an audit row.
TEST_P (CustomerMail, TheVendorListsResendsAndCancelsMail)
{
    auto& db = database.db;
    auto add = [&] (const std::string& email)
    {
        return unlockd ({ "licence", "add", "--db", db, "--product", product, "--email", email, "--machines", "1",
                          "--notify" })
            .status;
    };
    ASSERT_EQ (add ("ann@example.com"), 0);
    ASSERT_EQ (add ("Bob@Example.com"), 0);
    ASSERT_EQ (unlockd ({ "licence", "password", "--db", db, "--product", product, "--email", "ann@example.com" },
                        inputOf ("ann's password\n"))
                   .status,
               0);

    auto list = [&] (const std::vector<std::string>& more)
    {
        std::vector<std::string> args { "mail", "list", "--db", db };
        args.insert (args.end(), more.begin(), more.end());
        auto listed = unlockd (args);
        EXPECT_EQ (listed.status, 0) << listed.err;
        return std::regex_replace (listed.out, std::regex ("\t20[0-9]{2}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z\t"), "\tMADE\t");
    };
    auto header = std::string ("id\tmade\tkind\tto\tlicence\tstate\ttries\tproblem\n");
    EXPECT_EQ (list ({}),
               header + "1\tMADE\tset-password\tann@example.com\t1\tcancelled\t0\tnot sent: a new password was set "
                        "first\n"
                        "2\tMADE\tset-password\tBob@Example.com\t2\tqueued\t0\t-\n");

    auto mail = [&] (const std::string& action, const std::string& id) {
        return unlockd ({ "mail", action, "--db", db, "--id", id });
    };
    auto refused = mail ("resend", "1");
    EXPECT_EQ (refused.status, 1);
    EXPECT_EQ (refused.err, "rsahex-unlockd: mail 1 asks the customer to set a password, and the licence has one now:"
                            " not sent again\n");
    EXPECT_EQ (mail ("cancel", "2").status, 0);
    refused = mail ("cancel", "2");
    EXPECT_EQ (refused.status, 1);
    EXPECT_EQ (refused.err, "rsahex-unlockd: mail 2 is cancelled, not queued: only a queued mail can be cancelled\n");
    auto resent = mail ("resend", "2");
    EXPECT_EQ (resent.status, 0) << resent.err;
    EXPECT_EQ (resent.out, "queued mail 3\n");

    for (auto& [id, problem] : std::vector<std::pair<std::string, std::string>> {
             { "9", "rsahex-unlockd: there is no mail 9\n" },
             { "x", "rsahex-unlockd: --id takes a mail's number, as mail list shows it, not 'x'\n" },
             { "-1", "rsahex-unlockd: --id takes a mail's number, as mail list shows it, not '-1'\n" } })
    {
        EXPECT_EQ (mail ("cancel", id).err, problem);
        EXPECT_EQ (mail ("resend", id).err, problem);
    }

    EXPECT_EQ (list ({ "--email", "bob@EXAMPLE.com", "--state", "queued" }),
               header + "3\tMADE\tset-password\tBob@Example.com\t2\tqueued\t0\t-\n");
    EXPECT_EQ (list ({ "--state", "failed" }), header);
    auto json = nlohmann::json::parse (unlockd ({ "mail", "list", "--db", db, "--json", "--state", "cancelled" }).out);
    ASSERT_EQ (json.size(), 2u) << json;
    EXPECT_EQ (json[1].dump(),
               nlohmann::json::parse (R"({"id": 2, "made": ")" + json[1]["made"].get<std::string>() +
                                      R"(", "kind": "set-password", "to": "Bob@Example.com", "licence": 2,)"
                                      R"( "state": "cancelled", "tries": 0,)"
                                      R"( "problem": "cancelled by the vendor"})")
                   .dump());
    auto badState = unlockd ({ "mail", "list", "--db", db, "--state", "lost" });
    EXPECT_EQ (badState.err, "rsahex-unlockd: --state takes queued, sent, failed or cancelled, not 'lost'\n");

    auto events = unlockd ({ "event", "list", "--db", db, "--email", "bob@example.com" }).out;
    EXPECT_TRUE (
        std::regex_search (events, std::regex ("\tmail-cancel\tcom.example.synth\tBob@Example.com\t"
                                               "\\{\"kind\":\"set-password\",\"mail\":2,\"state\":\"queued\"\\}\t"
                                               "\\{\"kind\":\"set-password\",\"mail\":2,\"state\":\"cancelled\"\\}\n")))
        << events;
    EXPECT_TRUE (std::regex_search (events, std::regex ("\tmail-resend\tcom.example.synth\tBob@Example.com\t"
                                                        "\\{\"kind\":\"set-password\",\"mail\":2\\}\t"
                                                        "\\{\"kind\":\"set-password\",\"mail\":3\\}\n")))
        << events;

    // The mail queued again goes, with a link that sets the password; once sent, it cannot be cancelled.
    ASSERT_TRUE (smtp.start());
    UnlockServer server (servingMail());
    ASSERT_NE (server.port, 0) << server.log();
    auto link = localLink (smtp, 1, server.port);
    ASSERT_FALSE (link.empty()) << server.log();
    EXPECT_EQ (setByLink (server.port, link, "bob's password"), 200);
    EXPECT_TRUE (awaitText ([&] { return list ({ "--state", "sent" }); }, "3\tMADE\tset-password"));
    refused = mail ("cancel", "3");
    EXPECT_EQ (refused.status, 1);
    EXPECT_EQ (refused.err, "rsahex-unlockd: mail 3 is sent, not queued: only a queued mail can be cancelled\n");
    EXPECT_EQ (server.stop(), 0);

    // A relay's answer kept as the last problem stays one field of one line, its control characters
    // shown as every list shows them. The count of tries is set too: a first try the relay was not
    // yet ready for is retried and counted, and is no fault.
    ASSERT_EQ (sql (database, "UPDATE mail SET problem = '452 full\tinbox\r\nbye', tries = 0 WHERE id = 3").status, 0);
    EXPECT_EQ (list ({ "--state", "sent" }),
               header + "3\tMADE\tset-password\tBob@Example.com\t2\tsent\t0\t452 full\\x09inbox\\x0D\\x0Abye\n");
}

// Each door that makes a licence mails the customer a link when asked to, and only then (a shop's
// purchase always); a revocation through the API mails the reason given. Queued with the change.
TEST_P (CustomerMail, EveryDoorMailsANewLicenceWhenAskedTo)
{
    UnlockServer server ({ "--db", database.db, "--listen", "127.0.0.1:0" });
    ASSERT_NE (server.port, 0) << server.log();
    auto token = tokenIn (database.db, "shop");
    auto csv = database.folder.path + "/licences.csv";

    struct Door
    {
        std::string name;
        std::function<int (const std::string& email, bool notify)> add;
    };

    const Door doors[] = {
        { "licence add",
          [&] (const std::string& email, bool notify)
          {
              std::vector<std::string> args { "licence", "add",     "--db", database.db,  "--product",
                                              product,   "--email", email,  "--machines", "1" };
              args.push_back (notify ? "--notify" : "--no-password");
              return unlockd (args).status;
          } },
        { "licence import",
          [&] (const std::string& email, bool notify)
          {
              writeFile (csv, "product,email,user,machines,expires\n" + std::string (product) + "," + email + ",,1,\n");
              std::vector<std::string> args { "licence", "import", "--db", database.db, csv };

              if (notify)
                  args.push_back ("--notify");

              return unlockd (args).status;
          } },
        { "API",
          [&] (const std::string& email, bool notify)
          {
              auto body = R"({"product": "com.example.synth", "email": ")" + email + R"(", "machines": 1)" +
                          (notify ? R"(, "notify": true})" : "}");
              return api (server.port, token, "POST", "/api/v1/licences", body).first == 201 ? 0 : 1;
          } },
    };

    std::string expected;
    auto id = 0;

    for (auto& door : doors)
        for (auto notify : { true, false })
        {
            auto email = std::string (notify ? "told" : "quiet") + std::to_string (++id) + "@example.com";
            EXPECT_EQ (door.add (email, notify), 0) << door.name;

            if (notify)
                expected += "\tset-password\t" + email + "\t" + std::to_string (id) + "\tqueued\t0\t-\n";
        }

    EXPECT_EQ (purchase (server.port, "o-1", "shopper@example.com"), R"({"outcome":"licence-made"})");
    expected += "\tset-password\tshopper@example.com\t7\tqueued\t0\t-\n";

    // A licence with a password has no link to mail; notify is a boolean.
    EXPECT_EQ (api (server.port, token, "POST", "/api/v1/licences",
                    R"({"product": "com.example.synth", "email": "pw@example.com", "machines": 1, "notify": true,)"
                    R"( "password": "a long password"})"),
               std::make_pair (400, std::string (R"({"error":{"code":"invalid","message":"notify mails a link to set a)"
                                                 R"( password: give no password with it"}})")));
    EXPECT_EQ (api (server.port, token, "POST", "/api/v1/licences",
                    R"({"product": "com.example.synth", "email": "pw@example.com", "machines": 1, "notify": "yes"})")
                   .first,
               400);

    auto revoked =
        api (server.port, token, "POST", "/api/v1/licences/1/revoke", R"({"reason": "A <b>chargeback</b>"})");
    EXPECT_EQ (revoked.first, 200) << revoked.second;
    EXPECT_EQ (api (server.port, token, "POST", "/api/v1/licences/2/revoke", R"({"reason": 7})").first, 400);
    EXPECT_EQ (api (server.port, token, "POST", "/api/v1/licences/2/revoke",
                    R"({"reason": ")" + std::string (501, 'r') + R"("})")
                   .first,
               400);
    expected += "\tlicence-revoked\ttold1@example.com\t1\tqueued\t0\t-\n";

    auto listed = unlockd ({ "mail", "list", "--db", database.db }).out;
    auto lines = std::regex_replace (listed, std::regex ("(^|\n)[0-9]+\t20[0-9-]{8}T[0-9:]{8}Z"), "$1");
    EXPECT_EQ (lines, "id\tmade\tkind\tto\tlicence\tstate\ttries\tproblem\n" + expected) << listed;
    auto events = unlockd ({ "event", "list", "--db", database.db, "--email", "told1@example.com" }).out;
    EXPECT_NE (events.find ("\"reason\":\"A <b>chargeback</b>\",\"state\":\"revoked\""), std::string::npos) << events;
    EXPECT_EQ (server.stop(), 0);
}

// A change mails the customer only when it gives them more: more machines, or a later expiry (none
// being the latest); fewer, the same, an earlier day or a new user name mail nothing.
TEST_P (CustomerMail, AChangeIsMailedOnlyWhenItGivesTheCustomerMore)
{
    ASSERT_EQ (unlockd ({ "licence", "add", "--db", database.db, "--product", product, "--email", "eve@example.com",
                          "--machines", "2", "--expires", "2030-01-01" },
                        inputOf ("eve's password\n"))
                   .status,
               0);

    struct Case
    {
        std::vector<std::string> change;
        bool mailed;
    };

    const Case cases[] = {
        { { "--machines", "3" }, true },
        { { "--machines", "3" }, false },
        { { "--machines", "2" }, false },
        { { "--user", "Eve" }, false },
        { { "--expires", "2031-06-01" }, true },
        { { "--expires", "2031-05-31" }, false },
        { { "--expires", "never" }, true },
        { { "--expires", "2040-01-01" }, false },
        { { "--machines", "4", "--expires", "2039-01-01" }, true },
    };
    size_t mailed = 0;

    // Each mail sent before the next change, which would leave it telling what no longer holds.
    ASSERT_TRUE (smtp.start());
    UnlockServer server (servingMail());
    ASSERT_NE (server.port, 0) << server.log();

    for (auto& c : cases)
    {
        std::vector<std::string> args { "licence",   "update", "--db",    database.db,
                                        "--product", product,  "--email", "eve@example.com" };
        args.insert (args.end(), c.change.begin(), c.change.end());
        ASSERT_EQ (unlockd (args).status, 0) << c.change[0];
        mailed += c.mailed;
        auto listed = unlockd ({ "mail", "list", "--db", database.db, "--json" }).out;
        EXPECT_EQ (nlohmann::json::parse (listed).size(), mailed) << c.change[0] << " " << c.change[1] << "\n"
                                                                  << listed;
        smtp.awaitMessages (mailed);
    }

    // What each mail tells: the machines and the expiry, before and after.
    auto mail = smtp.messages();
    ASSERT_EQ (mail.size(), mailed) << server.log();
    std::string told;

    for (auto& message : mail)
        told += partOf (message, false);

    for (auto line :
         { "- it now unlocks up to 3 machines (before: 2);\n", "- it now expires: 2031-06-01 (before: 2030-01-01).\n",
           "- it now expires: never (before: 2031-05-31).\n",
           "- it now unlocks up to 4 machines (before: 2);\n\nNothing needs doing" })
        EXPECT_NE (told.find (line), std::string::npos) << line << "\n" << told;

    EXPECT_EQ (server.stop(), 0);
}

// A second product of the same key, for the licences of one address in two products.
constexpr const char* drums = "com.example.drums";

Outcome addDrums (const TestDatabase& database)
{
    return unlockd ({ "product", "add", "--db", database.db, "--product", drums, "--private-key",
                      privateKeyIn (database.folder.path) });
}

// The products of an address's licences as the API lists them, each with its state and whether it has
// a password: "com.example.drums active true\n...".
std::string licencesOfAddress (int port, const std::string& token, const std::string& email)
{
    auto listed = api (port, token, "GET", "/api/v1/licences?email=" + encoded (email)).second;
    std::string found;
    std::regex item ("\\{[^{}]*\\}");
    std::smatch field;
    auto valueOf = [&] (const std::string& text, const std::string& pattern)
    { return std::regex_search (text, field, std::regex (pattern)) ? field[1].str() : std::string ("?"); };

    for (std::sregex_iterator i (listed.begin(), listed.end(), item), end; i != end; ++i)
        found += valueOf (i->str(), "\"product\":\"([^\"]*)\"") + " " + valueOf (i->str(), "\"state\":\"([^\"]*)\"") +
                 " " + valueOf (i->str(), "\"password\":(true|false)") + "\n";

    return found;
}

// The products of the licences a session's page shows, one a line.
std::string productsShown (int port, const std::string& session)
{
    auto page = httplib::Client ("127.0.0.1", port).Get ("/account", { { "Cookie", session } });
    std::string found, body = page && page->status == 200 ? page->body : std::string();
    std::regex heading ("<h2 id=\"licence-[0-9]+\">([^<]*)</h2>");

    for (std::sregex_iterator i (body.begin(), body.end(), heading), end; i != end; ++i)
        found += (*i)[1].str() + "\n";

    return found;
}

// One password for every licence of an address, in any product, however it is set: the mailed link,
// the command, the API. A licence bought later takes it at once (active, and no mail), a session begun
// before shows it, and JUCE's own client unlocks either product with it. The last licence deleted
// takes the password with it.
TEST_P (CustomerMail, OneAccountPasswordUnlocksAndShowsEveryLicenceOfTheAddress)
{
    ASSERT_EQ (addDrums (database).status, 0);
    ASSERT_EQ (
        unlockd ({ "offer", "add", "--db", database.db, "--name", "drums-2", "--product", drums, "--machines", "2" })
            .status,
        0);
    ASSERT_TRUE (smtp.start());
    UnlockServer server (servingMail());
    ASSERT_NE (server.port, 0) << server.log();
    auto token = tokenIn (database.db, "vendor");
    juce::URL unlockUrl (server.url());
    size_t mailed = 0;
    auto buyDrums = [&] (const std::string& id, const std::string& email)
    {
        auto body = R"({"event": "purchase", "id": ")" + id + R"(", "offer": "drums-2", "email": ")" + email +
                    R"(", "order": ")" + id + R"("})";
        auto reply = httplib::Client ("127.0.0.1", server.port)
                         .Post ("/webhooks/generic", { { "X-Signature", "sha256=" + hmacHex (genericSecret, body) } },
                                body, "application/json");
        return reply ? reply->body : "no reply";
    };

    struct Case
    {
        std::string name;
        std::function<void (const std::string& email, const std::string& password)> set;
    };

    const Case cases[] = {
        { "link",
          [&] (const std::string& email, const std::string& password)
          {
              auto link = localLinkOf (smtp, ++mailed, "To: " + email, server.port);
              EXPECT_EQ (setByLink (server.port, link, password), 200) << server.log();
          } },
        { "command",
          [&] (const std::string& email, const std::string& password)
          {
              auto set =
                  unlockd ({ "licence", "password", "--db", database.db, "--product", product, "--email", email },
                           inputOf (password + "\n"));
              EXPECT_EQ (set.status, 0) << set.err;
          } },
        { "api",
          [&] (const std::string& email, const std::string& password)
          {
              auto path =
                  "/api/v1/licences/" + std::to_string (licenceNumber (server.port, token, email)) + "/password";
              EXPECT_EQ (api (server.port, token, "PUT", path, R"({"password": ")" + password + "\"}").first, 204);
          } },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto email = c.name + "@example.com", password = "one for " + c.name;
        EXPECT_EQ (purchase (server.port, "o-" + c.name, email), R"({"outcome":"licence-made"})");

        if (c.name != "link")
            ASSERT_FALSE (localLinkOf (smtp, ++mailed, "To: " + email, server.port).empty()) << server.log();

        c.set (email, password);
        auto session = signIn (server.port, email, password);
        ASSERT_EQ (productsShown (server.port, session), std::string (product) + "\n");

        // The address as typed another time is the same account.
        auto shouted = email;
        std::transform (shouted.begin(), shouted.end(), shouted.begin(),
                        [] (char c) { return (char) std::toupper (c); });
        EXPECT_EQ (buyDrums ("d-" + c.name, shouted), R"({"outcome":"licence-made"})");
        EXPECT_EQ (licencesOfAddress (server.port, token, email),
                   std::string (product) + " active true\n" + drums + " active true\n");
        EXPECT_EQ (
            sql (database, "SELECT COUNT(*) FROM mail WHERE licence IN (SELECT id FROM licences WHERE product = '" +
                               std::string (drums) + "' AND email_key = '" + email + "')")
                .out,
            "0\n");
        EXPECT_EQ (productsShown (server.port, session), std::string (drums) + "\n" + product + "\n");

        Product synthOn (product, "SYNTH-" + c.name, unlockUrl), drumsOn (drums, "DRUMS-" + c.name, unlockUrl);
        EXPECT_FALSE (drumsOn.attemptWebserverUnlock (email, "not " + password).succeeded);
        EXPECT_TRUE (synthOn.attemptWebserverUnlock (email, password).succeeded);
        EXPECT_TRUE (drumsOn.attemptWebserverUnlock (email, password).succeeded);
        EXPECT_TRUE ((bool) drumsOn.isUnlocked());
    }

    // In the browser: signed in once, both licences.
    auto both =
        browse ("products", server.port, "link@example.com", "one for link", std::string (product) + "," + drums);
    EXPECT_EQ (both.status, 0) << both.out << both.err;

    // One licence deleted, the other keeps the password; the last deleted, a new licence waits for one,
    // until a licence added with a password gives the address that one.
    auto remove = [&] (const char* which)
    {
        return unlockd ({ "licence", "delete", "--db", database.db, "--product", which, "--email", "api@example.com" })
            .status;
    };
    ASSERT_EQ (remove (product), 0);
    Product again (drums, "DRUMS-AGAIN", unlockUrl), after (product, "SYNTH-AFTER", unlockUrl);
    EXPECT_TRUE (again.attemptWebserverUnlock ("api@example.com", "one for api").succeeded);
    ASSERT_EQ (remove (drums), 0);
    ASSERT_EQ (unlockd ({ "licence", "add", "--db", database.db, "--product", product, "--email", "api@example.com",
                          "--machines", "1", "--no-password" })
                   .status,
               0);
    EXPECT_EQ (licencesOfAddress (server.port, token, "api@example.com"), std::string (product) + " active false\n");
    EXPECT_FALSE (after.attemptWebserverUnlock ("api@example.com", "one for api").succeeded);
    auto given = unlockd (
        { "licence", "add", "--db", database.db, "--product", drums, "--email", "api@example.com", "--machines", "1" },
        inputOf ("another for api\n"));
    ASSERT_EQ (given.status, 0) << given.err;
    EXPECT_EQ (licencesOfAddress (server.port, token, "api@example.com"),
               std::string (product) + " active true\n" + drums + " active true\n");
    EXPECT_TRUE (after.attemptWebserverUnlock ("api@example.com", "another for api").succeeded);
    EXPECT_EQ (server.stop(), 0);
    EXPECT_EQ (server.log().find ("one for"), std::string::npos);
    EXPECT_EQ (server.log().find ("another for"), std::string::npos);
}

// A database that the server of commit d4ce9b3 made, its address's two licences in two products each
// with a password of its own (tests/fixtures/schema-10): brought up to date, each password still
// unlocks its own licence, and signs in to it, until the customer sets the account's password from the
// one mail that asking for a new one sends; then the old ones unlock nothing, and the new one both.
TEST_P (CustomerMail, ALicencesOwnPasswordKeepsWorkingUntilTheAccountHasOne)
{
    auto postgres = GetParam() == "postgresql";
    auto db = postgres ? database.cluster->url ("made10") : database.folder.path + "/made10.db";

    if (postgres)
        ASSERT_EQ (runSql (database.db, "CREATE DATABASE made10;\n").status, 0);

    auto statements = readFile (std::string (RSAHEX_KEYS_DIR) + "/../schema-10/two-products.sql");
    statements =
        std::regex_replace (statements, std::regex ("\\(id LICENCE_ID,"),
                            postgres ? "(id BIGSERIAL PRIMARY KEY," : "(id INTEGER PRIMARY KEY AUTOINCREMENT,");
    statements = std::regex_replace (statements, std::regex ("\\(id ID,"),
                                     postgres ? "(id BIGSERIAL PRIMARY KEY," : "(id INTEGER PRIMARY KEY,");
    statements = std::regex_replace (statements, std::regex ("'KEY'"), "'" + privateKeyIn (database.folder.path) + "'");
    auto made = runSql (db, statements);
    ASSERT_EQ (made.status, 0) << made.err;

    ASSERT_TRUE (smtp.start());
    auto args = servingMail();
    args[1] = db;
    UnlockServer server (args);
    ASSERT_NE (server.port, 0) << server.log();
    juce::URL unlockUrl (server.url());
    const std::string synthsOwn = "synth's own password", drumsOwn = "drums' own password", email = "jo@example.com";

    struct Case
    {
        const char* product;
        std::string password;
        bool unlocks;
    };

    auto unlocking = [&] (const std::vector<Case>& cases, const std::string& machine)
    {
        for (auto& c : cases)
        {
            Product on (c.product, machine + "-" + std::to_string (&c - cases.data()), unlockUrl);
            EXPECT_EQ (on.attemptWebserverUnlock (email, c.password).succeeded, c.unlocks)
                << c.product << " with " << c.password;
        }
    };

    unlocking ({ { product, synthsOwn, true },
                 { drums, drumsOwn, true },
                 { product, drumsOwn, false },
                 { drums, synthsOwn, false } },
               "OLD");
    // Signing in checks one password, whatever the address, as before: that of its first licence
    // that has one, which shows it alone.
    EXPECT_TRUE (signIn (server.port, email, synthsOwn).empty());
    auto drumsSession = signIn (server.port, "Jo@Example.com", drumsOwn);
    EXPECT_EQ (productsShown (server.port, drumsSession), std::string (drums) + "\n");

    // Asked twice, one mail for the address.
    ASSERT_EQ (forgot (server.port, email), 200);
    ASSERT_EQ (forgot (server.port, "JO@example.com"), 200);
    auto link = localLinkOf (smtp, 1, "To: ", server.port);
    ASSERT_FALSE (link.empty()) << server.log();
    EXPECT_EQ (runSql (db, "SELECT kind FROM mail;\n").out, "reset-password\n");
    ASSERT_EQ (setByLink (server.port, link, "the account's password"), 200);

    EXPECT_EQ (account (server.port, drumsSession), 303);
    unlocking ({ { product, synthsOwn, false },
                 { drums, drumsOwn, false },
                 { product, "the account's password", true },
                 { drums, "the account's password", true } },
               "NEW");
    EXPECT_TRUE (signIn (server.port, email, drumsOwn).empty());
    auto session = signIn (server.port, email, "the account's password");
    EXPECT_EQ (productsShown (server.port, session), std::string (drums) + "\n" + product + "\n");
    EXPECT_EQ (runSql (db, "SELECT COUNT(*) FROM licences WHERE password_hash <> '';\n").out, "0\n");
    EXPECT_EQ (server.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P (Databases, CustomerMail, testing::Values ("sqlite", "postgresql"));

// The head of a raw reply: its status line and header lines.
std::string headOf (const std::string& reply)
{
    return reply.substr (0, reply.find ("\r\n\r\n") + 2);
}

// What each reply lets a browser or a cache do with it, behind a TLS proxy: the cookies are __Host-
// ones, the offline key file's name is escaped as RFC 6266 and RFC 8187 have it, the API's replies
// are never kept or sniffed, and the HTTP layer's refusals of a page carry the pages' own headers.
TEST (CustomerPages, RepliesSayHowTheyMayBeKeptAndShown)
{
    TestDatabase database { "sqlite" };
    ASSERT_EQ (addProduct (database).status, 0);
    ASSERT_EQ (addLicence (database.db, "ann@example.com", 2).status, 0);
    auto made = unlockd ({ "token", "add", "--db", database.db, "--name", "books", "--read-only" });
    ASSERT_EQ (made.status, 0) << made.err;
    UnlockServer server ({ "--db", database.db, "--listen", "127.0.0.1:0", "--behind-proxy", "127.0.0.1" });
    ASSERT_NE (server.port, 0) << server.log();
    httplib::Client client ("127.0.0.1", server.port);

    auto form = client.Get ("/account/sign-in");
    ASSERT_TRUE (form);
    auto csrfCookie = form->get_header_value ("Set-Cookie");
    EXPECT_TRUE (std::regex_match (csrfCookie, std::regex ("__Host-rsahex_csrf=[^;]+; Path=/; HttpOnly; "
                                                           "SameSite=Strict; Max-Age=3600; Secure")))
        << csrfCookie;
    auto signedIn = client.Post ("/account/sign-in", { { "Cookie", csrfCookie.substr (0, csrfCookie.find (';')) } },
                                 "csrf=" + fieldIn (form->body, "csrf") + "&email=ann%40example.com&password=pw-secret",
                                 "application/x-www-form-urlencoded");
    ASSERT_TRUE (signedIn);
    auto sessionCookie = signedIn->get_header_value ("Set-Cookie");
    EXPECT_TRUE (std::regex_match (sessionCookie, std::regex ("__Host-rsahex_session=[^;]+; Path=/; HttpOnly; "
                                                              "SameSite=Strict; Secure")))
        << signedIn->status << " " << sessionCookie;
    httplib::Headers session { { "Cookie", sessionCookie.substr (0, sessionCookie.find (';')) } };
    auto account = client.Get ("/account", session);
    ASSERT_TRUE (account);
    ASSERT_EQ (account->status, 200) << account->body;

    // A machine ID with a quote, a backslash and a percent sign (a letter past ASCII is no machine ID);
    // read raw, since httplib decodes the percent signs of header values.
    auto offline = "csrf=" + fieldIn (account->body, "csrf") + "&licence=" + fieldIn (account->body, "licence") +
                   "&machine=m%22x%5C%25";
    RawConnection keyFile (server.port);
    keyFile.send ("POST /account/offline HTTP/1.1\r\nHost: a\r\nCookie: " + session.begin()->second +
                  "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                  std::to_string (offline.size()) + "\r\n\r\n" + offline);
    auto keyFileHead = headOf (keyFile.receiveReply());
    EXPECT_EQ (keyFileHead.substr (0, 12), "HTTP/1.1 200") << keyFileHead;
    EXPECT_NE (keyFileHead.find ("\r\nContent-Disposition: attachment; filename=\"M_X__.licence\"; "
                                 "filename*=UTF-8''M%22X%5C%25.licence\r\n"),
               std::string::npos)
        << keyFileHead;

    // The API's answers, and its refusals.
    auto token = made.out.substr (0, made.out.find ('\n'));

    for (auto& bearer : { token, std::string ("ru_wrong") })
    {
        auto listed = client.Get ("/api/v1/licences", { { "Authorization", "Bearer " + bearer } });
        ASSERT_TRUE (listed);
        EXPECT_EQ (listed->status, bearer == token ? 200 : 401);
        EXPECT_EQ (listed->get_header_value ("Cache-Control"), "no-store") << listed->status;
        EXPECT_EQ (listed->get_header_value ("X-Content-Type-Options"), "nosniff") << listed->status;
    }

    // What the HTTP layer refuses under /account, before the pages see it.
    struct Case
    {
        std::string name, bytes, status;
    };

    std::string filler;

    for (auto i = 0; i < 65; ++i)
        filler += "X-Filler: 1\r\n";

    const Case refused[] = {
        { "a body too large", "POST /account/sign-in HTTP/1.1\r\nHost: a\r\nContent-Length: 9000\r\n\r\n", "413" },
        { "too many header lines", "GET /account/sign-in HTTP/1.1\r\nHost: a\r\n" + filler + "\r\n", "431" },
        { "too many header lines, on /account", "GET /account HTTP/1.1\r\nHost: a\r\n" + filler + "\r\n", "431" },
        { "a broken escape in the path", "GET /account/%zz HTTP/1.1\r\nHost: a\r\n\r\n", "400" },
        { "a chunked body", "POST /account/forgot HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n", "400" },
    };

    for (auto& c : refused)
    {
        RawConnection connection (server.port);
        connection.send (c.bytes);
        auto head = headOf (connection.receiveReply());
        EXPECT_EQ (head.substr (0, 12), "HTTP/1.1 " + c.status) << c.name;
        EXPECT_NE (head.find ("\r\nContent-Security-Policy: default-src 'self'; frame-ancestors 'none'; "
                              "form-action 'self'\r\n"),
                   std::string::npos)
            << c.name << "\n"
            << head;
        EXPECT_NE (head.find ("\r\nContent-Type: text/html; charset=utf-8\r\n"), std::string::npos) << c.name;
        EXPECT_NE (head.find ("\r\nCache-Control: no-store\r\n"), std::string::npos) << c.name;
    }

    EXPECT_EQ (server.stop(), 0);
}
// A mail's From and Subject as Python's own mail parser reads them (RFC 2047's decoding of
// email.header, since the newer header registry keeps the folds between encoded words of a display
// name): the display name, the address and the subject, a line each.
std::string readByPython (const std::string& folder, const std::string& message)
{
    auto path = folder + "/message.eml";
    std::ofstream (path, std::ios::binary) << message;
    return runProgram ("/usr/bin/python3",
                       { "-c",
                         "import sys, email, email.utils\n"
                         "from email.header import decode_header, make_header\n"
                         "m = email.message_from_binary_file (open (sys.argv[1], 'rb'))\n"
                         "name, address = email.utils.parseaddr (m['From'])\n"
                         "text = lambda h: str (make_header (decode_header (h)))\n"
                         "sys.stdout.write (text (name) + '\\n' + address + '\\n' + text (m['Subject']) + '\\n')",
                         path })
        .out;
}

// The first mail to the address, among at least count received: each change of a licence mails its
// customer, so the count is only where to begin.
std::string mailTo (const SmtpServer& smtp, size_t count, const std::string& email)
{
    for (auto more = count; more < count + 10; ++more)
    {
        auto received = smtp.awaitMessages (more);

        for (auto& mail : received)
            if (mail.find ("\nTo: " + email + "\n") != std::string::npos)
                return mail;

        if (received.size() < more)
            break;
    }

    return {};
}

// The vendor's name, support contact and logo and the product's display name, on the pages and in the
// mail, names full of HTML's characters shown as text; before a vendor set, as they always were.
TEST_P (CustomerMail, TheVendorAndTheProductAreNamedOnThePagesAndInTheMail)
{
    ASSERT_TRUE (smtp.start());
    UnlockServer server (servingMail());
    ASSERT_NE (server.port, 0) << server.log();
    EXPECT_EQ (purchase (server.port, "o-1", "ann@example.com"), R"({"outcome":"licence-made"})");
    auto plain = mailTo (smtp, 1, "ann@example.com");
    EXPECT_EQ (plain.rfind ("From: shop@example.com\n", 0), 0u) << plain;
    EXPECT_NE (plain.find ("\nSubject: Set your password for com.example.synth\n"), std::string::npos) << plain;
    EXPECT_EQ (
        partOf (plain, false).substr (partOf (plain, false).find ("\nThen unlock")),
        "\nThen unlock com.example.synth with ann@example.com and that password.\nThe link works once, for 7 days.\n")
        << plain;

    std::string vendor = "Acme <b>&\"' Audio", name = "Synth <b>&\"' 2";
    auto logo = std::string ("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"40\" height=\"40\"><script>"
                             "fetch('https://example.net/')</script><rect width=\"40\" height=\"40\" "
                             "fill=\"#1f4fa8\"/></svg>\n");
    auto logoPath = database.folder.path + "/logo.svg";
    std::ofstream (logoPath) << logo;
    auto set = unlockd ({ "vendor", "set", "--db", database.db, "--name", vendor, "--support-email",
                          "help@acme.example", "--support-url", "https://acme.example/help", "--logo", logoPath });
    ASSERT_EQ (set.status, 0) << set.err;
    ASSERT_EQ (unlockd ({ "product", "update", "--db", database.db, "--product", product, "--name", name }).status, 0);

    EXPECT_EQ (purchase (server.port, "o-2", "bob@example.com"), R"({"outcome":"licence-made"})");
    auto named = mailTo (smtp, 2, "bob@example.com");
    EXPECT_EQ (named.rfind ("From: \"Acme <b>&\\\"' Audio\" <shop@example.com>\n", 0), 0u) << named;
    EXPECT_EQ (readByPython (database.folder.path, named),
               vendor + "\nshop@example.com\nSet your password for " + name + "\n");
    EXPECT_NE (named.find ("Your licence of " + name + " is ready."), std::string::npos) << named;
    EXPECT_NE (named.find (vendor + ": write to help@acme.example or see https://acme.example/help with any question."),
               std::string::npos)
        << named;

    // The logo from the server itself, as an image that may run nothing, never a page.
    auto served = httplib::Client ("127.0.0.1", server.port).Get ("/account/logo?v=1");
    ASSERT_TRUE (served);
    EXPECT_EQ (served->status, 200);
    EXPECT_EQ (served->body, logo);
    EXPECT_EQ (served->get_header_value ("Content-Type"), "image/svg+xml");
    EXPECT_EQ (served->get_header_value ("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ (served->get_header_value ("Content-Security-Policy"),
               "default-src 'none'; style-src 'unsafe-inline'; sandbox");
    EXPECT_NE (served->get_header_value ("Cache-Control").find ("max-age="), std::string::npos);

    auto password = std::string ("bob's long password");
    ASSERT_EQ (setByLink (server.port, localLinkOf (smtp, 2, "To: bob@example.com", server.port), password), 200)
        << server.log();
    ASSERT_EQ (unlockd ({ "licence", "revoke", "--db", database.db, "--product", product, "--email", "bob@example.com",
                          "--reason", "Refunded <i>twice</i> & \"closed\"" })
                   .status,
               0);
    auto shots = std::string (RSAHEX_SCREENSHOTS);
    mkdir (shots.c_str(), 0755);
    auto pages = runProgram (RSAHEX_NODE,
                             { std::string (RSAHEX_NPM_DIR) + "/vendor-pages.js",
                               "http://127.0.0.1:" + std::to_string (server.port), "bob@example.com", password, shots,
                               vendor, name, "help@acme.example", "https://acme.example/help" },
                             120);
    EXPECT_EQ (pages.status, 0) << pages.out << pages.err;

    // An expired licence names the contact too, an active one only at the foot.
    auto bob = [&] (std::vector<std::string> args)
    {
        args.insert (args.end(), { "--db", database.db, "--product", product, "--email", "bob@example.com" });
        return unlockd (args).status;
    };
    ASSERT_EQ (bob ({ "licence", "restore" }), 0);
    const std::string contact =
        "<p class=\"contact\">About this licence, write to <a href=\"mailto:help@acme.example\">";

    for (auto [expires, state, told] : { std::tuple ("2020-01-01", "Expired.", true), { "never", "Active.", false } })
    {
        ASSERT_EQ (bob ({ "licence", "update", "--expires", expires }), 0);
        auto shown = httplib::Client ("127.0.0.1", server.port)
                         .Get ("/account", { { "Cookie", signIn (server.port, "bob@example.com", password) } });
        ASSERT_TRUE (shown);
        EXPECT_NE (shown->body.find ("<p>" + std::string (state) + " "), std::string::npos) << shown->body;
        EXPECT_EQ (shown->body.find (contact) != std::string::npos, told) << shown->body;
        EXPECT_NE (shown->body.find ("<footer><p>Help with your licence: <a href=\"mailto:help@acme.example\">"),
                   std::string::npos);
    }

    // A name past ASCII, at its longest: encoded words of at most 75 characters, that Python reads back.
    std::string long_;

    for (auto i = 0; i < 6; ++i)
        long_ += "Kl\xc3\xa4nge M\xc3\xbcller \xe2\x80\x93 "; // 16 characters

    long_ += "\xc3\x84\xc3\xb6\xc3\xbc!";
    ASSERT_EQ (unlockd ({ "vendor", "set", "--db", database.db, "--name", long_ }).status, 0);
    ASSERT_EQ (unlockd ({ "product", "update", "--db", database.db, "--product", product, "--name", long_ }).status, 0);
    EXPECT_EQ (purchase (server.port, "o-3", "cat@example.com"), R"({"outcome":"licence-made"})");
    auto encoded = mailTo (smtp, 3, "cat@example.com");
    EXPECT_EQ (readByPython (database.folder.path, encoded),
               long_ + "\nshop@example.com\nSet your password for " + long_ + "\n")
        << encoded.substr (0, encoded.find ("\n\n"));
    std::istringstream lines (encoded.substr (0, encoded.find ("\n\n")));

    for (std::string line; std::getline (lines, line);)
        EXPECT_LE (line.size(), 78u) << encoded;

    EXPECT_EQ (server.stop(), 0);
}
} // namespace
