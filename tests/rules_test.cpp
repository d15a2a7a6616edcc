// Each of the server's rules as one table of cases, every case through every door that takes its field
// (the unlock, the customer's pages, the vendor's API, the commands, the import, a shop's webhook), on
// both databases: each door answers in its own words, and all of them give the same answer.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "unlock_server_process.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <ctime>
#include <fstream>
#include <regex>

namespace
{
const char* const password = "pw-secret";
const std::string unlocked = "200 <MESSAGE message=\"This machine is now unlocked.\"><KEY>";

std::string dayFrom (long long seconds)
{
    char text[16];
    auto time = (std::time_t) seconds;
    std::tm parts {};
    gmtime_r (&time, &parts);
    std::strftime (text, sizeof text, "%Y-%m-%d", &parts);
    return text;
}

// The text as a JSON string, every byte past ASCII as it is.
std::string jsonText (const std::string& text)
{
    std::string quoted = "\"";

    for (auto c : text)
        quoted += c == '"' || c == '\\' ? std::string ("\\") + c
                  : c == '\0'           ? std::string ("\\u0000")
                                        : std::string (1, c);

    return quoted + "\"";
}

std::string cookieSet (const httplib::Result& reply, const std::string& name)
{
    for (auto& header : reply->headers)
        if (header.first == "Set-Cookie" && header.second.rfind (name + "=", 0) == 0)
            return header.second.substr (0, header.second.find (';'));

    return {};
}

class Rules : public testing::TestWithParam<std::string>
{
protected:
    void SetUp() override
    {
        ASSERT_EQ (addProduct (database).status, 0);
        ASSERT_EQ (addGenericShop (database), "");
        auto made = unlockd ({ "token", "add", "--db", database.db, "--name", "vendor" });
        ASSERT_EQ (made.status, 0) << made.err;
        token = made.out.substr (0, made.out.find ('\n'));
        server = std::make_unique<UnlockServer> (
            std::vector<std::string> { "--db", database.db, "--listen", "127.0.0.1:0" });
        ASSERT_NE (server->port, 0) << server->log();
    }

    void TearDown() override
    {
        if (server)
            EXPECT_EQ (server->stop(), 0) << server->log();
    }

    Outcome command (std::vector<std::string> args, const std::string& input = {})
    {
        args.insert (args.begin() + 2, { "--db", database.db });
        return unlockd (args, input.empty() ? StandardInput {} : inputOf (input));
    }

    Outcome addLicence (const std::string& email, const std::string& input, std::vector<std::string> more = {})
    {
        std::vector<std::string> args { "licence", "add", "--product", product, "--email", email, "--machines", "200" };
        args.insert (args.end(), more.begin(), more.end());
        return command (args, input);
    }

    std::pair<int, std::string> api (const std::string& method, const std::string& path, const std::string& body = {})
    {
        httplib::Client client ("127.0.0.1", server->port);
        httplib::Headers headers { { "Authorization", "Bearer " + token } };
        auto reply = method == "GET"    ? client.Get (path.c_str(), headers)
                     : method == "POST" ? client.Post (path.c_str(), headers, body, "application/json")
                                        : client.Put (path.c_str(), headers, body, "application/json");
        return reply ? std::make_pair (reply->status, reply->body) : std::make_pair (-1, std::string());
    }

    std::string licenceId (const std::string& email)
    {
        std::smatch id;
        auto listed = api ("GET", "/api/v1/licences?email=" + encoded (email)).second;
        return std::regex_search (listed, id, std::regex ("\"id\":([0-9]+)")) ? id[1].str() : std::string();
    }

    // A session's cookie, as a browser signs in.
    std::string signIn (const std::string& email)
    {
        httplib::Client client ("127.0.0.1", server->port);
        auto form = client.Get ("/account/sign-in");
        auto reply = client.Post ("/account/sign-in", { { "Cookie", cookieSet (form, "rsahex_csrf") } },
                                  "csrf=" + fieldIn (form->body, "csrf") + "&email=" + encoded (email) +
                                      "&password=" + encoded (password),
                                  "application/x-www-form-urlencoded");
        return reply && reply->status == 303 ? cookieSet (reply, "rsahex_session") : std::string();
    }

