// The vendor's people on both databases: vendor user add, list, remove and reset through their exact
// argv, the set-password mail through a relay on loopback, and the sign-in at /vendor, through HTTP
// for its limits, its audit rows and the forms' tokens, and in Debian's chromium for the whole flow,
// its TOTP codes made by Debian's oathtool from the secret the page shows.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "page_visitor.h"
#include "smtp_server.h"
#include "unlock_server_process.h"

#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <pwd.h>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
const std::string ownerPassword = "the owner's long password";

class VendorSignIn : public testing::TestWithParam<std::string>
{
protected:
    // Inserts --db after three words, so it fits only the vendor user commands. Two-word commands
    // such as event list, and vendor set, go straight to unlockd with --db written out.
    Outcome run (std::vector<std::string> args, const std::string& input = {})
    {
        args.insert (args.begin() + 3, { "--db", database.db });
        return unlockd (args, input.empty() ? StandardInput() : inputOf (input));
    }

    // A licence needs a product, so the tests that add licences rely on this one.
    void SetUp() override
    {
        auto added = addProduct (database);
        ASSERT_EQ (added.status, 0) << added.err;
    }

    // The password's step: the reply to the sign-in form.
    static httplib::Result signIn (Visitor& visitor, const std::string& email, const std::string& password)
    {
        // The form is fetched first because its csrf field has to come back with the post,
        // together with the cookie that the visitor keeps. When there is no reply, the failed
        // result is handed on as it is.
        auto form = visitor.get ("/vendor/sign-in");

        if (! form)
            return form;

        // The address and the password are encoded, since a bare &, + or % in them would change
        // how the form is split and read.
        return visitor.post ("/vendor/sign-in", "csrf=" + fieldIn (form->body, "csrf") + "&email=" + encoded (email) +
                                                    "&password=" + encoded (password));
    }

    TestDatabase database { GetParam() };
};

// Works in three stages: the commands' refusals and lists, then the removal of a user whose
// session is open at a running server, then the audit rows that the commands left.
TEST_P (VendorSignIn, UsersAreAddedListedAndRemovedByTheirCommands)
{
    // The audit trail names a command's actor by the login name of the effective user, as in
    // command:NAME.
    auto user = std::string (getpwuid (geteuid())->pw_name);
    struct Refusal
    {
        std::vector<std::string> args;
        std::string input, message;
    };

    // Each case must exit with 1, explain itself on standard error and print nothing on standard
    // output. The password is read from standard input, and --password is refused as an option,
    // which keeps passwords out of the process list.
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
        // The unknown command is sent bare, without --db, so that its refusal rests on the
        // command's words alone.
        auto outcome = refused.args[2] == "rename" ? unlockd (refused.args) : run (refused.args, refused.input);
        EXPECT_EQ (outcome.status, 1) << refused.message;
        EXPECT_NE (outcome.err.find (refused.message), std::string::npos) << outcome.err;
        EXPECT_EQ (outcome.out, "");
    }

    // Only the heading is left, which shows that none of the refused adds stored a user.
    ASSERT_EQ (run ({ "vendor", "user", "list" }).out, "email\trole\tsecond-factor\tmade\n");
    ASSERT_EQ (
        run ({ "vendor", "user", "add", "--email", "Owner@Example.com", "--role", "owner" }, ownerPassword + "\n")
            .status,
        0);
    // The options come in the other order here, --role before --email, and must be read the same.
    ASSERT_EQ (
        run ({ "vendor", "user", "add", "--role", "support", "--email", "help@example.com" }, "helper's password\n")
            .status,
        0);
    auto again =
        run ({ "vendor", "user", "add", "--email", "owner@example.com", "--role", "support" }, "whatever it is\n");
    EXPECT_EQ (again.status, 1);
    EXPECT_EQ (again.err, "rsahex-unlockd: there is already a vendor user owner@example.com\n");

    // help@ is listed before Owner@ although it was added later. Plain byte order would put the
    // capital O first, so the order has to ignore case. Both users wait for a second factor, as
    // neither has signed in.
    auto listed = run ({ "vendor", "user", "list" });
    EXPECT_TRUE (
        std::regex_match (listed.out, std::regex ("email\trole\tsecond-factor\tmade\n"
                                                  "help@example.com\tsupport\twaiting\t20[0-9-]{8}T[0-9:]{8}Z\n"
                                                  "Owner@Example.com\towner\twaiting\t20[0-9-]{8}T[0-9:]{8}Z\n")))
        << listed.out;
    // Python's parser reads the JSON independently of the library the project uses, and shows that
    // the time in made is a string.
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
    // A right password alone leads to the set-up of the second step, as this user has none yet.
    EXPECT_EQ (signedIn->get_header_value ("Location"), "/vendor/set-up");
    EXPECT_EQ (visitor.get ("/vendor/set-up")->status, 200);
    // The address is typed in other capitals than those stored, and the removal must still find
    // the user. The visitor keeps its cookie, so the redirect that follows comes from the
    // session's end at the server.
    EXPECT_EQ (run ({ "vendor", "user", "remove", "--email", "HELP@example.com" }).status, 0);
    auto after = visitor.get ("/vendor/set-up");
    EXPECT_EQ (after->status, 303);
    EXPECT_EQ (after->get_header_value ("Location"), "/vendor/sign-in");
    // A removed user's right password gets 400, the same status as an unknown address or a wrong
    // password.
    EXPECT_EQ (signIn (visitor, "help@example.com", "helper's password")->status, 400);
    EXPECT_EQ (server.stop(), 0);

    EXPECT_EQ (rowsOf (run ({ "vendor", "user", "list" }).out).find ("help@"), std::string::npos);
    auto events = rowsOf (unlockd ({ "event", "list", "--db", database.db }).out);
    // After the action come two empty columns, then the state before and the state after. An add
    // has - before and the user after; a removal has them the other way round and gives the
    // address as it was stored, not as it was typed in the command.
    EXPECT_NE (events.find ("\tcommand:" + user +
                            "\tvendor-user-add\t\t\t-\t{\"role\":\"owner\",\"vendor-user\":\"Owner@Example.com\"}\n"),
               std::string::npos)
        << events;
    EXPECT_NE (
        events.find ("\tcommand:" + user +
                     "\tvendor-user-remove\t\t\t{\"role\":\"support\",\"vendor-user\":\"help@example.com\"}\t-\n"),
        std::string::npos)
        << events;
    // No row may hold even the word password. The helper's password contains it, so a row that
    // quoted that password would be caught too.
    EXPECT_EQ (events.find ("password"), std::string::npos) << events;
}

