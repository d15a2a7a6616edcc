// The unlock server against the client that products use: JUCE's TracktionMarketplaceStatus, built with
// curl, unlocking over HTTP on 127.0.0.1, on SQLite and on PostgreSQL.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "unlock_product.h"

#include <gtest/gtest.h>

#include <regex>

namespace
{
// Fills a database through the command line, starts a server on it and lets a JUCE client try a
// table of logins, in which earlier rows change what later ones get. An expiring licence and a run
// of wrong passwords follow, then the machines recorded and the server's log. The log is checked
// by its number of lines, so a request added anywhere in the test changes the total expected at
// the end. The text below is the one reply to a wrong password, an unknown address and a licence
// held for another product.
const char* const wrong = "The e-mail address or the password is wrong.";

// A database of either kind, with two products and the licences the steps below use.
class UnlockClient : public testing::TestWithParam<std::string>
{
protected:
    void SetUp() override
    {
        auto key = privateKeyIn (folder.path);

        for (auto product : { "com.example.synth", "com.example.drums" })
            ASSERT_EQ (unlockd ({ "product", "add", "--db", db, "--product", product, "--private-key", key }).status,
                       0);

        // Licences go to the first product alone, so that the same login can be tried on the
        // second and refused. Each address serves one case, which keeps the wrong guesses made for
        // one from locking another.
        addLicence ("ann@example.com", "correct horse", "3", {});
        addLicence ("later@example.com", "pw later", "1", { "--expires", "2099-12-31" });
        addLicence ("old@example.com", "pw old one", "1", { "--expires", "2020-01-01" });
        addLicence ("gone@example.com", "pw gone one", "1", {});
        addLicence ("guess@example.com", "pw guess", "1", {});
        // Revoking needs the licence to be there, so it comes after the adding.
        ASSERT_EQ (unlockd ({ "licence", "revoke", "--db", db, "--product", "com.example.synth", "--email",
                              "gone@example.com" })
                       .status,
                   0);
    }

    // The password goes in on standard input as one line, not among the arguments. A failed ASSERT
    // here leaves only this function: SetUp goes on, but googletest then doesn't run the test
    // body.
    void addLicence (const std::string& email, const std::string& password, const std::string& machines,
                     std::vector<std::string> more)
    {
        std::vector<std::string> args { "licence",           "add",     "--db", db,           "--product",
                                        "com.example.synth", "--email", email,  "--machines", machines };
        args.insert (args.end(), more.begin(), more.end());
        auto added = unlockd (args, inputOf (password + "\n"));
        ASSERT_EQ (added.err, "");
        ASSERT_EQ (added.status, 0);
    }

