// The vendor's people on both databases: vendor user add, list and remove through their exact argv,
// and the sign-in at /vendor, through HTTP for its limits and in Debian's chromium for the whole flow,
// its TOTP codes made by Debian's oathtool from the secret the page shows.
#include "unlock_server_process.h"

#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <pwd.h>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
const std::string ownerPassword = "the owner's long password";

// The TOTP code of the secret, base32, at now and the seconds given, by oathtool.
std::string totp (const std::string& secret, long long seconds = 0)
{
    auto at = "@" + std::to_string ((long long) std::time (nullptr) + seconds);
    auto made = runProgram ("/usr/bin/oathtool", { "--totp", "-b", "-N", at, secret }, 10);
    return made.status == 0 ? made.out.substr (0, made.out.find ('\n')) : std::string ("oathtool failed");
}

// A text between two others in a page.
std::string between (const std::string& page, const std::string& before, const std::string& after)
{
    auto at = page.find (before);

    if (at == std::string::npos)
        return {};

    at += before.size();
    return page.substr (at, page.find (after, at) - at);
}

// A browser's cookies for one server over plain HTTP: each Set-Cookie kept, a Max-Age=0 forgotten.
class Visitor
{
public:
    explicit Visitor (int port) : client ("127.0.0.1", port)
    {
    }

    httplib::Result get (const std::string& path)
    {
        return keep (client.Get (path, headers()));
    }

    httplib::Result post (const std::string& path, const std::string& body)
    {
        return keep (client.Post (path, headers(), body, "application/x-www-form-urlencoded"));
    }

    std::map<std::string, std::string> cookies;

private:
    httplib::Headers headers()
    {
        std::string line;

        for (auto& [name, value] : cookies)
            line += (line.empty() ? "" : "; ") + name + "=" + value;

        return line.empty() ? httplib::Headers() : httplib::Headers { { "Cookie", line } };
    }

    httplib::Result keep (httplib::Result reply)
    {
        if (! reply)
            return reply;

        for (auto [at, end] = reply->headers.equal_range ("Set-Cookie"); at != end; ++at)
        {
            auto pair = at->second.substr (0, at->second.find (';'));
            auto name = pair.substr (0, pair.find ('='));

            if (at->second.find ("Max-Age=0") != std::string::npos)
                cookies.erase (name);
            else
                cookies[name] = pair.substr (pair.find ('=') + 1);
        }

        return reply;
    }

    httplib::Client client;
};

class VendorSignIn : public testing::TestWithParam<std::string>
{
protected:
    Outcome run (std::vector<std::string> args, const std::string& input = {})
    {
        args.insert (args.begin() + 3, { "--db", database.db });
        return unlockd (args, input.empty() ? StandardInput() : inputOf (input));
    }

    void SetUp() override
    {
        auto added = addProduct (database);
        ASSERT_EQ (added.status, 0) << added.err;
    }

    // The password's step: the reply to the sign-in form.
    static httplib::Result signIn (Visitor& visitor, const std::string& email, const std::string& password)
    {
        auto form = visitor.get ("/vendor/sign-in");

        if (! form)
            return form;

        return visitor.post ("/vendor/sign-in", "csrf=" + fieldIn (form->body, "csrf") + "&email=" + encoded (email) +
                                                    "&password=" + encoded (password));
    }

    TestDatabase database { GetParam() };
};