// Ten wrong passwords, or ten wrong codes, and the right one waits too.
TEST_P (VendorSignIn, PasswordsAndCodesCountAgainstTheGuessingLimits)
{
    // Two users, because the first is held back by wrong passwords and the second has to get past
    // the password to reach the limit on codes.
    for (auto email : { "owner@example.com", "second@example.com" })
        ASSERT_EQ (run ({ "vendor", "user", "add", "--email", email, "--role", "owner" }, ownerPassword + "\n").status,
                   0);

    UnlockServer server ({ "--db", database.db, "--listen", "127.0.0.1:0" });
    ASSERT_NE (server.port, 0) << server.log();

    Visitor guesser (server.port);

    // Guesses 0 to 9 are each refused as wrong with 400. The eleventh try holds the right password
    // and still gets 429, so the limit is checked whatever the password is.
    for (auto i = 0; i < 10; ++i)
        EXPECT_EQ (signIn (guesser, "owner@example.com", "guess number " + std::to_string (i))->status, 400);

    EXPECT_EQ (signIn (guesser, "owner@example.com", ownerPassword)->status, 429);

    // This visitor comes from the same loopback address as the guesser and still signs in, so ten
    // failures hold back the user who was guessed at and not everyone at that address.
    Visitor second (server.port);
    ASSERT_EQ (signIn (second, "second@example.com", ownerPassword)->status, 303);
    auto setUp = second.get ("/vendor/set-up");
    auto secret = between (setUp->body, "<code id=\"secret\">", "</code>");
    // The secret is in base32, where a character carries 5 bits: 32 characters make 160 bits.
    ASSERT_EQ (secret.size(), 32u) << setUp->body;
    // The code of five minutes ago, ten steps of 30 seconds back, is well formed but too old to be
    // taken. It tests the code check itself and not the check of the field's shape.
    auto wrong = totp (secret, -300);

    // The page is not fetched again between tries, so its form token must stay good after a
    // refused code. Sending the same wrong code again counts as another try.
    for (auto i = 0; i < 10; ++i)
        EXPECT_EQ (second.post ("/vendor/set-up", "csrf=" + fieldIn (setUp->body, "csrf") + "&code=" + wrong)->status,
                   400);

    EXPECT_EQ (
        second.post ("/vendor/set-up", "csrf=" + fieldIn (setUp->body, "csrf") + "&code=" + totp (secret))->status,
        429);
    EXPECT_EQ (server.stop(), 0);
    // The log is searched after the server has stopped, when it can gain no more lines.
    EXPECT_EQ (server.log().find (secret), std::string::npos);
}

TEST_P (VendorSignIn, SignsInWithATotpCodeInChromium)
{
    ASSERT_EQ (
        run ({ "vendor", "user", "add", "--email", "owner@example.com", "--role", "owner" }, ownerPassword + "\n")
            .status,
        0);
    // Gives the browser a customer to find on the dashboard; the address and password are passed
    // to the script below.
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
    // rfind from position 0 tests only the start of the text, so the row's time of making is left
    // out. The second factor has moved from waiting to set-up.
    EXPECT_EQ (listed.rfind ("owner@example.com\towner\tset-up\t", 0), 0u) << listed;
}

// The path of a mailed link on the server, from the mail's text: its start given.
std::string linkPathIn (const std::string& mail, const std::string& start)
{
    // Returns the path without the host, because the mailed host is the public one and the test
    // asks the server on loopback. With the start /vendor/set-password?token= and a mailed link
    // ending in abc, the result is /vendor/set-password?token=abc. A mail without such a link
    // gives an empty string.
    auto at = mail.find ("https://licences.example.com" + start);

    if (at == std::string::npos)
        return {};

    at += std::string ("https://licences.example.com").size();
    // The link runs to the end of its line. If the mail ends without a line break, substr stops at
    // the end of the text.
    return mail.substr (at, mail.find_first_of ("\r\n", at) - at);
}

// The message of the mail to the address, among those given: maildir keeps no order.
std::string mailTo (const std::vector<std::string>& mail, const std::string& to)
{
    for (auto& message : mail)
        if (message.find ("\nTo: " + to + "\n") != std::string::npos)
            return message;

    return {};
}

// A set-password form posted with its page's form token and cookie: the status.
int setPasswordBy (const std::string& page, const std::string& action, int port, const std::string& token,
                   const std::string& password, const std::string& again)
{
    // A new visitor each time, so no cookie from an earlier try helps. The page that gives the
    // form token may be another than the link's own, since a link that is used up or expired
    // answers 410 and shows no form.
    Visitor visitor (port);
    auto form = visitor.get (page);

    if (! form)
        return -1;

    auto reply = visitor.post (action, "token=" + token + "&csrf=" + fieldIn (form->body, "csrf") +
                                           "&password=" + encoded (password) + "&confirm=" + encoded (again));
    // -1 stands for no reply at all, and is no HTTP status, so it can't pass for an expected one.
    return reply ? reply->status : -1;
}