    std::string accountPage (const std::string& session)
    {
        auto page = httplib::Client ("127.0.0.1", server->port).Get ("/account/", { { "Cookie", session } });
        return page ? std::to_string (page->status) + " " + page->body : "no reply";
    }

    // A form of the licences' page, posted with the session's token: the status.
    int sessionForm (const std::string& session, const std::string& action, const std::string& fields)
    {
        auto csrf = fieldIn (accountPage (session), "csrf");
        auto reply = httplib::Client ("127.0.0.1", server->port)
                         .Post (action.c_str(), { { "Cookie", session } }, "csrf=" + csrf + "&" + fields,
                                "application/x-www-form-urlencoded");
        return reply ? reply->status : -1;
    }

    TestDatabase database { GetParam() };
    std::unique_ptr<UnlockServer> server;
    std::string token;
};

// Active, waiting for its password, expired, revoked: the same state wherever a licence is shown or
// used, and the pages offer frees and key files only for an active licence, as their forms allow.
TEST_P (Rules, ALicenceHasOneStateOnADay)
{
    auto now = (long long) std::time (nullptr);
    auto today = dayFrom (now), tomorrow = dayFrom (now + 86400);

    struct Case
    {
        std::string name, expires;
        bool password, revoked;
        std::string state;
    };

    const Case cases[] = {
        { "for ever", "", true, false, "active" },
        { "until tomorrow", tomorrow, true, false, "active" },
        { "until today, which began at 00:00 UTC", today, true, false, "expired" },
        { "long past", "2020-01-01", true, false, "expired" },
        { "revoked", "", true, true, "revoked" },
        { "revoked and past", "2020-01-01", true, true, "revoked" },
        { "without a password", "", false, false, "waiting" },
        { "without a password, past", "2020-01-01", false, false, "expired" },
        { "without a password, revoked", "", false, true, "revoked" },
    };

    // Each door's words for each state.
    const std::map<std::string, std::string> apiState {
        { "active", "active" }, { "waiting", "active" }, { "expired", "expired" }, { "revoked", "revoked" }
    };
    const std::map<std::string, std::string> pageState { { "active", "Active" },
                                                         { "expired", "Expired" },
                                                         { "revoked", "Revoked" } };
    const std::map<std::string, std::string> unlock {
        { "active", unlocked },
        { "waiting", "200 <ERROR error=\"The e-mail address or the password is wrong.\"/>" },
        { "expired", "200 <ERROR error=\"This licence expired on " },
        { "revoked", "200 <ERROR error=\"This licence has been revoked.\"/>" },
    };
    auto number = 0;

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto email = "state-" + std::to_string (++number) + "@example.com";
        auto who = std::vector<std::string> { "--product", product, "--email", email };
        auto with = [&] (std::vector<std::string> args)
        {
            args.insert (args.end(), who.begin(), who.end());
            return command (args);
        };

        // A machine unlocked while the licence was active, then the licence changed under it.
        ASSERT_EQ (addLicence (email, c.password ? password + std::string ("\n") : "",
                               c.password ? std::vector<std::string>() : std::vector<std::string> { "--no-password" })
                       .status,
                   0);

        if (c.password)
            ASSERT_EQ (post (server->port, form (email, password, "M1")).rfind (unlocked, 0), 0u);

        if (! c.expires.empty())
            ASSERT_EQ (with ({ "licence", "update", "--expires", c.expires }).status, 0);

        if (c.revoked)
            ASSERT_EQ (with ({ "licence", "revoke" }).status, 0);

        ASSERT_EQ (with ({ "licence", "update", "--user", "Ann" }).status, 0);
        auto id = licenceId (email);

        // The command's list, and the audit trail's record of the last change.
        auto listed = command ({ "licence", "list" }).out;
        std::smatch line;
        ASSERT_TRUE (std::regex_search (listed, line, std::regex (email + "\tAnn\t[0-9]+/200\t[^\t]+\t([a-z]+)\n")))
            << listed;
        EXPECT_EQ (line[1], c.state);
        auto events = command ({ "event", "list" }).out;
        auto last = events.substr (events.rfind (email));
        EXPECT_NE (last.find ("\"state\":\"" + apiState.at (c.state) + "\""), std::string::npos) << last;

        // The API, and its listing of the licences in a state.
        auto shown = api ("GET", "/api/v1/licences/" + id).second;
        EXPECT_NE (shown.find ("\"state\":\"" + apiState.at (c.state) + "\""), std::string::npos) << shown;
        EXPECT_NE (shown.find (std::string ("\"password\":") + (c.password ? "true" : "false")), std::string::npos);

        for (auto state : { "active", "expired", "revoked" })
            EXPECT_EQ (api ("GET", "/api/v1/licences?state=" + std::string (state) + "&email=" + encoded (email))
                               .second.find ("\"id\":" + id + ",") != std::string::npos,
                       apiState.at (c.state) == state)
                << state;

        // The unlock, for a machine not yet recorded: it tells the state only to one who knows the
        // password, which a licence without one has none of.
        EXPECT_EQ (
            post (server->port, form (email, password, "M2")).rfind (unlock.at (c.password ? c.state : "waiting"), 0),
            0u);

        if (! c.password)
            continue;

        // The customer's page, and its forms even when sent without the page's buttons.
        auto session = signIn (email);
        ASSERT_FALSE (session.empty());
        auto page = accountPage (session);
        auto usable = c.state == "active";
        EXPECT_NE (page.find ("<p>" + pageState.at (c.state) + ". "), std::string::npos) << page;
        EXPECT_EQ (page.find ("Download its key file") != std::string::npos, usable) << page;
        EXPECT_EQ (page.find (">Free</button>") != std::string::npos, usable) << page;
        EXPECT_EQ (sessionForm (session, "/account/offline", "licence=" + id + "&machine=M3"), usable ? 200 : 409);
        EXPECT_EQ (sessionForm (session, "/account/unlock-offline", "licence=" + id + "&machine=M3"),
                   usable ? 303 : 409);
        EXPECT_EQ (sessionForm (session, "/account/confirm-free", "licence=" + id + "&machine=M1"), usable ? 200 : 409);
        EXPECT_EQ (sessionForm (session, "/account/free", "licence=" + id + "&machine=M1"), usable ? 303 : 409);
        auto used = api ("GET", "/api/v1/licences/" + id).second;
        EXPECT_NE (used.find (usable ? "\"used\":2" : "\"used\":1"), std::string::npos) << used;
    }
}