TEST_P (VendorSignIn, UsersAreAddedListedAndRemovedByTheirCommands)
{
    auto user = std::string (getpwuid (geteuid())->pw_name);
    struct Refusal
    {
        std::vector<std::string> args;
        std::string input, message;
    };

    for (auto& refused : std::vector<Refusal> {
             { { "vendor", "user", "add", "--email", "a@example.com" }, "", "needs --role" },
             { { "vendor", "user", "add", "--email", "a@example.com", "--role", "admin" },
               ownerPassword + "\n",
               "--role takes owner or support, not 'admin'\n" },
             { { "vendor", "user", "add", "--email", "not an address", "--role", "owner" },
               ownerPassword + "\n",
               "--email takes" },
             { { "vendor", "user", "add", "--email", "a@example.com", "--role", "owner" },
               "short\n",
               "the password must have at least 8 characters" },
             { { "vendor", "user", "add", "--email", "a@example.com", "--role", "owner", "--password", "x" },
               "",
               "takes no option --password" },
             { { "vendor", "user", "remove", "--email", "nobody@example.com" }, "", "there is no vendor user" },
             { { "vendor", "user", "rename", "--email", "a@example.com" }, "", "no command 'vendor user rename'" } })
    {
        auto outcome = refused.args[2] == "rename" ? unlockd (refused.args) : run (refused.args, refused.input);
        EXPECT_EQ (outcome.status, 1) << refused.message;
        EXPECT_NE (outcome.err.find (refused.message), std::string::npos) << outcome.err;
        EXPECT_EQ (outcome.out, "");
    }

    ASSERT_EQ (run ({ "vendor", "user", "list" }).out, "email\trole\tsecond-factor\tmade\n");
    ASSERT_EQ (
        run ({ "vendor", "user", "add", "--email", "Owner@Example.com", "--role", "owner" }, ownerPassword + "\n")
            .status,
        0);
    ASSERT_EQ (
        run ({ "vendor", "user", "add", "--role", "support", "--email", "help@example.com" }, "helper's password\n")
            .status,
        0);
    auto again =
        run ({ "vendor", "user", "add", "--email", "owner@example.com", "--role", "support" }, "whatever it is\n");
    EXPECT_EQ (again.status, 1);
    EXPECT_EQ (again.err, "rsahex-unlockd: there is already a vendor user owner@example.com\n");

    auto listed = run ({ "vendor", "user", "list" });
    EXPECT_TRUE (
        std::regex_match (listed.out, std::regex ("email\trole\tsecond-factor\tmade\n"
                                                  "help@example.com\tsupport\twaiting\t20[0-9-]{8}T[0-9:]{8}Z\n"
                                                  "Owner@Example.com\towner\twaiting\t20[0-9-]{8}T[0-9:]{8}Z\n")))
        << listed.out;
    auto json = runProgram ("/usr/bin/python3",
                            { "-c", "import json,sys\nfor r in json.load(sys.stdin): print(r['email'], r['role'], "
                                    "r['second-factor'], type(r['made']).__name__)" },
                            30, inputOf (run ({ "vendor", "user", "list", "--json" }).out));
    EXPECT_EQ (json.out, "help@example.com support waiting str\nOwner@Example.com owner waiting str\n") << json.err;

    // A session of the user's, with only its password so far, ends with it.
    UnlockServer server ({ "--db", database.db, "--listen", "127.0.0.1:0" });
    ASSERT_NE (server.port, 0) << server.log();
    Visitor visitor (server.port);
    auto signedIn = signIn (visitor, "help@example.com", "helper's password");
    ASSERT_TRUE (signedIn);
    EXPECT_EQ (signedIn->get_header_value ("Location"), "/vendor/set-up");
    EXPECT_EQ (visitor.get ("/vendor/set-up")->status, 200);
    EXPECT_EQ (run ({ "vendor", "user", "remove", "--email", "HELP@example.com" }).status, 0);
    auto after = visitor.get ("/vendor/set-up");
    EXPECT_EQ (after->status, 303);
    EXPECT_EQ (after->get_header_value ("Location"), "/vendor/sign-in");
    EXPECT_EQ (signIn (visitor, "help@example.com", "helper's password")->status, 400);
    EXPECT_EQ (server.stop(), 0);

    EXPECT_EQ (rowsOf (run ({ "vendor", "user", "list" }).out).find ("help@"), std::string::npos);
    auto events = rowsOf (unlockd ({ "event", "list", "--db", database.db }).out);
    EXPECT_NE (events.find ("\tcommand:" + user +
                            "\tvendor-user-add\t\t\t-\t{\"role\":\"owner\",\"vendor-user\":\"Owner@Example.com\"}\n"),
               std::string::npos)
        << events;
    EXPECT_NE (
        events.find ("\tcommand:" + user +
                     "\tvendor-user-remove\t\t\t{\"role\":\"support\",\"vendor-user\":\"help@example.com\"}\t-\n"),
        std::string::npos)
        << events;
    EXPECT_EQ (events.find ("password"), std::string::npos) << events;
}

// Ten wrong passwords, or ten wrong codes, and the right one waits too.
TEST_P (VendorSignIn, PasswordsAndCodesCountAgainstTheGuessingLimits)
{
    for (auto email : { "owner@example.com", "second@example.com" })
        ASSERT_EQ (run ({ "vendor", "user", "add", "--email", email, "--role", "owner" }, ownerPassword + "\n").status,
                   0);

    UnlockServer server ({ "--db", database.db, "--listen", "127.0.0.1:0" });
    ASSERT_NE (server.port, 0) << server.log();

    Visitor guesser (server.port);

    for (auto i = 0; i < 10; ++i)
        EXPECT_EQ (signIn (guesser, "owner@example.com", "guess number " + std::to_string (i))->status, 400);

    EXPECT_EQ (signIn (guesser, "owner@example.com", ownerPassword)->status, 429);

    Visitor second (server.port);
    ASSERT_EQ (signIn (second, "second@example.com", ownerPassword)->status, 303);
    auto setUp = second.get ("/vendor/set-up");
    auto secret = between (setUp->body, "<code id=\"secret\">", "</code>");
    ASSERT_EQ (secret.size(), 32u) << setUp->body;
    auto wrong = totp (secret, -300);

    for (auto i = 0; i < 10; ++i)
        EXPECT_EQ (second.post ("/vendor/set-up", "csrf=" + fieldIn (setUp->body, "csrf") + "&code=" + wrong)->status,
                   400);

    EXPECT_EQ (
        second.post ("/vendor/set-up", "csrf=" + fieldIn (setUp->body, "csrf") + "&code=" + totp (secret))->status,
        429);
    EXPECT_EQ (server.stop(), 0);
    EXPECT_EQ (server.log().find (secret), std::string::npos);
}