// A vendor user made with --mail: the mail arrives as text and HTML naming the vendor, its link sets
// the first password once and while it is good, and neither a customer's link nor the vendor's
// crosses to the other's page. Before it, the user cannot sign in.
TEST_P (VendorSignIn, AMailedLinkSetsTheFirstPasswordOnceAndOnlyAtTheVendorsPage)
{
    // The relay keeps its files in the database's folder, and its certificate is handed to the
    // server below with --smtp-ca.
    SmtpServer smtp { database.folder.path };
    ASSERT_TRUE (smtp.start());
    // The apostrophe in the name is there for the HTML part, which must write it as &#39; while
    // the text part and the subject keep it as it is.
    ASSERT_EQ (unlockd ({ "vendor", "set", "--db", database.db, "--name", "Ann's Synths", "--support-email",
                          "help@example.com" })
                   .status,
               0);

    // --mail takes the place of a password on standard input. The command prints nothing, so the
    // link is found only in the mail.
    for (auto email : { "New@example.com", "late@example.com" })
    {
        auto added = run ({ "vendor", "user", "add", "--email", email, "--role", "support", "--mail" });
        ASSERT_EQ (added.status, 0) << added.err;
        EXPECT_EQ (added.out, "");
    }

    auto queued = rowsOf (unlockd ({ "mail", "list", "--db", database.db, "--email", "new@example.com" }).out);
    EXPECT_TRUE (std::regex_match (queued, std::regex ("[0-9]+\t20[0-9-]{8}T[0-9:]{8}Z\tvendor-set-password\t"
                                                       "New@example.com\t0\tqueued\t0\t-\n")))
        << queued;
    // The customer's notice brings a link of the other kind, needed below to try each link at the
    // other's page.
    ASSERT_EQ (unlockd ({ "licence", "add", "--db", database.db, "--product", product, "--email", "cat@example.com",
                          "--machines", "1", "--notify" })
                   .status,
               0);

    UnlockServer server ({ "--db", database.db, "--listen", "127.0.0.1:0", "--smtp", smtp.url(), "--mail-from",
                           "shop@example.com", "--public-url", "https://licences.example.com", "--smtp-ca",
                           smtp.cert() });
    ASSERT_NE (server.port, 0) << server.log();
    // The user exists but has no password yet, so any password is refused like a wrong one.
    Visitor before (server.port);
    EXPECT_EQ (signIn (before, "new@example.com", "any password at all")->status, 400);

    // Three mails: one for each of the two vendor users and one for the customer.
    auto mail = smtp.awaitMessages (3);
    ASSERT_EQ (mail.size(), 3u) << server.log();
    auto welcome = mailTo (mail, "New@example.com");
    auto split = welcome.find ("\n--- text/html\n");
    ASSERT_NE (split, std::string::npos) << welcome;
    // The mark that begins the HTML part goes with the HTML, so a search in text can't find
    // something that only the HTML says.
    auto text = welcome.substr (0, split), html = welcome.substr (split);
    EXPECT_NE (text.find ("\nSubject: Your sign-in to the licensing dashboard of Ann's Synths\n"), std::string::npos)
        << welcome;
    EXPECT_NE (text.find ("You are a user of the licensing dashboard of Ann's Synths: the web pages where"),
               std::string::npos);
    EXPECT_NE (html.find ("licensing dashboard of Ann&#39;s Synths:"), std::string::npos) << html;
    // The link is taken from the text part and must then stand in the HTML part's href, so both
    // parts carry the same token.
    auto link = linkPathIn (text, "/vendor/set-password?token=");
    ASSERT_FALSE (link.empty()) << welcome;
    EXPECT_NE (html.find ("href=\"https://licences.example.com" + link + "\""), std::string::npos) << html;
    // Skips the 6 characters of token= and keeps the value alone, for posting and for the search
    // of the log.
    auto token = link.substr (link.find ("token=") + 6);
    auto customerLink = linkPathIn (mailTo (mail, "cat@example.com"), "/account/password?token=");
    ASSERT_FALSE (customerLink.empty());
    auto customerToken = customerLink.substr (customerLink.find ("token=") + 6);
    auto lateLink = linkPathIn (mailTo (mail, "late@example.com"), "/vendor/set-password?token=");
    ASSERT_FALSE (lateLink.empty());

    // Each link is refused at the other's page, and is not used up there.
    Visitor visitor (server.port);
    // Opening and posting are both tried. The post has a good form token from the sign-in page, so
    // its 410 can only be the answer to the link's token.
    EXPECT_EQ (visitor.get ("/vendor/set-password?token=" + customerToken)->status, 410);
    EXPECT_EQ (setPasswordBy ("/vendor/sign-in", "/vendor/set-password", server.port, customerToken, ownerPassword,
                              ownerPassword),
               410);
    EXPECT_EQ (visitor.get ("/account/password?token=" + token)->status, 410);
    EXPECT_EQ (
        setPasswordBy ("/account/sign-in", "/account/password", server.port, token, ownerPassword, ownerPassword), 410);
    // The customer's link still opens after being refused at the vendor's page.
    EXPECT_EQ (visitor.get (customerLink)->status, 200);

    // Opening the page must not use up the link: the posts that follow still depend on the same
    // token.
    EXPECT_EQ (visitor.get (link)->status, 200);
    struct Case
    {
        std::string password, again;
        int status;
    };

    // The order matters. A password that is too short and a confirmation that differs are refused
    // with 400 and leave the link usable, the third post sets the password with 200, and the
    // fourth finds the link used up and gets 410.
    for (auto& c : std::vector<Case> { { "short", "short", 400 },
                                       { ownerPassword, ownerPassword + " and more", 400 },
                                       { ownerPassword, ownerPassword, 200 },
                                       { ownerPassword, ownerPassword, 410 } })
        EXPECT_EQ (setPasswordBy ("/vendor/sign-in", "/vendor/set-password", server.port, token, c.password, c.again),
                   c.status)
            << c.password << " / " << c.again;

    EXPECT_EQ (visitor.get (link)->status, 410);
    // The visitor refused before the link was used now gets in with the new password, and is sent
    // on to set up the second step.
    auto signedIn = signIn (before, "new@example.com", ownerPassword);
    EXPECT_EQ (signedIn->status, 303);
    EXPECT_EQ (signedIn->get_header_value ("Location"), "/vendor/set-up");
    EXPECT_EQ (visitor.get (customerLink)->status, 200);

    // An expired link sets nothing; the mail sent again brings one that works, in chromium to the
    // dashboard; after vendor user reset, the next sign-in sets up a new second step.
    ASSERT_EQ (sql (database, "UPDATE links SET expires = 0 WHERE purpose = 'vendor-password:late@example.com'").status,
               0);
    auto lateToken = lateLink.substr (lateLink.find ("token=") + 6);
    EXPECT_EQ (visitor.get (lateLink)->status, 410);
    // The expired link is tried by post as well as by GET, since the form could be sent without
    // opening the page first.
    EXPECT_EQ (
        setPasswordBy ("/vendor/sign-in", "/vendor/set-password", server.port, lateToken, ownerPassword, ownerPassword),
        410);
    // The mail's id is the row's first column, cut out up to the first tab for mail resend.
    auto lateMail = rowsOf (unlockd ({ "mail", "list", "--db", database.db, "--email", "late@example.com" }).out);
    auto resent =
        unlockd ({ "mail", "resend", "--db", database.db, "--id", lateMail.substr (0, lateMail.find ('\t')) });
    ASSERT_EQ (resent.status, 0) << resent.err;
    std::string newLink;

    for (auto& message : smtp.awaitMessages (4))
        if (message.find ("\nTo: late@example.com\n") != std::string::npos &&
            linkPathIn (message, "/vendor/set-password?token=") != lateLink)
            newLink = linkPathIn (message, "/vendor/set-password?token=");

    ASSERT_FALSE (newLink.empty()) << server.log();
    auto base = "http://127.0.0.1:" + std::to_string (server.port);
    auto shots = GetParam() == "sqlite" ? std::string (RSAHEX_SCREENSHOTS) : std::string();
    mkdir (RSAHEX_SCREENSHOTS, 0755);
    // The script takes the server's loopback address and the link's path separately. It must
    // succeed before the test goes on, because the secret is read from what it prints.
    auto first = runProgram (RSAHEX_NODE,
                             { std::string (RSAHEX_NPM_DIR) + "/vendor-people.js", base, newLink, "late@example.com",
                               "the late user's password", shots },
                             180);
    ASSERT_EQ (first.status, 0) << first.out << first.err;
    auto secret = between (first.out, "secret: ", "\n");
    // Reset matches the address without regard to case, puts the second factor back to waiting and
    // keeps the role.
    ASSERT_EQ (run ({ "vendor", "user", "reset", "--email", "LATE@example.com" }).status, 0);
    EXPECT_EQ (rowsOf (run ({ "vendor", "user", "list" }).out).find ("late@example.com\tsupport\twaiting\t"), 0u);
    // The second run gets - where the link stood, since the password is already set, no folder for
    // screenshots, and the secret from before the reset.
    auto next = runProgram (RSAHEX_NODE,
                            { std::string (RSAHEX_NPM_DIR) + "/vendor-people.js", base, "-", "late@example.com",
                              "the late user's password", "", secret },
                            180);
    EXPECT_EQ (next.status, 0) << next.out << next.err;
    EXPECT_EQ (server.stop(), 0);

    // The user is the actor of its own row, and by tells that the password came through a link.
    auto events = rowsOf (unlockd ({ "event", "list", "--db", database.db }).out);
    EXPECT_NE (events.find ("\tvendor:New@example.com\tvendor-password-set\t\t\t-\t"
                            "{\"by\":\"link\",\"vendor-user\":\"New@example.com\"}\n"),
               std::string::npos)
        << events;

    // The token has been in the query of several GETs, so a log that wrote whole request targets
    // would fail here.
    for (auto secretText : { ownerPassword, std::string ("the late user's password"), token, secret })
        EXPECT_EQ (server.log().find (secretText), std::string::npos) << secretText;
}