// The machine ID that JUCE's client sends and a key file holds: printable ASCII without the blanks,
// commas and semicolons that a product splits a key file's list at, 1 to 128 bytes. The unlock and
// the page's key file for a machine without internet take the same ones.
TEST_P (Rules, AMachineIdIsOneThing)
{
    ASSERT_EQ (addLicence ("ann@example.com", password + std::string ("\n")).status, 0);
    auto id = licenceId ("ann@example.com");
    auto session = signIn ("ann@example.com");
    ASSERT_FALSE (session.empty());

    struct Case
    {
        std::string name, machine;
        bool takes;
    };

    const Case cases[] = {
        { "letters, digits and a hyphen", "L1A2-B3C4", true },
        { "small letters", "abc-def", true },
        { "punctuation", "!\"#$%&'()*+-./:<=>?@[\\]^_`{|}~", true },
        { "128 bytes", std::string (128, 'M'), true },
        { "129 bytes", std::string (129, 'M'), false },
        { "empty", "", false },
        { "a letter past ASCII",
          "M\xc3\x84"
          "CHINE",
          false },
        { "a no-break space",
          "M\xc2\xa0"
          "1",
          false },
        { "an ideographic space",
          "M\xe3\x80\x80"
          "1",
          false },
        { "a zero-width space",
          "M\xe2\x80\x8b"
          "1",
          false },
        { "a blank", "M 1", false },
        { "a tab", "M\t1", false },
        { "a comma", "M1,M2", false },
        { "a semicolon", "M1;M2", false },
        { "a control character",
          "M\x01"
          "1",
          false },
    };

    for (auto& c : cases)
    {
        auto reply = post (server->port, form ("ann@example.com", password, c.machine));
        EXPECT_EQ (reply.rfind (c.takes ? unlocked : "400 ", 0), 0u) << c.name << ": " << reply;
        EXPECT_EQ (sessionForm (session, "/account/offline", "licence=" + id + "&machine=" + encoded (c.machine)),
                   c.takes ? 200 : 400)
            << c.name;
    }
}