    // Declared before the two references, which are bound to its members and so need it
    // constructed first.
    TestDatabase database { GetParam() };
    ScratchFolder& folder = database.folder;
    const std::string& db = database.db;
};

struct Step
{
    const char *product, *email, *password, *machine;
    bool unlocks;
    const char* message; // the informative message when it unlocks, else the error message
};

TEST_P (UnlockClient, UnlocksOrRefusesWithTheServersMessage)
{
    UnlockServer server ({ "--db", db, "--listen", "127.0.0.1:0" });
    ASSERT_NE (server.port, 0) << server.log();
    auto synth = "com.example.synth", drums = "com.example.drums";
    auto unlocked = "This machine is now unlocked.";
    auto full =
        "This licence already unlocks 3 machines, as many as it allows: ask for one to be freed to unlock this one.";

    // The order counts. Ann may have 3 machines: L1A2B3C4D5, L222222222 and L333333333 take the
    // places, so L444444444 is refused, while the first, now in lower case, takes no new place and
    // still unlocks. The revoked licence says so only to the right password; with its last letter
    // missing, the reply is the general one.
    const Step steps[] = {
        { synth, "ann@example.com", "correct horse", "L1A2B3C4D5", true, unlocked },
        { synth, "ann@example.com", "correct horsf", "L1A2B3C4D5", false, wrong },
        { synth, "nobody@example.com", "correct horse", "L1A2B3C4D5", false, wrong },
        { drums, "ann@example.com", "correct horse", "L1A2B3C4D5", false, wrong }, // a licence of another product
        { synth, "Ann@Example.COM", "correct horse", "L222222222", true, unlocked },
        { synth, "ann@example.com", "correct horse", "L333333333", true, unlocked },
        { synth, "ann@example.com", "correct horse", "L444444444", false, full },
        { synth, "ann@example.com", "correct horse", "l1a2b3c4d5", true, unlocked }, // recorded: served again
        { synth, "old@example.com", "pw old one", "L555555555", false, "This licence expired on 2020-01-01." },
        { synth, "gone@example.com", "pw gone one", "L555555555", false, "This licence has been revoked." },
        { synth, "gone@example.com", "pw gone on", "L555555555", false, wrong },
    };

    for (auto& step : steps)
    {
        // A new product for each step, so an unlock from an earlier row can't pass for this one's.
        Product product (step.product, step.machine, juce::URL (server.url()));
        auto result = product.attemptWebserverUnlock (step.email, step.password);
        SCOPED_TRACE (std::string (step.email) + " " + step.machine);
        EXPECT_EQ (result.succeeded, step.unlocks);
        EXPECT_EQ ((bool) product.isUnlocked(), step.unlocks);
        EXPECT_EQ ((step.unlocks ? result.informativeMessage : result.errorMessage).toStdString(), step.message);
    }

    // An expiring licence gives an expiring key file, good until the licence's day.
    Product later (synth, "L666666666", juce::URL (server.url()));
    EXPECT_TRUE (later.attemptWebserverUnlock ("later@example.com", "pw later").succeeded);
    // juce::Time counts months from 0, so 11 is December, and the last argument, false, means UTC:
    // midnight at the start of 2099-12-31.
    EXPECT_EQ (later.getExpiryTime().toMilliseconds(), juce::Time (2099, 11, 31, 0, 0, 0, 0, false).toMilliseconds());
    // JUCE keeps an expiring unlock apart from a permanent one: the attempt succeeds and sets the
    // expiry time, yet isUnlocked stays false.
    EXPECT_FALSE ((bool) later.isUnlocked());

    // After ten wrong passwords the right one is refused too, with the time to try again.
    Product guessed (synth, "L777777777", juce::URL (server.url()));

    for (auto i = 0; i < 10; ++i)
        EXPECT_EQ (guessed.attemptWebserverUnlock ("guess@example.com", "guess " + juce::String (i)).errorMessage,
                   wrong);

    auto locked = guessed.attemptWebserverUnlock ("guess@example.com", "pw guess");
    EXPECT_FALSE (locked.succeeded);
    // The time depends on when the test runs, so only its form is matched.
    EXPECT_TRUE (std::regex_match (locked.errorMessage.toStdString(),
                                   std::regex ("Too many wrong passwords for this e-mail address: try again after "
                                               "[0-9]{2}:[0-9]{2} UTC on [0-9]{4}-[0-9]{2}-[0-9]{2}\\.")))
        << locked.errorMessage;

    auto machines = unlockd ({ "machine", "list", "--db", db, "--product", synth, "--email", "ann@example.com" });
    // The whole output must match, so the refused L444444444 is not recorded and the lower-case
    // repeat added no row.
    EXPECT_TRUE (
        std::regex_match (rowsOf (machines.out), std::regex ("L1A2B3C4D5\t.*\nL222222222\t.*\nL333333333\t.*\n")))
        << machines.out;

    // One line a request, and no password in any of them.
    EXPECT_EQ (server.stop(), 0);
    auto log = server.log();
    std::vector<std::string> lines;

    // The start's warning (as root, no --keys) is no request's line.
    for (size_t start = 0; start < log.size(); start = log.find ('\n', start) + 1)
        if (auto line = log.substr (start, log.find ('\n', start) - start);
            line.find ("rsahex-unlockd: warning: started without --keys") == std::string::npos)
            lines.push_back (line);

    // 11 steps, 1 expiring unlock, 10 wrong guesses with the refused right one, and 2 lines that
    // are no requests, the first and the last: 25. The first step's request is therefore lines[1].
    ASSERT_EQ (lines.size(), std::size (steps) + 1 + 11 + 2);
    EXPECT_TRUE (std::regex_match (lines[1],
                                   std::regex ("[0-9-]{10}T[0-9:]{8}Z id=[0-9a-f]{16} [0-9]+\\.[0-9]ms 127\\.0\\.0\\.1 "
                                               "POST /unlock 200 "
                                               "product=\"com\\.example\\.synth\" email=\"ann@example\\.com\" "
                                               "machine=\"L1A2B3C4D5\" unlocked")))
        << lines[1];
    EXPECT_TRUE (std::regex_match (lines.back(), std::regex ("[0-9-]{10}T[0-9:]{8}Z rsahex-unlockd: stopped")))
        << lines.back();

    for (auto password : { "correct horse", "pw old one", "pw gone one", "pw later", "pw guess", "guess 0" })
        EXPECT_EQ (log.find (password), std::string::npos) << password;
}

INSTANTIATE_TEST_SUITE_P (Databases, UnlockClient, testing::Values ("sqlite", "postgresql"));
} // namespace