// The sign-in's rows in the audit trail, read back with event list, as vendor:ADDRESS: refusals only
// of a vendor user's address, and nothing that signs in (password, secret, code) in them or the log.
TEST_P (VendorSignIn, TheSignInIsInTheAuditTrailAndNoSecretInTheLog)
{
    auto user = std::string (getpwuid (geteuid())->pw_name);
    ASSERT_EQ (
        run ({ "vendor", "user", "add", "--email", "owner@example.com", "--role", "owner" }, ownerPassword + "\n")
            .status,
        0);
    UnlockServer server ({ "--db", database.db, "--listen", "127.0.0.1:0" });
    ASSERT_NE (server.port, 0) << server.log();

    // Two visitors keep the unknown address apart from the real user: the stranger's try must
    // leave no row, while the vendor's steps below each add to the expected text.
    Visitor stranger (server.port), vendor (server.port);
    EXPECT_EQ (signIn (stranger, "nobody@example.com", ownerPassword)->status, 400);
    EXPECT_EQ (signIn (vendor, "owner@example.com", "not the password")->status, 400);
    ASSERT_EQ (signIn (vendor, "owner@example.com", ownerPassword)->status, 303);
    auto form = vendor.get ("/vendor/set-up");
    // A code from five minutes back, refused at set-up, which gives the row whose step is set-up.
    auto early = totp (between (form->body, "<code id=\"secret\">", "</code>"), -300);
    EXPECT_EQ (vendor.post ("/vendor/set-up", "csrf=" + fieldIn (form->body, "csrf") + "&code=" + early)->status, 400);
    // Completes the set-up with the secret shown on the page, and hands back that secret, the ten
    // recovery codes and the session's form token.
    auto in = setUpSecondStep (vendor);
    ASSERT_EQ (in.codes.size(), 10u);
    // Collects the codes sent by this test, refused ones too, for the search at the end.
    std::vector<std::string> used { early };

    // Fetches the dashboard again for the current session's form token, because each new sign-in
    // starts another session.
    auto signOut = [&]
    {
        EXPECT_EQ (vendor.post ("/vendor/sign-out", "csrf=" + fieldIn (vendor.get ("/vendor")->body, "csrf"))->status,
                   303);
    };
    // The second step posts to the same path as the password, with code in place of the address
    // and password. The code is noted before it is sent, so a refused one is searched for as well.
    auto code = [&] (const std::string& given)
    {
        auto page = vendor.get ("/vendor/sign-in");
        used.push_back (given);
        return vendor.post ("/vendor/sign-in", "csrf=" + fieldIn (page->body, "csrf") + "&code=" + encoded (given))
            ->status;
    };

    signOut();
    ASSERT_EQ (signIn (vendor, "owner@example.com", ownerPassword)->status, 303);
    // A code ten steps old is refused, and one a single 30-second step ahead is taken, so a phone
    // whose clock runs slightly fast still works.
    EXPECT_EQ (code (totp (in.secret, -300)), 400);
    EXPECT_EQ (code (totp (in.secret, 30)), 303);
    signOut();
    ASSERT_EQ (signIn (vendor, "owner@example.com", ownerPassword)->status, 303);
    // A recovery code goes into the same field as a TOTP code; the audit row tells them apart by
    // its with value.
    EXPECT_EQ (code (in.codes[0]), 303);

    // Reset ends the session, and the next sign-in sets up a new secret.
    ASSERT_EQ (run ({ "vendor", "user", "reset", "--email", "Owner@example.com" }).status, 0);
    // The visitor still sends its cookie, so the redirect shows that the session ended at the
    // server.
    auto ended = vendor.get ("/vendor");
    EXPECT_EQ (ended->status, 303);
    EXPECT_EQ (ended->get_header_value ("Location"), "/vendor/sign-in");
    // Reset leaves the password as it was: it still signs in, but now leads to set-up as on the
    // first day.
    auto again = signIn (vendor, "owner@example.com", ownerPassword);
    EXPECT_EQ (again->get_header_value ("Location"), "/vendor/set-up");
    auto renewed = between (vendor.get ("/vendor/set-up")->body, "<code id=\"secret\">", "</code>");
    EXPECT_EQ (renewed.size(), 32u);
    EXPECT_NE (renewed, in.secret);
    // A code of the old secret must not confirm the new one. This refusal makes the last of the
    // expected rows.
    auto oldCode = totp (in.secret, 60);
    used.push_back (oldCode);
    EXPECT_EQ (vendor
                   .post ("/vendor/set-up",
                          "csrf=" + fieldIn (vendor.get ("/vendor/set-up")->body, "csrf") + "&code=" + oldCode)
                   ->status,
               400);
    EXPECT_EQ (server.stop(), 0);

    std::string rows;
    auto listed = rowsOf (unlockd ({ "event", "list", "--db", database.db }).out);

    std::istringstream lines (listed);

    for (std::string line; std::getline (lines, line);)
        if (line.find ("\tvendor-") != std::string::npos)
            rows += line.substr (line.find ('\t') + 1) + "\n";

    auto vendorAs = std::string ("vendor:owner@example.com\t");
    // Two empty columns, a - for no state before, and the opening of the state after. Reset is the
    // one row with a state on both sides, so it is written out in full.
    auto of = std::string ("\t\t\t-\t{");
    auto who = std::string ("\"vendor-user\":\"owner@example.com\"");
    // Follows the calls above in order. A right password alone makes no row: vendor-sign-in comes
    // only once the second step is passed, and a completed set-up has its own vendor-set-up row
    // instead. Inside the braces the keys are in alphabetical order. The reset tells that it ended
    // 1 session, the one opened with the recovery code.
    EXPECT_EQ (rows, "command:" + user + "\tvendor-user-add" + of + "\"role\":\"owner\"," + who + "}\n" + vendorAs +
                         "vendor-sign-in-refused" + of + "\"step\":\"password\"," + who + "}\n" + vendorAs +
                         "vendor-sign-in-refused" + of + "\"step\":\"set-up\"," + who + "}\n" + vendorAs +
                         "vendor-set-up" + of + who + ",\"with\":\"totp\"}\n" + vendorAs + "vendor-sign-out" + of +
                         who + "}\n" + vendorAs + "vendor-sign-in-refused" + of + "\"step\":\"code\"," + who + "}\n" +
                         vendorAs + "vendor-sign-in" + of + who + ",\"with\":\"totp\"}\n" + vendorAs +
                         "vendor-sign-out" + of + who + "}\n" + vendorAs + "vendor-sign-in" + of + who +
                         ",\"with\":\"recovery-code\"}\n" + "command:" + user +
                         "\tvendor-user-reset\t\t\t{\"second-factor\":\"set-up\"," + who +
                         "}\t{\"second-factor\":\"waiting\",\"sessions-ended\":1," + who + "}\n" + vendorAs +
                         "vendor-sign-in-refused" + of + "\"step\":\"set-up\"," + who + "}\n");

    auto log = server.log();
    // Adds what was never sent through the code helper: the password, both secrets and the
    // complete set of recovery codes, used or not.
    used.insert (used.end(), { ownerPassword, in.secret, renewed, totp (in.secret, 30) });
    used.insert (used.end(), in.codes.begin(), in.codes.end());

    for (auto& secret : used)
    {
        EXPECT_EQ (log.find (secret), std::string::npos) << secret;
        EXPECT_EQ (listed.find (secret), std::string::npos) << secret;
    }

    // A refusal for an address that is no vendor user's is left out of the trail, so strangers
    // can't fill it with text of their choosing.
    EXPECT_EQ (listed.find ("nobody"), std::string::npos);
}