// At least 8 characters, counted as code points of UTF-8, and at most 1024 bytes, wherever a password
// is set: the commands, the API, and the link of a mail.
TEST_P (Rules, APasswordIsOneThing)
{
    struct Case
    {
        std::string name, password;
        bool takes;
    };

    const Case cases[] = {
        { "one character", "x", false },
        { "seven", "seven77", false },
        { "eight", "eight888", true },
        { "four characters in eight bytes", "\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4", false },
        { "eight characters in sixteen bytes", "\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4",
          true },
        { "seven characters and a zero-width space", "seven77\xe2\x80\x8b", true },
        { "1024 bytes", std::string (1024, 'p'), true },
        { "1025 bytes", std::string (1025, 'p'), false },
        { "not UTF-8", "\xff\xfe\xfd\xfc\xfb\xfa\xf9\xf8", false },
        { "a NUL", std::string ("pass\0word", 9), false },
    };

    auto number = 0;

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto email = [&] (const std::string& door) { return door + "-" + std::to_string (number) + "@example.com"; };
        ++number;

        // The commands: licence add, and licence password for a licence made without one.
        EXPECT_EQ (addLicence (email ("add"), c.password + "\n").status, c.takes ? 0 : 1);
        ASSERT_EQ (addLicence (email ("set"), "", { "--no-password" }).status, 0);
        EXPECT_EQ (
            command ({ "licence", "password", "--product", product, "--email", email ("set") }, c.password + "\n")
                .status,
            c.takes ? 0 : 1);

        // The API: a licence made with one, and one given later.
        EXPECT_EQ (api ("POST", "/api/v1/licences",
                        R"({"product": ")" + std::string (product) + R"(", "machines": 1, "email": ")" + email ("api") +
                            R"(", "password": )" + jsonText (c.password) + "}")
                       .first,
                   c.takes ? 201 : 400);
        ASSERT_EQ (addLicence (email ("put"), "", { "--no-password" }).status, 0);
        EXPECT_EQ (api ("PUT", "/api/v1/licences/" + licenceId (email ("put")) + "/password",
                        R"({"password": )" + jsonText (c.password) + "}")
                       .first,
                   c.takes ? 204 : 400);

        // The link of a mail, kept as the SHA-256 of its token, as the server keeps it.
        ASSERT_EQ (addLicence (email ("link"), "", { "--no-password" }).status, 0);
        auto link = "ru_" + std::string (40, 'a') + std::to_string (100 + number);
        auto hash = runProgram ("/usr/bin/sha256sum", {}, 30, inputOf (link)).out.substr (0, 64);
        ASSERT_EQ (sql (database, "INSERT INTO links (hash, licence, purpose, expires) SELECT '" + hash +
                                      "', id, 'password', 4102444800 FROM licences WHERE email_key = '" +
                                      email ("link") + "'")
                       .status,
                   0);
        httplib::Client client ("127.0.0.1", server->port);
        auto page = client.Get (("/account/password?token=" + link).c_str());
        ASSERT_TRUE (page && page->status == 200);
        auto set = client.Post ("/account/password", { { "Cookie", cookieSet (page, "rsahex_csrf") } },
                                "csrf=" + fieldIn (page->body, "csrf") + "&token=" + link +
                                    "&password=" + encoded (c.password) + "&confirm=" + encoded (c.password),
                                "application/x-www-form-urlencoded");
        ASSERT_TRUE (set);
        EXPECT_EQ (set->status, c.takes ? 200 : 400);
    }
}

