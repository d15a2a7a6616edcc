// The module's LicenceStatus against the running server, on SQLite and PostgreSQL, its key files
// made by the server and by rsahex-keyfile, and its saved state read back as JUCE's own classes save it.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "unlock_product.h"

#include <rsahex_unlocking/rsahex_unlocking.h>

#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <thread>

namespace
{
using Kind = rsahex::LicenceState::Kind;
using Reason = rsahex::LicenceState::Reason;
using Result = rsahex::LicenceStatus::Result;

// The message thread is this one; the test waits for the callbacks in a loop of its own.
class MessageThread : public testing::Environment
{
public:
    void SetUp() override
    {
        juce::MessageManager::getInstance();
    }

    // As a host unloading JUCE does: the timer's thread stopped before the statics it uses are
    // destroyed at exit, which ThreadSanitizer reports otherwise.
    void TearDown() override
    {
        juce::DeletedAtShutdown::deleteAll();
        juce::MessageManager::deleteInstance();
    }
};

const auto* const messageThread = testing::AddGlobalTestEnvironment (new MessageThread);

std::string productPublicKey()
{
    return juce::String (fixtureKey ("rsa1024.public")).trim().toStdString();
}

// A machine with the IDs given, its state in memory.
struct Machine : rsahex::LicenceStatus
{
    Machine (const std::string& server, juce::StringArray machineIDs, juce::String* savedState,
             const juce::String& productID = product)
        : LicenceStatus (
              juce::URL (server), productID, productPublicKey(),
              { [savedState] (const juce::String& s) { *savedState = s; }, [savedState] { return *savedState; } }),
          ids (std::move (machineIDs))
    {
        reload(); // again, now that the IDs are this machine's
    }

    juce::StringArray getLocalMachineIDs() override
    {
        return ids;
    }

    juce::StringArray ids;
};

// Runs the call, then the message loop until its callback came back (at most a minute).
Result await (const std::function<void (rsahex::LicenceStatus::Callback)>& call)
{
    Result result;
    bool done = false;
    call (
        [&] (const Result& r)
        {
            result = r;
            done = true;
        });

    for (int i = 0; i < 600 && ! done; ++i)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (100);

    EXPECT_TRUE (done) << "no answer within a minute";
    return result;
}

// A key file for the test product from rsahex-keyfile, the vendor's own tool.
std::string keyFile (const std::string& folder, const std::string& machines, const std::string& expires = {},
                     const std::string& privateKey = "rsa1024.private", const std::string& app = product)
{
    auto key = folder + "/other.private";
    copyFixtureKey (privateKey, key);
    std::vector<std::string> args { "--app", app,          "--email", "jo@example.com", "--user",
                                    "Jo",    "--machines", machines,  "--private-key",  key };

    if (! expires.empty())
        args.insert (args.end(), { "--expires", expires });

    auto made = runProgram (RSAHEX_KEYFILE_EXECUTABLE, args);
    EXPECT_EQ (made.status, 0) << made.err;
    return made.out;
}

// The saved state as JUCE's OnlineUnlockStatus::save writes it: base64 of a gzipped ValueTree.
juce::ValueTree decoded (const juce::String& state)
{
    juce::MemoryBlock data;
    data.fromBase64Encoding (state);
    return juce::ValueTree::readFromGZIPData (data.getData(), data.getSize());
}

juce::String encodedState (const juce::ValueTree& tree)
{
    juce::MemoryOutputStream out;

    {
        juce::GZIPCompressorOutputStream zipped (out, 9);
        tree.writeToStream (zipped);
    }

    return out.getMemoryBlock().toBase64Encoding();
}

// What JUCE's stock client saves after applying the key file: the state an older version of the
// product, or one made before the key expired, leaves behind.
juce::String stockState (const std::string& key, const std::string& machine)
{
    Product stock (product, machine, juce::URL ("http://127.0.0.1:1/unlock"));
    stock.applyKeyFile (key);
    stock.save();
    return stock.state;
}

std::string day (juce::Time t)
{
    return t.toISO8601 (true).substring (0, 10).toStdString();
}

class LicenceStatusTest : public testing::TestWithParam<std::string>
{
protected:
    void SetUp() override
    {
        ASSERT_EQ (addProduct (database).status, 0);
        ASSERT_EQ (addLicence (db, "ann@example.com", 1).status, 0);
    }

    std::string startServer (std::vector<std::string> more = {})
    {
        std::vector<std::string> args { "--db", db, "--listen", "127.0.0.1:0" };
        args.insert (args.end(), more.begin(), more.end());
        server = std::make_unique<UnlockServer> (args);
        return server->port != 0 ? server->url ("") : std::string();
    }

    Outcome machines (const std::string& email = "ann@example.com")
    {
        auto listed = unlockd ({ "machine", "list", "--db", db, "--product", product, "--email", email });
        listed.out = rowsOf (listed.out);
        return listed;
    }