// Two owners, each signed in at a server of its own on one database, remove each other at the same
// moment, round after round with a new owner beside the one left: each round leaves exactly one
// owner, since the second removal sees the first and is refused.
TEST_P (VendorSignIn, TwoOwnersRemovingEachOtherAtOnceLeaveOne)
{
    std::vector<std::unique_ptr<UnlockServer>> servers;

    // Two processes share only the database, so a lock inside one server could not keep the two
    // removals apart; the database has to.
    for (auto i = 0; i < 2; ++i)
    {
        servers.push_back (std::make_unique<UnlockServer> (
            std::vector<std::string> { "--db", database.db, "--listen", "127.0.0.1:0" }));
        ASSERT_NE (servers.back()->port, 0) << servers.back()->log();
    }

    // The visitor is held by pointer, so an Owner can move when the vector grows while its
    // session's cookies stay in place.
    struct Owner
    {
        std::string email;
        std::unique_ptr<Visitor> visitor;
        std::string csrf;
        int port = 0;
    };

    // Takes a new owner through the command, the password and the second step, and keeps the
    // signed-in session's form token, so that a removal later needs just one post.
    auto signedInOwner = [&] (const std::string& email, int port)
    {
        Owner owner { email, std::make_unique<Visitor> (port), {}, port };
        EXPECT_EQ (run ({ "vendor", "user", "add", "--email", email, "--role", "owner" }, ownerPassword + "\n").status,
                   0);
        EXPECT_EQ (signIn (*owner.visitor, email, ownerPassword)->status, 303);
        owner.csrf = setUpSecondStep (*owner.visitor).csrf;
        return owner;
    };

    std::vector<Owner> owners;
    owners.push_back (signedInOwner ("owner0@example.com", servers[0]->port));

    // The list's pattern below allows one digit in the address, so the rounds must stay under ten:
    // here the owners are owner0 to owner6.
    for (auto round = 1; round <= 6; ++round)
    {
        // The survivor of the last round is at the back of the vector. The new owner signs in at
        // the other server, so the two removals always reach different processes.
        auto other = owners.back().port == servers[0]->port ? servers[1]->port : servers[0]->port;
        owners.push_back (signedInOwner ("owner" + std::to_string (round) + "@example.com", other));
        // These references are taken after push_back, which may move the elements and would leave
        // earlier ones dangling.
        auto& a = owners[owners.size() - 2];
        auto& b = owners.back();
        // Call 0 lets a remove b, and call 1 lets b remove a. Each uses its own visitor, so the
        // threads share no cookies.
        auto removals = allAtOnce (2,
                                   [&] (size_t i)
                                   {
                                       auto& by = i == 0 ? a : b;
                                       auto& of = i == 0 ? b : a;
                                       auto reply = by.visitor->post (
                                           "/vendor/users/remove", "csrf=" + by.csrf + "&email=" + encoded (of.email));
                                       // A missing reply becomes a text that sorts after the
                                       // digits, so it lands in the second place and fails the
                                       // check there.
                                       return reply ? std::to_string (reply->status) : std::string ("no reply");
                                   });
        // The other is refused: its remover is gone (400), or so is its session already (403).
        std::sort (removals.begin(), removals.end());
        // Sorting puts 303 before 400 or 403, so it doesn't matter which of the two owners won.
        EXPECT_EQ (removals[0], "303") << round;
        EXPECT_TRUE (removals[1] == "400" || removals[1] == "403") << round << " " << removals[1];

        auto listed = rowsOf (run ({ "vendor", "user", "list" }).out);
        // The pattern must match the entire list, so two rows left, or none, fail just as a wrong
        // role does.
        EXPECT_TRUE (std::regex_match (listed, std::regex ("owner\\d@example\\.com\towner\t[^\n]*\n")))
            << round << listed;

        // The one left stands beside the next round's new owner.
        if (listed.find (a.email) == 0)
            std::swap (a, b);
    }

    for (auto& server : servers)
        EXPECT_EQ (server->stop(), 0) << server->log();
}