// One mailbox, as RFC 5321 writes it, wherever an address enters; a page that is given another
// answers as for an address without licences, and queues no mail to one stored before the rule.
TEST_P (Rules, AnAddressIsOneMailbox)
{
    struct Case
    {
        std::string name, email;
        bool takes;
    };

    const std::string longest = std::string (64, 'l') + "@" + std::string (63, 'd') + "." + std::string (63, 'e') +
                                "." + std::string (57, 'f') + ".com"; // 254 bytes
    const Case cases[] = {
        { "a mailbox", "ann@example.com", true }, { "254 bytes", longest, true },
        { "255 bytes", "m" + longest, false },    { "words", "not an address", false },
        { "two @", "two@@example.com", false },   { "no domain", "nobody@", false },
    };

    auto number = 0;

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto n = std::to_string (++number);
        const std::string products[] = { "com.example.command" + n, "com.example.api" + n, "com.example.import" + n };

        for (auto& other : products)
            ASSERT_EQ (
                command ({ "product", "add", "--product", other, "--private-key", privateKeyIn (database.folder.path) })
                    .status,
                0);

        EXPECT_EQ (command ({ "licence", "add", "--product", products[0], "--email", c.email, "--machines", "1",
                              "--no-password" })
                       .status,
                   c.takes ? 0 : 1);
        EXPECT_EQ (api ("POST", "/api/v1/licences",
                        R"({"product": ")" + products[1] + R"(", "machines": 1, "email": )" + jsonText (c.email) + "}")
                       .first,
                   c.takes ? 201 : 400);
        auto csv = database.folder.path + "/import-" + n + ".csv";
        std::ofstream (csv) << "product,email,user,machines,expires\n" << products[2] << ",\"" << c.email << "\",,1,\n";
        EXPECT_EQ (command ({ "licence", "import", csv }).status, c.takes ? 0 : 1);
        auto shop = purchase (server->port, "o-" + n, c.email);
        EXPECT_EQ (shop == R"({"outcome":"licence-made"})", c.takes) << shop;

        // A licence stored under the address before addresses were checked: the form to ask for a new
        // password says what it says to anyone, and mails only a mailbox.
        if (! c.takes)
            ASSERT_EQ (sql (database, "INSERT INTO licences (product, email, email_key, user_name, machines,"
                                      " password_hash, created) VALUES ('" +
                                          std::string (product) + "', '" + c.email + "', '" + c.email +
                                          "', '', 1, 'x', 0)")
                           .status,
                       0);

        httplib::Client client ("127.0.0.1", server->port);
        auto page = client.Get ("/account/forgot");
        auto asked = client.Post ("/account/forgot", { { "Cookie", cookieSet (page, "rsahex_csrf") } },
                                  "csrf=" + fieldIn (page->body, "csrf") + "&email=" + encoded (c.email),
                                  "application/x-www-form-urlencoded");
        ASSERT_TRUE (asked);
        EXPECT_EQ (asked->status, 200);
    }

    // The requests are looked up one after another once answered: once the last one's mail is queued,
    // every other one's is.
    ASSERT_EQ (command ({ "licence", "add", "--product", product, "--email", "last@example.com", "--machines", "1" },
                        password + std::string ("\n"))
                   .status,
               0);
    httplib::Client client ("127.0.0.1", server->port);
    auto page = client.Get ("/account/forgot");
    ASSERT_TRUE (client.Post ("/account/forgot", { { "Cookie", cookieSet (page, "rsahex_csrf") } },
                              "csrf=" + fieldIn (page->body, "csrf") + "&email=last%40example.com",
                              "application/x-www-form-urlencoded"));
    ASSERT_TRUE (awaitText ([&]
                            { return sql (database, "SELECT to_address FROM mail WHERE kind = 'reset-password'").out; },
                            "last@example.com"));
    auto queued = sql (database, "SELECT to_address FROM mail WHERE kind = 'reset-password' ORDER BY id").out;
    EXPECT_NE (queued.find ("ann@example.com\n"), std::string::npos) << queued;

    for (auto& c : cases)
        EXPECT_EQ (queued.find (c.email + "\n") != std::string::npos, c.takes) << c.name << ": " << queued;
}

INSTANTIATE_TEST_SUITE_P (Databases, Rules, testing::Values ("sqlite", "postgresql"));
} // namespace