    TestDatabase database { GetParam() };
    const std::string& db = database.db;
    std::unique_ptr<UnlockServer> server;
};

TEST_P (LicenceStatusTest, ActivatesSendsAllMachineIDsAndKeepsOnlyTheKeyFile)
{
    auto url = startServer();
    ASSERT_FALSE (url.empty());
    juce::String saved;

    // Refusals leave the machine locked, with the server's words; the code once the server gives one.
    struct Refusal
    {
        const char *email, *password, *code, *message;
    } refusals[] = {
        { "ann@example.com", "pw-wrong", "wrong-password", "The e-mail address or the password is wrong." },
        { "nobody@example.com", "pw-secret", "wrong-password", "The e-mail address or the password is wrong." },
    };

    Machine machine (url, { "LAAAAAAAAA", "LBBBBBBBBB" }, &saved);
    EXPECT_EQ (machine.getLicenceState().kind, Kind::locked);

    for (auto& refusal : refusals)
    {
        auto result = await ([&] (auto done) { machine.activate (refusal.email, refusal.password, done); });
        SCOPED_TRACE (refusal.email);
        EXPECT_FALSE (result.succeeded);
        EXPECT_EQ (result.message, refusal.message);

        if (result.code.isNotEmpty())
            EXPECT_EQ (result.code, refusal.code);

        EXPECT_EQ (result.state.kind, Kind::locked);
    }

    auto result = await ([&] (auto done) { machine.activate ("ann@example.com", "pw-secret", done); });
    EXPECT_TRUE (result.succeeded) << result.message;
    EXPECT_EQ (result.code, "unlocked");
    EXPECT_EQ (result.message, "This machine is now unlocked.");
    EXPECT_EQ (result.state.kind, Kind::unlocked);
    EXPECT_EQ (result.state.describe(), "Unlocked.");
    EXPECT_TRUE ((bool) machine.isUnlocked());

    // The first ID is the one the licence records.
    auto listed = machines();
    EXPECT_EQ (listed.out.substr (0, 11), "LAAAAAAAAA\t") << listed.out;

    // The saved state is JUCE's own, with the key file: a stock client and a new status read it.
    auto stock = decoded (saved);
    EXPECT_TRUE (stock.hasProperty ("key"));
    Machine again (url, { "LAAAAAAAAA" }, &saved);
    EXPECT_EQ (again.getLicenceState().kind, Kind::unlocked);
    Product stockClient (product, "LAAAAAAAAA", juce::URL (url + "/unlock"));
    stockClient.state = saved;
    stockClient.load();
    EXPECT_TRUE ((bool) stockClient.isUnlocked());

    // The password is kept nowhere.
    EXPECT_FALSE (stock.toXmlString().contains ("pw-secret"));

    // Another machine, once the one seat is taken, is refused and stays locked.
    juce::String otherSaved;
    Machine other (url, { "LCCCCCCCCC" }, &otherSaved);
    auto full = await ([&] (auto done) { other.activate ("ann@example.com", "pw-secret", done); });
    EXPECT_FALSE (full.succeeded);
    EXPECT_EQ (full.state.kind, Kind::locked);
    EXPECT_TRUE (full.message.startsWith ("This licence already unlocks 1 machine")) << full.message;
}

TEST_P (LicenceStatusTest, AServerThatDoesNotAnswerIsAFailureToTryAgain)
{
    juce::String saved;
    // A port nothing listens on: the server's own, once stopped.
    auto url = startServer();
    server->stop();
    Machine machine (url, { "LAAAAAAAAA" }, &saved);
    auto result = await ([&] (auto done) { machine.activate ("ann@example.com", "pw-secret", done); });
    EXPECT_FALSE (result.succeeded);
    EXPECT_EQ (result.code, "no-connection");
    EXPECT_EQ (result.state.kind, Kind::locked);
}

// Key files brought by the user: only one that unlocks this machine now is kept.
TEST_P (LicenceStatusTest, AppliesAnOfflineKeyFileOnlyWhenItUnlocksThisMachineNow)
{
    ScratchFolder folder;
    juce::String saved;
    Machine machine ("http://127.0.0.1:1", { "LAAAAAAAAA" }, &saved);
    EXPECT_EQ (machine.getOfflineMachineID(), "LAAAAAAAAA");

    struct Case
    {
        const char* what;
        std::string key;
        const char* code;
    } cases[] = {
        { "for another machine", keyFile (folder.path, "LZZZZZZZZZ"), "wrong-machine" },
        { "signed with another key", keyFile (folder.path, "LAAAAAAAAA", {}, "rsa512.private"), "bad-key-file" },
        { "of another product", keyFile (folder.path, "LAAAAAAAAA", {}, "rsa1024.private", "com.example.drums"),
          "bad-key-file" },
        { "expired", keyFile (folder.path, "LAAAAAAAAA", "2020-01-01"), "expired" },
        { "not a key file", "#0123456789abcdef", "bad-key-file" },
        { "empty", "", "bad-key-file" },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        auto result = machine.applyKeyFile (c.key);
        EXPECT_FALSE (result.succeeded);
        EXPECT_EQ (result.code, c.code);
        EXPECT_EQ (result.state.kind, Kind::locked);
        EXPECT_TRUE (saved.isEmpty());
    }

    // One of several machines in the key file, and an expiring one good until its day.
    auto result = machine.applyKeyFile (keyFile (folder.path, "LZZZZZZZZZ,laaaaaaaaa"));
    EXPECT_TRUE (result.succeeded);
    EXPECT_EQ (result.state.kind, Kind::unlocked);

    result = machine.applyKeyFile (keyFile (folder.path, "LAAAAAAAAA", "2099-12-31"));
    EXPECT_TRUE (result.succeeded);
    EXPECT_EQ (result.state.kind, Kind::unlockedUntil);
    EXPECT_EQ (result.state.describe(), "Unlocked until 2099-12-31.");

    // A refused key file leaves the one kept in place.
    result = machine.applyKeyFile (keyFile (folder.path, "LZZZZZZZZZ"));
    EXPECT_FALSE (result.succeeded);
    EXPECT_EQ (result.state.kind, Kind::unlockedUntil);
    Machine again ("http://127.0.0.1:1", { "LAAAAAAAAA" }, &saved);
    EXPECT_EQ (again.getLicenceState().kind, Kind::unlockedUntil);
}

// The saved state as found at load: a key file whose time is past, or a state edited by hand,
// relocks however JUCE's own load() would take it.
TEST_P (LicenceStatusTest, TrustsOnlyTheKeyFileAtLoad)
{
    ScratchFolder folder;
    auto expired = keyFile (folder.path, "LAAAAAAAAA", "2020-01-01");
    auto good = keyFile (folder.path, "LAAAAAAAAA", "2099-12-31");

    // Saved by the stock client while the key file was good; the clock has since passed its date.
    auto expiredState = stockState (expired, "LAAAAAAAAA");
    ASSERT_TRUE (decoded (expiredState).hasProperty ("key"));

    // The same state with JUCE's unlocked flag and a far expiry written in by hand.
    auto edited = decoded (expiredState);
    edited.setProperty ("u", "1", nullptr);
    edited.setProperty ("t", juce::Time (2099, 0, 1, 0, 0).toMilliseconds(), nullptr);
    auto editedState = encodedState (edited);

    // The fault this guards against: JUCE's own load() keeps the edited flag.
    Product stock (product, "LAAAAAAAAA", juce::URL ("http://127.0.0.1:1/unlock"));
    stock.state = editedState;
    stock.load();
    ASSERT_TRUE ((bool) stock.isUnlocked());

    // A good key file in a state with its key swapped for one signed by another key.
    auto forged = decoded (stockState (good, "LAAAAAAAAA"));
    forged.setProperty ("key", juce::String (keyFile (folder.path, "LAAAAAAAAA", {}, "rsa512.private")), nullptr);
    forged.setProperty ("u", "1", nullptr);

    struct Case
    {
        const char* what;
        juce::String state;
        const char* machine;
        Kind kind;
        Reason reason;
        const char* text;
    } cases[] = {
        { "expired", expiredState, "LAAAAAAAAA", Kind::relocked, Reason::expired,
          "Locked again: the key file expired on 2020-01-01 and was not renewed." },
        { "edited u=\"1\"", editedState, "LAAAAAAAAA", Kind::relocked, Reason::expired,
          "Locked again: the key file expired on 2020-01-01 and was not renewed." },
        { "another machine's", stockState (good, "LAAAAAAAAA"), "LBBBBBBBBB", Kind::relocked, Reason::wrongMachine,
          "Locked again: the key file is for another machine." },
        { "forged", encodedState (forged), "LAAAAAAAAA", Kind::relocked, Reason::badSignature,
          "Locked again: the key file is not one of this product." },
        { "good", stockState (good, "LAAAAAAAAA"), "LAAAAAAAAA", Kind::unlockedUntil, Reason::none,
          "Unlocked until 2099-12-31." },
        { "not a state", "garbage!", "LAAAAAAAAA", Kind::locked, Reason::none, "Not unlocked." },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        auto saved = c.state;
        Machine machine ("http://127.0.0.1:1", { c.machine }, &saved);
        auto state = machine.getLicenceState();
        EXPECT_EQ (state.kind, c.kind);
        EXPECT_EQ (state.reason, c.reason);
        EXPECT_EQ (state.describe(), c.text);
        EXPECT_EQ (state.isUnlocked(), c.kind == Kind::unlockedUntil);
        EXPECT_EQ (machine.isUnlocked(), c.kind == Kind::unlockedUntil);
        // JUCE's own flag is false for any expiring key file, and for the edited one.
        EXPECT_FALSE ((bool) machine.OnlineUnlockStatus::isUnlocked());
    }
}

// The routes beyond /unlock.

TEST_P (LicenceStatusTest, DeactivatesAndTheSeatGoesToAnotherMachine)
{
    ASSERT_FALSE (startServer().empty());
    server.reset();
    auto url = startServer ({ "--deactivations", "2" });
    ASSERT_FALSE (url.empty()) << server->log();

    juce::String savedA, savedB;
    Machine a (url, { "LAAAAAAAAA" }, &savedA), b (url, { "LBBBBBBBBB" }, &savedB);
    ASSERT_TRUE (await ([&] (auto done) { a.activate ("ann@example.com", "pw-secret", done); }).succeeded);
    EXPECT_EQ (await ([&] (auto done) { b.activate ("ann@example.com", "pw-secret", done); }).code, "machine-limit");

    struct Step
    {
        Machine& machine;
        const char *password, *code;
        bool succeeded;
        Kind after;
    } steps[] = {
        { a, "pw-wrong", "wrong-password", false, Kind::unlocked },
        { b, "pw-secret", "not-activated", false, Kind::locked },
        { a, "pw-secret", "deactivated", true, Kind::locked },
    };

    for (auto& step : steps)
    {
        auto result = await ([&] (auto done) { step.machine.deactivate ("ann@example.com", step.password, done); });
        SCOPED_TRACE (step.code);
        EXPECT_EQ (result.code, step.code);
        EXPECT_EQ (result.succeeded, step.succeeded);
        EXPECT_EQ (result.state.kind, step.after);
    }

    EXPECT_FALSE (decoded (savedA).hasProperty ("key"));
    EXPECT_EQ (machines().out, "");
    EXPECT_TRUE (await ([&] (auto done) { b.activate ("ann@example.com", "pw-secret", done); }).succeeded);

    // --deactivations 2: a second frees, a third is refused.
    EXPECT_EQ (await ([&] (auto done) { b.deactivate ("ann@example.com", "pw-secret", done); }).code, "deactivated");
    ASSERT_TRUE (await ([&] (auto done) { a.activate ("ann@example.com", "pw-secret", done); }).succeeded);
    auto bounded = await ([&] (auto done) { a.deactivate ("ann@example.com", "pw-secret", done); });
    EXPECT_EQ (bounded.code, "deactivation-limit");
    EXPECT_EQ (bounded.state.kind, Kind::unlocked);
}

TEST_P (LicenceStatusTest, StartsATrialOncePerMachine)
{
    auto url = startServer();
    ASSERT_FALSE (url.empty());
    ASSERT_EQ (unlockd ({ "product", "update", "--db", db, "--product", product, "--trial-days", "14" }).status, 0);

    juce::String saved, savedAgain, savedMoved;
    Machine machine (url, { "LAAAAAAAAA" }, &saved);
    auto trial = await ([&] (auto done) { machine.startTrial (done); });
    EXPECT_TRUE (trial.succeeded) << trial.message;
    EXPECT_EQ (trial.code, "trial");
    EXPECT_EQ (trial.state.kind, Kind::trial);
    EXPECT_EQ (trial.state.daysLeft, 14);
    EXPECT_EQ (day (trial.state.expiry), day (juce::Time::getCurrentTime() + juce::RelativeTime::days (14)));

    // The same machine again, and the same machine under a new first ID, are refused.
    Machine again (url, { "LAAAAAAAAA" }, &savedAgain);
    Machine moved (url, { "LNEWNEWNEW", "LAAAAAAAAA" }, &savedMoved);

    for (auto* m : { &again, &moved })
    {
        auto second = await ([&] (auto done) { m->startTrial (done); });
        EXPECT_FALSE (second.succeeded);
        EXPECT_EQ (second.code, "trial-used");
        EXPECT_EQ (second.state.kind, Kind::locked);
    }

    // A product with no trial days.
    ASSERT_EQ (unlockd ({ "product", "add", "--db", db, "--product", "com.example.drums", "--private-key",
                          privateKeyIn (database.folder.path) })
                   .status,
               0);
    juce::String savedDrums;
    Machine drums (url, { "LAAAAAAAAA" }, &savedDrums, "com.example.drums");
    EXPECT_EQ (await ([&] (auto done) { drums.startTrial (done); }).code, "no-trial");
}

TEST_P (LicenceStatusTest, RenewsAnExpiringKeyFileUntilTheLicenceIsRevoked)
{
    auto url = startServer();
    ASSERT_FALSE (url.empty());
    ASSERT_EQ (unlockd ({ "product", "update", "--db", db, "--product", product, "--key-file-days", "10" }).status, 0);

    ScratchFolder folder;
    juce::String saved;
    Machine machine (url, { "LAAAAAAAAA" }, &saved);
    auto activated = await ([&] (auto done) { machine.activate ("ann@example.com", "pw-secret", done); });
    ASSERT_TRUE (activated.succeeded);
    EXPECT_EQ (activated.state.kind, Kind::unlockedUntil);
    EXPECT_EQ (activated.state.daysLeft, 10);
    ASSERT_TRUE (decoded (saved).getProperty ("rsahexRenew").toString().length() == 64);

    // A fresh key file is not due.
    EXPECT_EQ (await ([&] (auto done) { machine.renewIfDue (done); }).code, "not-due");

    // The clock moved past the key file: the saved key swapped for one of this machine that expired.
    auto moveClock = [&]
    {
        auto tree = decoded (saved);
        tree.setProperty ("key", juce::String (keyFile (folder.path, "LAAAAAAAAA", "2020-01-01")), nullptr);
        saved = encodedState (tree);
        machine.reload();
    };

    moveClock();
    EXPECT_EQ (machine.getLicenceState().reason, Reason::expired);
    auto renewed = await ([&] (auto done) { machine.renewIfDue (done); });
    EXPECT_TRUE (renewed.succeeded) << renewed.message;
    EXPECT_EQ (renewed.code, "renewed");
    EXPECT_EQ (renewed.state.kind, Kind::unlockedUntil);
    EXPECT_GT (renewed.state.expiry, juce::Time::getCurrentTime() + juce::RelativeTime::days (9));

    // Revoked: renewal is refused and the expired key file relocks, for that reason, after a load too.
    ASSERT_EQ (unlockd ({ "licence", "revoke", "--db", db, "--product", product, "--email", "ann@example.com" }).status,
               0);
    moveClock();
    auto refused = await ([&] (auto done) { machine.renewIfDue (done); });
    EXPECT_FALSE (refused.succeeded);
    EXPECT_EQ (refused.code, "revoked");
    EXPECT_EQ (refused.state.kind, Kind::relocked);
    EXPECT_EQ (refused.state.reason, Reason::revoked);
    machine.reload();
    EXPECT_EQ (machine.getLicenceState().describe(), "Locked again: the licence was revoked.");
}

TEST_P (LicenceStatusTest, AMachineWhoseIDChangedTakesNoNewSeat)
{
    auto url = startServer();
    ASSERT_FALSE (url.empty());

    juce::String saved;
    Machine before (url, { "LAAAAAAAAA" }, &saved);
    ASSERT_TRUE (await ([&] (auto done) { before.activate ("ann@example.com", "pw-secret", done); }).succeeded);

    // A new network card: a new first ID, the old one still among them. The licence allows one machine.
    Machine after (url, { "LNEWNEWNEW", "LAAAAAAAAA" }, &saved);
    auto result = await ([&] (auto done) { after.activate ("ann@example.com", "pw-secret", done); });
    EXPECT_TRUE (result.succeeded) << result.message;
    auto listed = machines().out;
    EXPECT_EQ (listed.substr (0, 11), "LNEWNEWNEW\t") << listed;
    EXPECT_EQ (std::count (listed.begin(), listed.end(), '\n'), 1) << listed;
}

// A clock of the test's own: the module's clock source, moved by hand.
struct TestClock
{
    rsahex::LicenceStatus::Options options (int checkIntervalMs = 3600000)
    {
        rsahex::LicenceStatus::Options o;
        o.checkIntervalMs = checkIntervalMs;
        o.clock = [this] { return juce::Time::getCurrentTime() + offset; };
        return o;
    }