// The dashboard's POST paths, each with fields its form may send beside csrf: one line a path.
const std::vector<std::pair<std::string, std::string>> dashboardPosts {
    { "/vendor/sign-out", "" },
    { "/vendor/licence/update", "licence=1&machines=9&expires=2099-01-01" },
    { "/vendor/machine/free", "licence=1&machine=m-1" },
    { "/vendor/licence/revoke", "licence=1&reason=a+test" },
    { "/vendor/licence/restore", "licence=1&reason=a+test" },
    { "/vendor/mail/resend", "mail=1" },
    { "/vendor/sessions/end", "email=cat%40example.com" },
    { "/vendor/licence/delete", "licence=1&confirm=cat%40example.com" },
    { "/vendor/offers/add",
      "name=synth-9&product=com.example.synth&machines=9&days=&stripe-payment-link=&lemonsqueezy-variant=" },
    { "/vendor/offers/update", "name=synth-9&machines=9&days=&stripe-payment-link=&lemonsqueezy-variant=" },
    { "/vendor/offers/retire", "name=synth-9" },
    { "/vendor/shops/secret", "store=generic&secret=0123456789abcdef0123456789abcdef" },
    { "/vendor/tokens/add", "name=made&access=read-write" },
    { "/vendor/tokens/revoke", "name=made" },
    { "/vendor/products/update", "product=com.example.synth&name=&trial-days=30&key-file-days=0" },
    { "/vendor/users/add",
      "email=third%40example.com&role=owner&password=a+long+password&password-again=a+long+password" },
    { "/vendor/users/remove", "email=help%40example.com" },
};

// The dashboard's pages that a GET opens.
const std::vector<std::string> dashboardPages {
    "/vendor",        "/vendor/search?q=cat", "/vendor/customer?email=cat%40example.com",
    "/vendor/offers", "/vendor/users",        "/vendor/export/licences.csv"
};

// What the vendor's commands show of the store: a refused form changes none of it.
std::string storeSeen (const TestDatabase& database)
{
    // Joins the lists into one text, so a single comparison covers them all. The event list is
    // among them, so even an audit row written by a refused form would show as a change.
    std::string seen;

    for (auto list : { "licence", "machine", "event", "mail", "offer", "token", "store" })
        seen += unlockd ({ list, "list", "--db", database.db }).out;

    // Kept out of the loop because its command has three words and not two.
    return seen + unlockd ({ "vendor", "user", "list", "--db", database.db }).out;
}