TEST_P (VendorSignIn, SignsInWithATotpCodeInChromium)
{
    ASSERT_EQ (
        run ({ "vendor", "user", "add", "--email", "owner@example.com", "--role", "owner" }, ownerPassword + "\n")
            .status,
        0);
    ASSERT_EQ (addLicence (database.db, "cat@example.com", 2).status, 0);
    UnlockServer server ({ "--db", database.db, "--listen", "127.0.0.1:0" });
    ASSERT_NE (server.port, 0) << server.log();
    auto shots = GetParam() == "sqlite" ? std::string (RSAHEX_SCREENSHOTS) : std::string();
    mkdir (RSAHEX_SCREENSHOTS, 0755);
    auto browser = runProgram (RSAHEX_NODE,
                               { std::string (RSAHEX_NPM_DIR) + "/vendor-sign-in.js",
                                 "http://127.0.0.1:" + std::to_string (server.port), "owner@example.com", ownerPassword,
                                 shots, "cat@example.com", "pw-secret" },
                               180);
    EXPECT_EQ (browser.status, 0) << browser.out << browser.err;
    EXPECT_EQ (server.stop(), 0);
    EXPECT_EQ (server.log().find (ownerPassword), std::string::npos);
    auto listed = rowsOf (run ({ "vendor", "user", "list" }).out);
    EXPECT_EQ (listed.rfind ("owner@example.com\towner\tset-up\t", 0), 0u) << listed;
}

// Behind a TLS proxy the vendor's cookies are __Host- ones of their own, strict, and its pages have the
// customer pages' headers; the customer's __Host- cookie, sent to every path, opens nothing there.
TEST (VendorPages, CookiesAndHeadersBehindAProxy)
{
    TestDatabase database { "sqlite" };
    ASSERT_EQ (addProduct (database).status, 0);
    ASSERT_EQ (addLicence (database.db, "ann@example.com", 2).status, 0);
    ASSERT_EQ (
        unlockd ({ "vendor", "user", "add", "--db", database.db, "--email", "owner@example.com", "--role", "owner" },
                 inputOf (ownerPassword + "\n"))
            .status,
        0);
    UnlockServer server ({ "--db", database.db, "--listen", "127.0.0.1:0", "--behind-proxy", "127.0.0.1" });
    ASSERT_NE (server.port, 0) << server.log();
    httplib::Client client ("127.0.0.1", server.port);

    auto form = client.Get ("/vendor/sign-in");
    ASSERT_TRUE (form);
    auto csrf = form->get_header_value ("Set-Cookie");
    EXPECT_TRUE (std::regex_match (
        csrf, std::regex ("__Host-rsahex_vendor_csrf=[^;]+; Path=/; HttpOnly; SameSite=Strict; Max-Age=3600; Secure")))
        << csrf;
    auto signedIn = client.Post ("/vendor/sign-in", { { "Cookie", csrf.substr (0, csrf.find (';')) } },
                                 "csrf=" + fieldIn (form->body, "csrf") +
                                     "&email=owner%40example.com&password=" + encoded (ownerPassword),
                                 "application/x-www-form-urlencoded");
    ASSERT_TRUE (signedIn);
    auto session = signedIn->get_header_value ("Set-Cookie");
    EXPECT_TRUE (std::regex_match (
        session, std::regex ("__Host-rsahex_vendor=[^;]+; Path=/; HttpOnly; SameSite=Strict; Secure")))
        << signedIn->status << " " << session;
    auto setUp = client.Get ("/vendor/set-up", { { "Cookie", session.substr (0, session.find (';')) } });
    ASSERT_TRUE (setUp);
    EXPECT_EQ (setUp->status, 200);

    auto customer = client.Get ("/account/sign-in");
    ASSERT_TRUE (customer);

    for (auto header : { "Content-Security-Policy", "X-Content-Type-Options", "Referrer-Policy", "Cache-Control" })
        for (auto* reply : { &form, &setUp })
            EXPECT_EQ ((*reply)->get_header_value (header), customer->get_header_value (header)) << header;

    auto customerCsrf = customer->get_header_value ("Set-Cookie");
    auto customerIn =
        client.Post ("/account/sign-in", { { "Cookie", customerCsrf.substr (0, customerCsrf.find (';')) } },
                     "csrf=" + fieldIn (customer->body, "csrf") + "&email=ann%40example.com&password=pw-secret",
                     "application/x-www-form-urlencoded");
    ASSERT_TRUE (customerIn);
    auto customerSession = customerIn->get_header_value ("Set-Cookie");
    ASSERT_EQ (customerSession.rfind ("__Host-rsahex_session=", 0), 0u) << customerSession;
    auto overview = client.Get ("/vendor", { { "Cookie", customerSession.substr (0, customerSession.find (';')) } });
    ASSERT_TRUE (overview);
    EXPECT_EQ (overview->status, 303);
    EXPECT_EQ (overview->get_header_value ("Location"), "/vendor/sign-in");
    EXPECT_EQ (server.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P (Databases, VendorSignIn, testing::Values ("sqlite", "postgresql"));
} // namespace