    juce::RelativeTime offset;
};

rsahex::LicenceStorage memoryStorage (juce::String* saved)
{
    return { [saved] (const juce::String& s) { *saved = s; }, [saved] { return *saved; }, {} };
}

// The clock moved on and back, and back past the key file's making: never more days than were given,
// and a clock put back locks until it is right again or the server is asked.
TEST_P (LicenceStatusTest, ATrialCannotBeStretchedByTheClock)
{
    auto url = startServer();
    ASSERT_FALSE (url.empty());
    ASSERT_EQ (unlockd ({ "product", "update", "--db", db, "--product", product, "--trial-days", "14" }).status, 0);

    TestClock clock;
    juce::String saved;
    auto status = std::make_unique<rsahex::LicenceStatus> (juce::URL (url), product, productPublicKey(),
                                                           memoryStorage (&saved), clock.options());
    ASSERT_TRUE (await ([&] (auto done) { status->startTrial (done); }).succeeded);
    ASSERT_EQ (status->getLicenceState().daysLeft, 14);

    struct Step
    {
        const char* what;
        int minutes; // from the real time
        bool newInstance;
        Kind kind;
        Reason reason;
        int daysLeft;
    } steps[] = {
        { "half an hour back, within the drift allowed", -30, false, Kind::trial, Reason::none, 14 },
        { "30 days back, before the key file was made", -30 * 24 * 60, true, Kind::relocked, Reason::clockBack, 0 },
        { "right again", 0, false, Kind::trial, Reason::none, 14 },
        { "20 days on: the trial is over", 20 * 24 * 60, false, Kind::relocked, Reason::expired, 0 },
        { "and back: a time already seen", 0, false, Kind::relocked, Reason::clockBack, 0 },
        { "and back, in a new instance", 0, true, Kind::relocked, Reason::clockBack, 0 },
    };

    for (auto& step : steps)
    {
        SCOPED_TRACE (step.what);
        clock.offset = juce::RelativeTime::minutes (step.minutes);

        if (step.newInstance)
            status = std::make_unique<rsahex::LicenceStatus> (juce::URL (url), product, productPublicKey(),
                                                              memoryStorage (&saved), clock.options());
        else
            status->reload();

        auto state = status->getLicenceState();
        EXPECT_EQ (state.kind, step.kind);
        EXPECT_EQ (state.reason, step.reason);
        EXPECT_EQ (state.daysLeft, step.daysLeft);
        EXPECT_EQ (status->isUnlocked(), step.kind == Kind::trial);
    }

    EXPECT_EQ (status->getLicenceState().describe(),
               "Locked again: this computer's clock is behind; set it right, or activate again.");

    // Asked, the server's answer sets the time seen back to its own: an activation unlocks.
    auto activated = await ([&] (auto done) { status->activate ("ann@example.com", "pw-secret", done); });
    EXPECT_TRUE (activated.succeeded) << activated.message;
    EXPECT_EQ (activated.state.kind, Kind::unlocked);
}

// A key file that is renewed: a clock put back past the time seen locks it until the server renews it.
TEST_P (LicenceStatusTest, ARenewalSetsAClockPutBackRight)
{
    auto url = startServer();
    ASSERT_FALSE (url.empty());
    ASSERT_EQ (unlockd ({ "product", "update", "--db", db, "--product", product, "--key-file-days", "10" }).status, 0);

    TestClock clock;
    juce::String saved;
    rsahex::LicenceStatus status (juce::URL (url), product, productPublicKey(), memoryStorage (&saved),
                                  clock.options());
    ASSERT_TRUE (await ([&] (auto done) { status.activate ("ann@example.com", "pw-secret", done); }).succeeded);
    // A perpetual licence's key file renews: its date is not the licence's end.
    EXPECT_EQ (status.getLicenceState().describe(), "Unlocked.");
    EXPECT_TRUE (status.getLicenceState().renews);

    clock.offset = juce::RelativeTime::days (3);
    status.reload();
    clock.offset = juce::RelativeTime();
    status.reload();
    EXPECT_EQ (status.getLicenceState().reason, Reason::clockBack);

    // Asked twice at once, one renewal answers both.
    Result first;
    auto renewed = await (
        [&] (auto done)
        {
            status.renewIfDue ([&] (const Result& r) { first = r; });
            status.renewIfDue (done);
        });
    EXPECT_EQ (first.code, "renewed") << first.message;
    EXPECT_EQ (renewed.code, "renewed") << renewed.message;
    EXPECT_EQ (renewed.state.kind, Kind::unlockedUntil);
    auto log = juce::String (server->log());
    EXPECT_TRUE (log.contains ("POST /renew 200")) << log;
    EXPECT_EQ (log.indexOf ("POST /renew 200"), log.lastIndexOf ("POST /renew 200")) << log;
}

// A trial that runs out while the product runs, and a key file falling due: the status's own timer
// re-judges and renews, without the product asking.
TEST_P (LicenceStatusTest, ReJudgesAndRenewsOnItsOwn)
{
    auto url = startServer();
    ASSERT_FALSE (url.empty());
    ASSERT_EQ (unlockd ({ "product", "update", "--db", db, "--product", product, "--trial-days", "14",
                          "--key-file-days", "10" })
                   .status,
               0);

    TestClock clock;
    juce::String trialSaved, licenceSaved;
    rsahex::LicenceStatus trial (juce::URL (url), product, productPublicKey(), memoryStorage (&trialSaved),
                                 clock.options (50));
    ASSERT_TRUE (await ([&] (auto done) { trial.startTrial (done); }).succeeded);

    std::vector<rsahex::LicenceState> told;
    struct Recorder : rsahex::LicenceStatus::Listener
    {
        void licenceStateChanged (const rsahex::LicenceState& s) override
        {
            told->push_back (s);
        }
        std::vector<rsahex::LicenceState>* told;
    } recorder;
    recorder.told = &told;
    trial.addListener (&recorder);

    clock.offset = juce::RelativeTime::days (14) + juce::RelativeTime::minutes (1);
    for (int i = 0; i < 50 && told.empty(); ++i)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (100);

    ASSERT_EQ (told.size(), 1u);
    EXPECT_EQ (told[0].reason, Reason::expired);
    EXPECT_FALSE (trial.isUnlocked());
    trial.removeListener (&recorder);

    // Six days into a key file of ten, more than half gone: renewed by itself.
    TestClock licenceClock;
    rsahex::LicenceStatus licence (juce::URL (url), product, productPublicKey(), memoryStorage (&licenceSaved),
                                   licenceClock.options (50));
    ASSERT_TRUE (await ([&] (auto done) { licence.activate ("ann@example.com", "pw-secret", done); }).succeeded);
    auto first = licence.getLicenceState().expiry;
    auto renewed = [this] { return juce::String (server->log()).contains ("POST /renew 200"); };
    ASSERT_FALSE (renewed());
    licenceClock.offset = juce::RelativeTime::days (6);

    for (int i = 0; i < 100 && ! renewed(); ++i)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (100);

    EXPECT_TRUE (renewed()) << server->log();
    EXPECT_GE (licence.getLicenceState().expiry, first);
    EXPECT_EQ (licence.getLicenceState().kind, Kind::unlockedUntil);
}

// Statuses of one file in one process show one state; in another process, a change is read at the
// next look; and a stale status's trial does not overwrite the activation stored meanwhile.
TEST_P (LicenceStatusTest, StatusesOfOneFileAgreeInOneProcessAndInTwo)
{
    auto url = startServer();
    ASSERT_FALSE (url.empty());
    ASSERT_EQ (unlockd ({ "product", "update", "--db", db, "--product", product, "--trial-days", "14" }).status, 0);
    ScratchFolder folder;
    juce::File file (folder.path + "/licence");
    auto make = [&] (int checkIntervalMs)
    {
        rsahex::LicenceStatus::Options o;
        o.checkIntervalMs = checkIntervalMs;
        return std::make_unique<rsahex::LicenceStatus> (juce::URL (url), product, productPublicKey(),
                                                        rsahex::LicenceStorage::inFile (file), o);
    };

    auto a = make (3600000), b = make (3600000);
    ASSERT_TRUE (await ([&] (auto done) { a->activate ("ann@example.com", "pw-secret", done); }).succeeded);
    EXPECT_EQ (b->getLicenceState().kind, Kind::unlocked);
    EXPECT_TRUE (b->isUnlocked());
    EXPECT_EQ (await ([&] (auto done) { b->deactivate ("ann@example.com", "pw-secret", done); }).code, "deactivated");
    EXPECT_EQ (a->getLicenceState().kind, Kind::locked);

    // Another process activates: a status that looks every 50 ms follows; a stale one then asks for a
    // trial, which the server grants, and keeps the activation.
    auto follower = make (50);
    auto stale = make (3600000);
    setenv ("RSAHEX_TEST_SERVER", url.c_str(), 1);
    setenv ("RSAHEX_TEST_FILE", file.getFullPathName().toRawUTF8(), 1);
    auto other = runProgram ("/proc/self/exe",
                             { "--gtest_also_run_disabled_tests", "--gtest_filter=OtherProcess.DISABLED_Activates" });
    ASSERT_EQ (other.status, 0) << other.out << other.err;
    EXPECT_EQ (stale->getLicenceState().kind, Kind::locked);

    for (int i = 0; i < 50 && ! follower->isUnlocked(); ++i)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (100);

    EXPECT_EQ (follower->getLicenceState().kind, Kind::unlocked);

    auto trial = await ([&] (auto done) { stale->startTrial (done); });
    EXPECT_EQ (trial.code, "already-unlocked") << trial.message;
    EXPECT_EQ (trial.state.kind, Kind::unlocked);
    auto reread = make (3600000);
    EXPECT_EQ (reread->getLicenceState().kind, Kind::unlocked);
    EXPECT_EQ (reread->getLicenceState().email, "ann@example.com");
}

// JUCE's own unlock called on the status, from a thread as its OnlineUnlockForm does: the state it
// saves is the status's from its next look on.
TEST_P (LicenceStatusTest, JUCEsOwnUnlockOnTheStatusIsFollowed)
{
    auto url = startServer();
    ASSERT_FALSE (url.empty());
    juce::String saved;
    Machine machine (url, { "LAAAAAAAAA" }, &saved);
    juce::OnlineUnlockStatus::UnlockResult result;
    std::thread form ([&] { result = machine.attemptWebserverUnlock ("ann@example.com", "pw-secret"); });
    form.join();
    EXPECT_TRUE (result.succeeded) << result.errorMessage;

    for (int i = 0; i < 50 && ! machine.isUnlocked(); ++i)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (100);

    EXPECT_EQ (machine.getLicenceState().kind, Kind::unlocked);
    EXPECT_EQ (machines().out.substr (0, 11), "LAAAAAAAAA\t");
}

INSTANTIATE_TEST_SUITE_P (Databases, LicenceStatusTest, testing::Values ("sqlite", "postgresql"));

// The other process of the test above, run by it alone.
TEST (OtherProcess, DISABLED_Activates)
{
    rsahex::LicenceStatus status (juce::URL (getenv ("RSAHEX_TEST_SERVER")), product, productPublicKey(),
                                  rsahex::LicenceStorage::inFile (juce::File (getenv ("RSAHEX_TEST_FILE"))));
    auto result = await ([&] (auto done) { status.activate ("ann@example.com", "pw-secret", done); });
    EXPECT_TRUE (result.succeeded) << result.message;
}

// A server that takes the connection and never answers: a status destroyed or cancelled mid-request
// returns at once and calls nothing back; a short timeout says the server did not answer.
TEST (LicenceStatusInAHost, NeverWaitsForAServerThatDoesNotAnswer)
{
    juce::StreamingSocket silent;
    ASSERT_TRUE (silent.createListener (0, "127.0.0.1"));
    auto url = "http://127.0.0.1:" + juce::String (silent.getBoundPort());
    juce::String saved;
    rsahex::LicenceStatus::Options slow;
    slow.timeoutMs = 30000;

    auto status = std::make_unique<rsahex::LicenceStatus> (juce::URL (url), product, productPublicKey(),
                                                           memoryStorage (&saved), slow);
    auto calledBack = false;
    status->activate ("ann@example.com", "pw-secret", [&] (const Result&) { calledBack = true; });
    juce::MessageManager::getInstance()->runDispatchLoopUntil (300);
    EXPECT_TRUE (status->isBusy());

    auto before = juce::Time::getMillisecondCounterHiRes();
    status = nullptr;
    auto destroyedIn = juce::Time::getMillisecondCounterHiRes() - before;
    std::cout << "destroyed mid-request in " << destroyedIn << " ms" << std::endl;
    // Far below the request's 30 s: the destructor does not wait for it.
    EXPECT_LT (destroyedIn, 1000.0);
    juce::MessageManager::getInstance()->runDispatchLoopUntil (1500);
    EXPECT_FALSE (calledBack);

    // cancel(): told "cancelled", and the request no longer under way.
    rsahex::LicenceStatus cancelled (juce::URL (url), product, productPublicKey(), memoryStorage (&saved), slow);
    auto result = await (
        [&] (auto done)
        {
            cancelled.activate ("ann@example.com", "pw-secret", done);
            cancelled.cancel();
        });
    EXPECT_EQ (result.code, "cancelled");
    EXPECT_FALSE (cancelled.isBusy());

    // The vendor's shorter timeout: a server there that did not answer, and one not there at all.
    rsahex::LicenceStatus::Options quick;
    quick.timeoutMs = 1000;
    rsahex::LicenceStatus impatient (juce::URL (url), product, productPublicKey(), memoryStorage (&saved), quick);
    auto unanswered = await ([&] (auto done) { impatient.activate ("ann@example.com", "pw-secret", done); });
    EXPECT_EQ (unanswered.code, "no-answer") << unanswered.message;
    EXPECT_EQ (unanswered.message, "The licence server did not answer in time: try again later.");
    silent.close();
    auto unreachable = await ([&] (auto done) { impatient.activate ("ann@example.com", "pw-secret", done); });
    EXPECT_EQ (unreachable.code, "no-connection") << unreachable.message;
}

// isUnlocked() read on another thread, as an audio thread reads it, while the message thread changes
// the state: under ThreadSanitizer, no race.
TEST (LicenceStatusInAHost, IsUnlockedIsForAnyThread)
{
    ScratchFolder folder;
    juce::String saved;
    rsahex::LicenceStatus status (juce::URL ("http://127.0.0.1:1"), product, productPublicKey(),
                                  memoryStorage (&saved));
    auto key = keyFile (folder.path, status.getOfflineMachineID().toStdString());
    std::atomic<bool> stop { false };
    std::atomic<int> seenUnlocked { 0 };
    std::thread audio (
        [&]
        {
            while (! stop)
                if (status.isUnlocked())
                    ++seenUnlocked;
        });

    for (int i = 0; i < 20; ++i)
    {
        ASSERT_TRUE (status.applyKeyFile (key).succeeded);
        saved = {};
        status.reload();
        EXPECT_FALSE (status.isUnlocked());
    }

    stop = true;
    audio.join();
    EXPECT_TRUE (status.applyKeyFile (key).succeeded);
    EXPECT_TRUE (status.isUnlocked());
}

// One worker thread for the process, however many statuses ask at once.
TEST (LicenceStatusInAHost, OneThreadForAllStatuses)
{
    auto threads = [] { return juce::File ("/proc/self/task").getNumberOfChildFiles (juce::File::findDirectories); };
    juce::StreamingSocket silent;
    ASSERT_TRUE (silent.createListener (0, "127.0.0.1"));
    juce::String saved;
    std::vector<std::unique_ptr<rsahex::LicenceStatus>> statuses;
    statuses.push_back (
        std::make_unique<rsahex::LicenceStatus> (juce::URL ("http://127.0.0.1:" + juce::String (silent.getBoundPort())),
                                                 product, productPublicKey(), memoryStorage (&saved)));
    statuses.back()->startTrial();
    juce::MessageManager::getInstance()->runDispatchLoopUntil (200);
    auto before = threads();
    auto started = juce::Time::getMillisecondCounterHiRes();

    for (int i = 0; i < 31; ++i)
    {
        statuses.push_back (std::make_unique<rsahex::LicenceStatus> (
            juce::URL ("http://127.0.0.1:" + juce::String (silent.getBoundPort())), product, productPublicKey(),
            memoryStorage (&saved)));
        statuses.back()->startTrial();
    }

    std::cout << "31 statuses made in " << juce::Time::getMillisecondCounterHiRes() - started << " ms" << std::endl;
    juce::MessageManager::getInstance()->runDispatchLoopUntil (200);
    EXPECT_EQ (threads(), before);
}
} // namespace