// Every POST of the dashboard is refused, and changes nothing, without the session's own form token:
// with none, another vendor session's, the customer's, or the customer's session in place of the
// vendor's; and a customer's session opens no page of the dashboard, nor a vendor's the customer's.
TEST_P (VendorSignIn, EveryPostOfTheDashboardRefusesAFormNotOfItsSession)
{
    // Two owners, so that one session's form token can be tried in the other's session though both
    // have the same role.
    for (auto email : { "owner@example.com", "other@example.com" })
        ASSERT_EQ (run ({ "vendor", "user", "add", "--email", email, "--role", "owner" }, ownerPassword + "\n").status,
                   0);

    ASSERT_EQ (addLicence (database.db, "cat@example.com", 2).status, 0);
    UnlockServer server ({ "--db", database.db, "--listen", "127.0.0.1:0" });
    ASSERT_NE (server.port, 0) << server.log();
    Visitor vendor (server.port), other (server.port), customer (server.port);
    ASSERT_EQ (signIn (vendor, "owner@example.com", ownerPassword)->status, 303);
    auto own = setUpSecondStep (vendor);
    ASSERT_EQ (signIn (other, "other@example.com", ownerPassword)->status, 303);
    auto others = setUpSecondStep (other);
    // The full set of recovery codes shows that the second set-up went through, so the token tried
    // below belongs to a session that is really signed in.
    ASSERT_EQ (others.codes.size(), 10u);
    auto form = customer.get ("/account/sign-in");
    ASSERT_EQ (customer
                   .post ("/account/sign-in",
                          "csrf=" + fieldIn (form->body, "csrf") + "&email=cat%40example.com&password=pw-secret")
                   ->status,
               303);
    // Read from the account page after signing in, so it is the token of the customer's session
    // and not that of the sign-in form.
    auto customerCsrf = fieldIn (customer.get ("/account")->body, "csrf");
    auto vendorToken = vendor.cookies.at ("rsahex_vendor"), customerToken = customer.cookies.at ("rsahex_session");
    // An empty token would be left out of the body below, and its case would silently become
    // another test of no token at all.
    ASSERT_FALSE (own.csrf.empty());
    ASSERT_FALSE (customerCsrf.empty());
    // Taken after the sign-ins, because they write audit rows of their own.
    auto before = storeSeen (database);

    struct Way
    {
        std::string what;
        std::map<std::string, std::string> cookies;
        std::string csrf; // the csrf field, or none when empty
    };

    for (auto& way : std::vector<Way> {
             { "no form token", vendor.cookies, "" },
             { "a form token of no session", vendor.cookies, std::string (46, 'x') },
             { "another vendor session's token", vendor.cookies, others.csrf },
             { "the customer's form token", vendor.cookies, customerCsrf },
             { "the customer's session", customer.cookies, customerCsrf },
             { "the customer's token as the vendor's cookie", { { "rsahex_vendor", customerToken } }, customerCsrf },
             { "no session with the vendor's token", {}, own.csrf } })
        for (auto& [path, fields] : dashboardPosts)
        {
            // A new visitor for each post, so a cookie set by one reply can't reach the next case.
            Visitor sender (server.port);
            sender.cookies = way.cookies;
            // Joins the token to the fields: name=made becomes name=made&csrf=T, empty fields
            // become csrf=T, and an empty token leaves the fields as they are, with no csrf field
            // at all.
            auto body = fields + (way.csrf.empty() ? "" : (fields.empty() ? "csrf=" : "&csrf=") + way.csrf);
            auto reply = sender.post (path, body);
            ASSERT_TRUE (reply) << path;
            // 403 and not 400: the form token is judged before the fields, which are filled in
            // plausibly so that they are no reason to refuse.
            EXPECT_EQ (reply->status, 403) << way.what << " at " << path << ": " << reply->body;
        }

    EXPECT_EQ (storeSeen (database), before);
    // Signing out was among the refused posts, so this also shows that no foreign form ended the
    // owner's session.
    EXPECT_EQ (vendor.get ("/vendor")->status, 200);

    // Each kind of session, or its token under the other's cookie, opens nothing of the other's pages.
    for (auto& cookies : std::vector<std::map<std::string, std::string>> {
             customer.cookies, { { "rsahex_vendor", customerToken } }, { { "rsahex_vendor_csrf", customerCsrf } } })
        for (auto& page : dashboardPages)
        {
            Visitor visitor (server.port);
            visitor.cookies = cookies;
            auto reply = visitor.get (page);
            EXPECT_EQ (reply->status, 303) << page;
            EXPECT_EQ (reply->get_header_value ("Location"), "/vendor/sign-in") << page;
        }

    // The same the other way round: a vendor's cookies, and the vendor's token under the
    // customer's cookie name, are sent on to the customer's sign-in.
    for (auto& cookies :
         std::vector<std::map<std::string, std::string>> { vendor.cookies, { { "rsahex_session", vendorToken } } })
    {
        Visitor visitor (server.port);
        visitor.cookies = cookies;
        auto reply = visitor.get ("/account");
        EXPECT_EQ (reply->status, 303);
        EXPECT_EQ (reply->get_header_value ("Location"), "/account/sign-in");
    }

    // With its own token the same session can sign out, which shows that the posts above were
    // refused for their tokens and not for the session.
    EXPECT_EQ (vendor.post ("/vendor/sign-out", "csrf=" + own.csrf)->status, 303);
    EXPECT_EQ (vendor.get ("/vendor")->status, 303);
    EXPECT_EQ (server.stop(), 0);
}

// An owner's forms and searches holding what no field takes (bytes that are not UTF-8, control
// characters) are refused as typed wrong, on both databases, and change nothing.
TEST_P (VendorSignIn, FieldsThatAreNotTextAreRefusedAndChangeNothing)
{
    ASSERT_EQ (
        run ({ "vendor", "user", "add", "--email", "owner@example.com", "--role", "owner" }, ownerPassword + "\n")
            .status,
        0);
    ASSERT_EQ (addLicence (database.db, "cat@example.com", 2).status, 0);
    // One case below sends this token's name followed by a zero byte, so the token has to exist
    // for a wrong match to show.
    ASSERT_EQ (unlockd ({ "token", "add", "--db", database.db, "--name", "kept" }).status, 0);
    UnlockServer server ({ "--db", database.db, "--listen", "127.0.0.1:0" });
    ASSERT_NE (server.port, 0) << server.log();
    Visitor vendor (server.port);
    ASSERT_EQ (signIn (vendor, "owner@example.com", ownerPassword)->status, 303);
    auto own = setUpSecondStep (vendor);
    ASSERT_FALSE (own.csrf.empty());
    // Taken once the owner is signed in, so the rows of that sign-in are on both sides of the
    // comparison.
    auto before = storeSeen (database);
    const std::string licence = "product=com.example.synth&email=cat%40example.com";

    // %FF is a byte that occurs nowhere in valid UTF-8, %0A is a line break and %00 a zero byte.
    // The name kept%00and+more would be read as kept by code that stops at the zero byte, and
    // would then revoke a token that exists. The csrf field is good in each case, so the refusal
    // is for the field's content.
    for (auto& [path, fields] : std::vector<std::pair<std::string, std::string>> {
             { "/vendor/licence/revoke", licence + "&reason=%FF" },
             { "/vendor/licence/revoke", licence + "&reason=one%0Atwo" },
             { "/vendor/machine/free", licence + "&machine=%FF" },
             { "/vendor/sessions/end", "email=%FF%40example.com" },
             { "/vendor/offers/add",
               "name=synth-9&product=%FF&machines=9&days=&stripe-payment-link=&lemonsqueezy-variant=" },
             { "/vendor/offers/update", "name=%FF&machines=9&days=&stripe-payment-link=&lemonsqueezy-variant=" },
             { "/vendor/offers/retire", "name=%FF" },
             { "/vendor/tokens/revoke", "name=%FF" },
             { "/vendor/products/update", "product=%FF&name=&trial-days=30&key-file-days=0" },
             { "/vendor/users/remove", "email=%FF%40example.com" },
             { "/vendor/tokens/revoke", "name=kept%00and+more" },
             { "/vendor/licence/restore", "product=com.example.synth&email=cat%00%40example.com" } })
    {
        auto reply = vendor.post (path, fields + "&csrf=" + own.csrf);
        ASSERT_TRUE (reply) << path;
        // Whole-number division keeps the first digit: 400 and 404 both give 4, while an error in
        // the server, such as 500, gives 5.
        EXPECT_EQ (reply->status / 100, 4) << path << " " << fields << ": " << reply->body;
    }

    // A search may answer with a page or a refusal, so the check asks only that no odd byte
    // becomes a server error.
    for (auto& page :
         { "/vendor/search?q=%FF", "/vendor/search?kind=name&q=%FF", "/vendor/search?kind=machine&q=%FF",
           "/vendor/search?kind=order&q=%FF", "/vendor/customer?email=%FF%40example.com",
           "/vendor/licence/delete?product=%FF&email=cat%40example.com", "/vendor/search?kind=machine&q=a%00b" })
    {
        auto reply = vendor.get (page);
        ASSERT_TRUE (reply) << page;
        EXPECT_LT (reply->status, 500) << page << ": " << reply->body;
    }

    EXPECT_EQ (storeSeen (database), before);
    // The owner's session outlives the refused forms, and the server still answers.
    EXPECT_EQ (vendor.get ("/vendor")->status, 200);
    EXPECT_EQ (server.stop(), 0);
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
    // Cookies are passed by hand here, so that each Set-Cookie line can be matched whole,
    // attributes included.
    httplib::Client client ("127.0.0.1", server.port);

    auto form = client.Get ("/vendor/sign-in");
    ASSERT_TRUE (form);
    auto csrf = form->get_header_value ("Set-Cookie");
    // Browsers accept a __Host- name only with Secure, Path=/ and no Domain, so the pattern leaves
    // no room for a Domain. The form's cookie lasts 3600 seconds, an hour.
    EXPECT_TRUE (std::regex_match (
        csrf, std::regex ("__Host-rsahex_vendor_csrf=[^;]+; Path=/; HttpOnly; SameSite=Strict; Max-Age=3600; Secure")))
        << csrf;
    // A request carries only the name and value, so the attributes from the first semicolon on are
    // cut off.
    auto signedIn = client.Post ("/vendor/sign-in", { { "Cookie", csrf.substr (0, csrf.find (';')) } },
                                 "csrf=" + fieldIn (form->body, "csrf") +
                                     "&email=owner%40example.com&password=" + encoded (ownerPassword),
                                 "application/x-www-form-urlencoded");
    ASSERT_TRUE (signedIn);
    auto session = signedIn->get_header_value ("Set-Cookie");
    // Unlike the form's cookie this one has no Max-Age, so the browser drops it when its own
    // session ends.
    EXPECT_TRUE (std::regex_match (
        session, std::regex ("__Host-rsahex_vendor=[^;]+; Path=/; HttpOnly; SameSite=Strict; Secure")))
        << signedIn->status << " " << session;
    auto setUp = client.Get ("/vendor/set-up", { { "Cookie", session.substr (0, session.find (';')) } });
    ASSERT_TRUE (setUp);
    EXPECT_EQ (setUp->status, 200);

    auto customer = client.Get ("/account/sign-in");
    ASSERT_TRUE (customer);

    // Compares the vendor's form and set-up page with the customer's sign-in page, not with fixed
    // text, so a change of policy has to reach both sides. The replies are listed by pointer
    // because a Result can't be copied.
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
    // Makes sure the customer is signed in and has the __Host- cookie; otherwise the redirect
    // below would prove nothing.
    ASSERT_EQ (customerSession.rfind ("__Host-rsahex_session=", 0), 0u) << customerSession;
    auto overview = client.Get ("/vendor", { { "Cookie", customerSession.substr (0, customerSession.find (';')) } });
    ASSERT_TRUE (overview);
    EXPECT_EQ (overview->status, 303);
    EXPECT_EQ (overview->get_header_value ("Location"), "/vendor/sign-in");
    EXPECT_EQ (server.stop(), 0);
}

// Runs each TEST_P above once for each database; the proxy test is a plain TEST and runs on SQLite
// alone.
INSTANTIATE_TEST_SUITE_P (Databases, VendorSignIn, testing::Values ("sqlite", "postgresql"));
} // namespace
