// A licence's whole life through the vendor's commands, on both databases: made without a password,
// changed, revoked and restored, deleted, imported from CSV, and every change in the audit trail.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "unlock_server_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <pwd.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
// Each test gets a database of its own, of the kind named by the parameter, and drives the
// server's program from outside: it runs commands, posts unlock requests, and compares output,
// exit status and audit rows with fixed text. The helpers build on one another: command() puts the
// two command words before the options of ann(), and run() puts --db after those words.
class Lifecycle : public testing::TestWithParam<std::string>
{
protected:
    // The product is added through the program itself, so each test starts with one product and
    // one product-add event in the trail. A fatal failure here keeps the test's body from running.
    void SetUp() override
    {
        auto added = run ({ "product", "add", "--product", product, "--private-key", privateKeyIn (folder.path) });
        ASSERT_EQ (added.status, 0) << added.err;
    }

    // The command with --db after its two words.
    Outcome run (std::vector<std::string> args, const std::string& input = {})
    {
        // The insertion point is two past the start, so args must hold at least the two command
        // words. { "licence", "list" } becomes licence list --db and the database; anything after
        // the two words moves behind it.
        args.insert (args.begin() + 2, { "--db", db });
        return unlockd (args, inputOf (input));
    }

    // The options that name Ann's licence of the test product, with the caller's further options
    // after them.
    std::vector<std::string> ann (std::vector<std::string> more = {})
    {
        std::vector<std::string> args { "--product", product, "--email", "ann@example.com" };
        args.insert (args.end(), more.begin(), more.end());
        return args;
    }

    // Runs a command on Ann's licence. For "licence", "update" and { "--machines", "1" } the
    // program sees licence update --db, the database, --product, --email, then --machines 1. The
    // input goes to the command's standard input, which is where a password is read from.
    Outcome command (const std::string& first, const std::string& second, std::vector<std::string> more = {},
                     const std::string& input = {})
    {
        auto args = ann (more);
        args.insert (args.begin(), { first, second });
        return run (args, input);
    }

    // The listing without its header line, one line a licence, so that an empty string means there
    // are no licences.
    std::string licences()
    {
        return rowsOf (run ({ "licence", "list" }).out);
    }

    // A refusal is one exact line on standard error, status 1 and nothing on standard output. The
    // checks do not end the test, so in a loop over cases the later ones still run after a
    // mismatch.
    void expectRefused (const Outcome& ran, const std::string& message)
    {
        EXPECT_EQ (ran.err, "rsahex-unlockd: " + message + "\n");
        EXPECT_EQ (ran.status, 1);
        EXPECT_EQ (ran.out, "");
    }

    // There is one file name for a test, so each call overwrites the file of the call before; a
    // test that needs two files at once has to write the second itself. The temporary stream is
    // closed at the end of its statement, so the text is on disk before a command reads it.
    std::string csv (const std::string& text)
    {
        auto path = folder.path + "/licences.csv";
        std::ofstream (path) << text;
        return path;
    }

    // The two references below point into this member. Members are initialised in the order they
    // are declared, so it has to stay first.
    TestDatabase database { GetParam() };
    ScratchFolder& folder = database.folder;
    const std::string& db = database.db;
};

// One licence and one running server go through the whole test, so each step rests on those before
// it. The commands change the database while the server runs, and its next answer has to show the
// change. A step that adds a change also needs its row in the expected trail at the end.
TEST_P (Lifecycle, ALicenceFromWaitingForAPasswordToDeleted)
{
    // With --no-password the licence is made but stays "waiting" until a password is set. No user
    // name is given either: the listing shows the address in its place, while the event keeps the
    // user as an empty string.
    ASSERT_EQ (command ("licence", "add", { "--machines", "2", "--no-password" }).status, 0);
    EXPECT_EQ (licences(), "com.example.synth\tann@example.com\tann@example.com\t0/2\tnever\twaiting\n");
    // Port 0 asks the system for a free port, so tests can run side by side. The port in use is
    // read from the server, and 0 there means that it did not start.
    UnlockServer server ({ "--db", db, "--listen", "127.0.0.1:0" });
    ASSERT_NE (server.port, 0) << server.log();
    // This is just the start of a good answer, since the key after it is not compared. The checks
    // below use rfind (unlocked, 0), which is 0 exactly when the answer begins with this text.
    auto unlocked = "200 <MESSAGE message=\"This machine is now unlocked.\"><KEY>";
    // The same words answer a licence that waits for its password and, further down, a licence
    // that was deleted, so the client cannot tell these apart.
    auto wrong = "200 <ERROR error=\"The e-mail address or the password is wrong.\"/>";

    // No password unlocks a licence that waits for one, not even an empty one.
    EXPECT_EQ (post (server.port, form ("ann@example.com", "anything", "L1")), wrong);
    // The body is written out by hand to send pw with no value. It is refused as malformed rather
    // than as a wrong password, and it leaves no row: the expected trail has a single
    // wrong-password, from the request before.
    EXPECT_EQ (post (server.port, "product=com.example.synth&email=ann%40example.com&pw=&mach=L1"),
               "400 <ERROR error=\"The request is malformed.\"/>");
    ASSERT_EQ (command ("licence", "password", {}, "pw-secret\n").status, 0);
    // L1 and L2 take both places of the licence, which sets up the refusal of --machines 1 that
    // follows.
    EXPECT_EQ (post (server.port, form ("ann@example.com", "pw-secret", "L1")).rfind (unlocked, 0), 0u);
    EXPECT_EQ (post (server.port, form ("ann@example.com", "pw-secret", "L2")).rfind (unlocked, 0), 0u);

    // Fewer machines than recorded is refused until one is freed.
    expectRefused (command ("licence", "update", { "--machines", "1" }),
                   "the licence of com.example.synth for ann@example.com records 2 machines, more than 1: free some "
                   "first");
    // Freeing L2 leaves L1 recorded, so the limit can now go down to 1 and the listing shows 1/1.
    ASSERT_EQ (command ("machine", "free", { "--machine", "L2" }).status, 0);
    // Three values change in one command, and the trail gets one licence-update for them. The
    // second licence-update in the expected trail comes from --expires never.
    ASSERT_EQ (
        command ("licence", "update", { "--machines", "1", "--expires", "2099-06-30", "--user", "Ann A." }).status, 0);
    EXPECT_EQ (licences(), "com.example.synth\tann@example.com\tAnn A.\t1/1\t2099-06-30\tactive\n");
    ASSERT_EQ (command ("licence", "update", { "--expires", "never" }).status, 0);
    EXPECT_EQ (licences(), "com.example.synth\tann@example.com\tAnn A.\t1/1\tnever\tactive\n");
    expectRefused (command ("licence", "update", {}),
                   "rsahex-unlockd licence update needs --machines, --expires or --user; see rsahex-unlockd --help");
    // The value has the ten characters of a date, and a lenient number reader would take "+6" as
    // 6. It is refused because each part has to be digits.
    expectRefused (command ("licence", "update", { "--expires", "2027-+6-30" }),
                   "--expires takes a date as YYYY-MM-DD or never, not '2027-+6-30'");

    // Revoked and restored.
    ASSERT_EQ (command ("licence", "revoke").status, 0);
    // The password is right and L1 is still recorded, so the revocation alone turns the answer
    // into an error.
    EXPECT_EQ (post (server.port, form ("ann@example.com", "pw-secret", "L1")),
               "200 <ERROR error=\"This licence has been revoked.\"/>");
    ASSERT_EQ (command ("licence", "restore").status, 0);
    // A second restore is an error rather than a silent success, and it adds no event: the
    // expected trail holds one licence-restore.
    expectRefused (command ("licence", "restore"),
                   "the licence of com.example.synth for ann@example.com is not revoked");
    // L1 kept its place through the revocation. Unlocking it again adds no machine-add row, so the
    // trail has just the two from the first unlocks.
    EXPECT_EQ (post (server.port, form ("ann@example.com", "pw-secret", "L1")).rfind (unlocked, 0), 0u);

    // Deleted: gone from every listing, and its address unknown to the server.
    ASSERT_EQ (command ("licence", "delete").status, 0);
    EXPECT_EQ (licences(), "");
    expectRefused (command ("machine", "list"), "no licence of com.example.synth for ann@example.com");
    EXPECT_EQ (post (server.port, form ("ann@example.com", "pw-secret", "L1")), wrong);
    EXPECT_EQ (server.stop(), 0);
    // The server's log gives the reason, no-password, that the answer to the client leaves out.
    EXPECT_NE (server.log().find ("machine=\"L1\" no-password"), std::string::npos) << server.log();

    // Every change, in order, by whom; never a password or its hash.
    auto user = std::string (getpwuid (geteuid())->pw_name);
    // The address is asked for in capitals and the rows come back with it in small letters, so the
    // search does not depend on case.
    auto trail = run ({ "event", "list", "--email", "ANN@example.com" });
    ASSERT_EQ (trail.status, 0) << trail.err;
    std::vector<std::string> actions;
    std::istringstream lines (rowsOf (trail.out));

    for (std::string line; std::getline (lines, line);)
    {
        std::vector<std::string> fields;
        std::istringstream split (line);

        // Reading up to each tab yields no item for an empty last field, so such a line would come
        // out one field short and fail the count below.
        for (std::string field; std::getline (split, field, '\t');)
            fields.push_back (field);

        // This has to end the test on failure, because the lines after it index the fields without
        // a check. A tab inside a value would also show here, as a field too many.
        ASSERT_EQ (fields.size(), 7u) << line;
        actions.push_back (fields[1] + " " + fields[2]);
        EXPECT_EQ (fields[3], product);
        EXPECT_EQ (fields[4], "ann@example.com");
    }

    // Commands are put down under the name of the effective user who ran them, requests under the
    // client's address. The refused updates, the second restore, the repeated unlocks and the
    // request after the deletion have no row.
    const std::vector<std::string> expected {
        "command:" + user + " licence-add",      "client:127.0.0.1 wrong-password",
        "command:" + user + " licence-password", "client:127.0.0.1 machine-add",
        "client:127.0.0.1 machine-add",          "command:" + user + " machine-free",
        "command:" + user + " licence-update",   "command:" + user + " licence-update",
        "command:" + user + " licence-revoke",   "command:" + user + " licence-restore",
        "command:" + user + " licence-delete",
    };
    EXPECT_EQ (actions, expected) << trail.out;
    // The state after licence add, with "password" saying whether there is one instead of what it
    // is.
    EXPECT_NE (
        trail.out.find ("{\"expires\":null,\"machines\":2,\"password\":false,\"state\":\"active\",\"user\":\"\"}"),
        std::string::npos)
        << trail.out;
    // The text starts at "machines" and so leaves out the expiry, which changes between the two
    // updates. It shows that the password set in between is recorded as true.
    EXPECT_NE (trail.out.find ("\"machines\":1,\"password\":true,\"state\":\"active\",\"user\":\"Ann A.\""),
               std::string::npos);
    // Encoded Argon2 hashes carry the algorithm's name, so finding it in the trail would mean that
    // a hash had been written there.
    EXPECT_EQ (trail.out.find ("argon2"), std::string::npos);
    EXPECT_EQ (trail.out.find ("\tpw"), std::string::npos);
    EXPECT_EQ (rowsOf (run ({ "event", "list", "--email", "bob@example.com" }).out), "");
    // Without --email the listing is not held to one address, so the product-add row from SetUp is
    // in it.
    EXPECT_NE (run ({ "event", "list", "--since", "2000-01-01" }).out.find ("product-add"), std::string::npos);
    EXPECT_EQ (rowsOf (run ({ "event", "list", "--since", "2999-01-01" }).out), "");
}

// Faulty files are tried first, several with a good row before the bad one, and the listing has to
// be the same after them as before. A file that uses the harder parts of the CSV format then has
// to go in whole.
TEST_P (Lifecycle, ImportIsAllOrNothing)
{
    // Ann's licence gives a later file something to collide with, and gives the unchanged listing
    // something to show.
    ASSERT_EQ (command ("licence", "add", { "--machines", "1" }, "pw-secret\n").status, 0);
    auto before = licences();

    struct Case
    {
        // The err is the part of the message between the file's path and "; nothing was imported".
        std::string file, err;
    };

    const Case refused[] = {
        { "email,product\n", "line 1: the header must be product,email,user,machines,expires" },
        { "product,email,user,machines,expires\ncom.example.synth,bob@example.com,,2,\ncom.example.synth,cy@example."
          "com,,0,\n",
          "line 3: its machines are a whole number from 1 up, not '0'" },
        { "product,email,user,machines,expires\ncom.example.synth,bob@example.com,\"Bob, B.\",2,\nx,y\n",
          "line 3: has 2 fields, not the header's 5" },
        { "product,email,user,machines,expires\ncom.example.synth,bob@example.com,\"Bob\nB.\",2,\n",
          "line 2: its user is not UTF-8 text without control characters" },
        { "product,email,user,machines,expires\ncom.example.synth,bob@example.com,,2,2027-02-29\n",
          "line 2: its expiry is a date as YYYY-MM-DD or never, not '2027-02-29'" },
        { "product,email,user,machines,expires\ncom.example.synth,bob@example.com,\"B\"x,2,\n",
          "line 2: a quoted field is not closed where it should be" },
        { "product,email,user,machines,expires\ncom.example.synth,bob@example.com,,1,\ncom.example.synth,BOB@example."
          "com,,1,\n",
          "line 3: a second licence of com.example.synth for BOB@example.com" },
        { "product,email,user,machines,expires\ncom.example.synth,bob@example.com,\xc0\xaf,1,\n",
          "line 2: its user is not UTF-8 text without control characters" },
    };

    for (auto& c : refused)
    {
        auto path = csv (c.file);
        expectRefused (run ({ "licence", "import", path }), path + " " + c.err + "; nothing was imported");
    }

    // Here the clash is with a licence already in the database, not within the file, so the
    // message names the address and no line. Ann@ matches the stored ann@ without regard to case,
    // and Bob's good row before it must not stay.
    auto path = csv ("product,email,user,machines,expires\ncom.example.synth,bob@example.com,,1,\n"
                     "com.example.synth,Ann@example.com,,1,\n");
    expectRefused (run ({ "licence", "import", path }),
                   path +
                       ": there is already a licence of com.example.synth for Ann@example.com; nothing was imported");
    path = csv ("product,email,user,machines,expires\ncom.example.drums,bob@example.com,,1,\n");
    expectRefused (run ({ "licence", "import", path }),
                   path + ": there is no product com.example.drums; nothing was imported");
    // One comparison covers the refused files so far: a row kept from any of them would show in
    // the listing.
    EXPECT_EQ (licences(), before);

    // Quoted fields with commas and quotes, CRLF lines, a blank line, "never", and a last line without
    // its end.
    path = csv ("product,email,user,machines,expires\r\ncom.example.synth,bob@example.com,\"Bob \"\"B\"\", Esq.\",3,"
                "never\r\ncom.example.synth,cy@example.com,\"Cy, C.\",1,2099-01-31\r\n\r\ncom.example.synth,"
                "dee@example.com,Dee,2,");
    auto imported = run ({ "licence", "import", path });
    EXPECT_EQ (imported.out, "imported 3 licences\n");
    EXPECT_EQ (imported.status, 0) << imported.err;
    // The doubled quotes become single ones, and the empty expiry of the last row reads as never,
    // just like the written "never". The three wait for a password, since the file has no column
    // for one.
    EXPECT_EQ (licences(), before + "com.example.synth\tbob@example.com\tBob \"B\", Esq.\t0/3\tnever\twaiting\n"
                                    "com.example.synth\tcy@example.com\tCy, C.\t0/1\t2099-01-31\twaiting\n"
                                    "com.example.synth\tdee@example.com\tDee\t0/2\tnever\twaiting\n");
    EXPECT_NE (run ({ "event", "list", "--email", "dee@example.com" }).out.find ("\tlicence-import\t"),
               std::string::npos);
    expectRefused (run ({ "licence", "import" }),
                   "rsahex-unlockd licence import needs a FILE; see rsahex-unlockd --help");
}

// Files longer than the import's statements on either database (5,000 rows a statement on PostgreSQL):
// the licence refused is the first in the file that cannot be added, wherever it falls, and each
// licence imported has its own event.
TEST_P (Lifecycle, AnImportOfManyNamesTheFirstLicenceRefused)
{
    // The licence that the taken rows below collide with.
    ASSERT_EQ (command ("licence", "add", { "--machines", "2", "--no-password" }).status, 0);
    auto before = licences();
    // On PostgreSQL this makes one full statement of 5,000 rows and one of 203. With 100 rows a
    // statement, as on SQLite, it is 52 full ones and one of 3, so both end on a statement that is
    // not full.
    const auto rows = 5203;

    // Row i of the file, with some rows' product or address given instead.
    auto file = [&] (std::map<int, std::pair<std::string, std::string>> instead)
    {
        std::string text = "product,email,user,machines,expires\n";

        for (auto i = 0; i < rows; ++i)
        {
            auto given = instead.find (i);
            auto productOf = given != instead.end() ? given->second.first : std::string (product);
            auto email = given != instead.end() ? given->second.second : "c" + std::to_string (i) + "@example.com";
            // Rows whose number divides by 7 get an expiry date and the others an empty field, so
            // that a statement carries both kinds side by side.
            text +=
                productOf + "," + email + ",C " + std::to_string (i) + ",2," + (i % 7 == 0 ? "2099-01-01" : "") + "\n";
        }

        return csv (text);
    };

    // The address differs from the stored one in case, so the clash has to be found by the address
    // as it is compared, not as it is written.
    auto taken = [&] { return std::make_pair (std::string (product), std::string ("Ann@example.com")); };
    // The address is made from the row number and occurs nowhere else in the file, so the product
    // is the one reason to refuse the row.
    auto unknown = [&] (int i)
    { return std::make_pair (std::string ("com.example.drums"), "d" + std::to_string (i) + "@example.com"); };
    auto there = ": there is already a licence of com.example.synth for Ann@example.com; nothing was imported";
    auto noProduct = ": there is no product com.example.drums; nothing was imported";

    struct Case
    {
        std::map<int, std::pair<std::string, std::string>> instead;
        std::string err;
    };

    const Case refused[] = {
        { { { 0, taken() } }, there },
        { { { 1102, taken() } }, there },
        { { { 5001, taken() } }, there },
        { { { rows - 1, taken() } }, there },
        { { { 250, taken() }, { 1000, unknown (1000) } }, there },
        { { { 900, unknown (900) }, { 1100, taken() } }, noProduct },
        { { { 3, { product, "C3@EXAMPLE.com" } }, { 1150, { product, "c3@example.COM" } } },
          " line 1152: a second licence of com.example.synth for c3@example.COM; nothing was imported" },
    };

    for (auto& c : refused)
    {
        auto path = file (c.instead);
        expectRefused (run ({ "licence", "import", path }), path + c.err);
    }

    EXPECT_EQ (licences(), before);
    // The refused imports must leave no events either, which the listing of licences would not
    // show.
    EXPECT_EQ (sql (database, "SELECT COUNT(*) FROM events WHERE action = 'licence-import'").out, "0\n");

    // An empty map replaces no row, so this is the plain file with 5203 different addresses.
    auto imported = run ({ "licence", "import", file ({}) });
    EXPECT_EQ (imported.out, "imported 5203 licences\n");
    EXPECT_EQ (imported.status, 0) << imported.err;
    auto listed = licences();
    // The imported rows and Ann's licence from the start, 5204 lines in all.
    EXPECT_EQ (std::count (listed.begin(), listed.end(), '\n'), rows + 1);
    // 1202 is 7 times 171 plus 5 and has no expiry, while 1197 is 7 times 171 and has one. Finding
    // both shows that the values stayed with their own rows.
    EXPECT_NE (listed.find ("com.example.synth\tc1202@example.com\tC 1202\t0/2\tnever\twaiting\n"), std::string::npos);
    EXPECT_NE (listed.find ("com.example.synth\tc1197@example.com\tC 1197\t0/2\t2099-01-01\twaiting\n"),
               std::string::npos);

    // Each event names its own licence, by number and by address.
    EXPECT_EQ (sql (database, "SELECT COUNT(*) FROM events e JOIN licences l ON l.id = e.licence AND l.email_key ="
                              " e.email_key AND l.product = e.product WHERE e.action = 'licence-import'")
                   .out,
               "5203\n");
    auto trail = rowsOf (run ({ "event", "list", "--email", "C701@example.com" }).out);
    EXPECT_EQ (std::count (trail.begin(), trail.end(), '\n'), 1) << trail;
    // The "-" is the state before, since the licence is new. 701 is 7 times 100 plus 1, so its
    // expiry is null.
    EXPECT_NE (trail.find ("\tlicence-import\tcom.example.synth\tc701@example.com\t-\t{\"expires\":null,\"machines\":2,"
                           "\"password\":false,\"state\":\"active\",\"user\":\"C 701\"}\n"),
               std::string::npos)
        << trail;
}

// The database refuses a row after the import's first statements have run, in the import's one
// transaction: the command fails with the database's word, and leaves no licence, event or mail of
// the import behind; nor a lock, so that the same file goes in once the database takes it.
TEST_P (Lifecycle, AFailureWithinTheImportsTransactionLeavesNothing)
{
    auto postgres = GetParam() == "postgresql";
    // PostgreSQL needs a function for its trigger, while SQLite takes the statement in the
    // trigger's body. SQLite's ABORT undoes the failing statement and leaves the transaction open,
    // so the rows of earlier statements go away only if the command rolls the import back.
    ASSERT_EQ (sql (database, postgres ? "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                                         "RAISE EXCEPTION 'refused by the test'; END $$;"
                                         "CREATE TRIGGER refuse BEFORE INSERT ON licences FOR EACH ROW WHEN "
                                         "(NEW.email = 'c5100@example.com') EXECUTE FUNCTION refuse();"
                                       : "CREATE TRIGGER refuse BEFORE INSERT ON licences WHEN NEW.email = "
                                         "'c5100@example.com' BEGIN SELECT RAISE (ABORT, 'refused by the test'); END;")
                   .status,
               0);
    // Past the first statement of either database's import (100 rows on SQLite, 5,000 on PostgreSQL).
    std::string text = "product,email,user,machines,expires\n";

    // Row 5100 is the one refused: on PostgreSQL it falls in the second statement, and on SQLite
    // it is the first row of the 52nd, after 5,100 rows have already gone in.
    for (auto i = 0; i < 5200; ++i)
        text += std::string (product) + ",c" + std::to_string (i) + "@example.com,,1,\n";

    auto path = csv (text);
    // The three counts come back as one line of text, so a single comparison covers licences,
    // events and mail.
    auto counts = [&]
    {
        return sql (database, "SELECT (SELECT COUNT(*) FROM licences) || ' ' || (SELECT COUNT(*) FROM events) || ' ' "
                              "|| (SELECT COUNT(*) FROM mail)")
            .out;
    };
    auto before = counts();
    // With --notify the import also writes mail, so the mail count has something to prove.
    auto refused = run ({ "licence", "import", "--notify", path });
    EXPECT_EQ (refused.status, 1);
    EXPECT_EQ (refused.out, "");
    // The wording around the trigger's text is the database's own and differs between the two, so
    // the check takes the program's prefix and the test's words rather than the whole line.
    EXPECT_EQ (refused.err.rfind ("rsahex-unlockd: ", 0), 0u) << refused.err;
    EXPECT_NE (refused.err.find ("refused by the test"), std::string::npos) << refused.err;
    EXPECT_EQ (counts(), before);

    // PostgreSQL wants the table named when a trigger is dropped, and SQLite does not take that
    // clause.
    ASSERT_EQ (sql (database, "DROP TRIGGER refuse" + std::string (postgres ? " ON licences" : "")).status, 0);
    // The same file again: had any row of the failed run stayed, this import would be refused for
    // a licence that is already there.
    auto imported = run ({ "licence", "import", "--notify", path });
    EXPECT_EQ (imported.out, "imported 5200 licences\n");
    EXPECT_EQ (imported.status, 0) << imported.err;
}

// Moving the key means that the product takes the new path. The same update is then refused for an
// unknown product, and for a key file that others may read.
TEST_P (Lifecycle, AProductsKeyFileMoves)
{
    auto moved = folder.path + "/moved.private";
    copyFixtureKey ("rsa1024.private", moved);
    ASSERT_EQ (run ({ "product", "update", "--product", product, "--private-key", moved }).status, 0);
    EXPECT_EQ (rowsOf (run ({ "product", "list" }).out), std::string (product) + "\t" + moved + "\t-\t0\t0\n");
    expectRefused (run ({ "product", "update", "--product", "com.example.drums", "--private-key", moved }),
                   "there is no product com.example.drums");
    auto open = folder.path + "/open.private";
    copyFixtureKey ("rsa1024.private", open);
    // The file at the moved path came from the same fixture and was accepted without this step, so
    // the mode is what the next command refuses. 0644 lets the group and others read the file.
    chmod (open.c_str(), 0644);
    expectRefused (run ({ "product", "update", "--product", product, "--private-key", open }),
                   open + " holds a private key that others may read or change (mode 0644): chmod 600 " + open);
    EXPECT_NE (run ({ "event", "list" }).out.find ("\tproduct-update\t"), std::string::npos);
}

// The names that pages and mail show: each refusal leaves nothing changed and no row, and each change
// is a row of the audit trail that holds no logo's bytes.
TEST_P (Lifecycle, VendorAndProductNamesAreCheckedAndPutDown)
{
    // Unlike csv(), this takes a name, so the logos stand side by side. Binary mode keeps the
    // bytes as they are given.
    auto file = [this] (const std::string& name, const std::string& bytes)
    {
        auto path = folder.path + "/" + name;
        std::ofstream (path, std::ios::binary) << bytes;
        return path;
    };
    std::string png = "\x89PNG\r\n\x1a\n";
    // The signature is 8 bytes, so 262136 fillers bring the file to exactly 262144 bytes, or 256
    // KiB, the largest size accepted. The next file is one byte longer and is refused.
    auto fullPng = file ("full.png", png + std::string (256 * 1024 - png.size(), 'x'));
    auto bigPng = file ("big.png", png + std::string (256 * 1024 - png.size() + 1, 'x'));
    auto gif = file ("logo.gif", "GIF89a\x01\x00\x01\x00");
    // It has an svg element inside and a name that ends in .svg, yet it is refused: neither makes
    // the file an SVG when its root is html.
    auto html = file ("page.svg", "<html><svg xmlns=\"http://www.w3.org/2000/svg\"/></html>");
    // A byte order mark, an XML declaration and a comment all come before the root element, and
    // the file still has to count as an SVG.
    auto svg = file ("logo.svg", "\xef\xbb\xbf<?xml version=\"1.0\"?>\n<!-- a logo -->\n<svg xmlns=\"http://www.w3.org/"
                                 "2000/svg\" viewBox=\"0 0 1 1\"><rect width=\"1\" height=\"1\"/></svg>\n");
    std::string e100, e101;

    // Each é is two bytes in UTF-8, so the accepted name has 100 characters in 200 bytes: the
    // limit counts characters, not bytes. One more letter makes 101, which is refused.
    for (auto i = 0; i < 100; ++i)
        e100 += "\xc3\xa9";

    e101 = e100 + "e";
    const std::string nameRule =
        "--name takes 1 to 100 characters of UTF-8 text, not blank, without control characters "
        "or line breaks";
    const std::string urlRule = "--support-url takes an absolute https:// or http:// address without blanks, quotes or "
                                "angle brackets, at most 2048 bytes, or \"\" for none";
    // The cases append the refused value in quotes to this text, which the name and URL rules do
    // not do.
    const std::string mailboxRule =
        "--support-email takes an e-mail address as name@example.com: ASCII letters, digits and "
        "!#$%&'*+-/=?^_`{|}~ joined by single dots, one @, and a domain name, without quotes, blanks or angle brackets";

    struct Case
    {
        std::vector<std::string> args;
        std::string err; // empty: done
    };

    // The order matters. The refusals come first, and "the first vendor set needs" holds just
    // while no vendor is stored. Of the accepted ones, the second gives no --support-email and
    // relies on the one before it, and the empty --logo near the end takes the logo away again.
    const Case cases[] = {
        { { "vendor", "set" }, "vendor set changes --name, --support-email, --support-url or --logo: give one" },
        { { "vendor", "set", "--name", "Acme" }, "the first vendor set needs --name and --support-email" },
        { { "vendor", "set", "--support-email", "help@acme.example" },
          "the first vendor set needs --name and --support-email" },
        { { "vendor", "set", "--name", "Acme\r\nBcc: all@example.com", "--support-email", "help@acme.example" },
          nameRule },
        { { "vendor", "set", "--name", "Acme\nAudio", "--support-email", "help@acme.example" }, nameRule },
        { { "vendor", "set", "--name", "", "--support-email", "help@acme.example" }, nameRule },
        { { "vendor", "set", "--name", "   ", "--support-email", "help@acme.example" }, nameRule },
        { { "vendor", "set", "--name", e101, "--support-email", "help@acme.example" }, nameRule },
        { { "vendor", "set", "--name", "Acme", "--support-email", "help@" }, mailboxRule + ", not 'help@'" },
        { { "vendor", "set", "--name", "Acme", "--support-email", "Acme <help@acme.example>" },
          mailboxRule + ", not 'Acme <help@acme.example>'" },
        { { "vendor", "set", "--name", "Acme", "--support-email", "help@acme.example", "--support-url",
            "ftp://acme.example" },
          urlRule },
        { { "vendor", "set", "--name", "Acme", "--support-email", "help@acme.example", "--support-url", "https://" },
          urlRule },
        { { "vendor", "set", "--name", "Acme", "--support-email", "help@acme.example", "--support-url",
            "acme.example/help" },
          urlRule },
        { { "vendor", "set", "--name", "Acme", "--support-email", "help@acme.example", "--support-url",
            "https://acme.example/a b" },
          urlRule },
        { { "vendor", "set", "--name", "Acme", "--support-email", "help@acme.example", "--support-url",
            "https://acme.example/\"><script>" },
          urlRule },
        { { "vendor", "set", "--name", "Acme", "--support-email", "help@acme.example", "--support-url",
            "javascript:alert(1)" },
          urlRule },
        { { "vendor", "set", "--name", "Acme", "--support-email", "help@acme.example", "--logo", bigPng },
          "--logo: " + bigPng + " is larger than 256 KiB" },
        { { "vendor", "set", "--name", "Acme", "--support-email", "help@acme.example", "--logo", gif },
          "--logo takes a PNG or an SVG file, and " + gif + " is neither" },
        { { "vendor", "set", "--name", "Acme", "--support-email", "help@acme.example", "--logo", html },
          "--logo takes a PNG or an SVG file, and " + html + " is neither" },
        { { "product", "update", "--product", product },
          "product update changes --private-key, --name, --key-file-days or --trial-days: give one" },
        { { "product", "update", "--product", product, "--name", "Synth\r\n2" }, nameRule },
        { { "product", "update", "--product", "com.example.drums", "--name", "Drums" },
          "there is no product com.example.drums" },
        { { "product", "add", "--product", "com.example.drums", "--private-key", privateKeyIn (folder.path), "--name",
            e101 },
          nameRule },
        // The names at their longest, and the largest logo.
        { { "vendor", "set", "--name", e100, "--support-email", "help@acme.example", "--logo", fullPng }, "" },
        { { "vendor", "set", "--name", "Acme <b>&\"' Audio", "--support-url", "https://acme.example/help?a=1&b=2" },
          "" },
        { { "vendor", "set", "--logo", svg }, "" },
        { { "vendor", "set", "--support-email", "support@acme.example", "--logo", "" }, "" },
        { { "product", "update", "--product", product, "--name", e100 }, "" },
        { { "product", "update", "--product", product, "--name", "Synth <b>&\"' 2" }, "" },
    };

    for (auto& c : cases)
    {
        auto ran = run (c.args);
        EXPECT_EQ (ran.status, c.err.empty() ? 0 : 1) << c.args[0] << " " << c.args.back() << " " << ran.err;
        EXPECT_EQ (ran.err, c.err.empty() ? "" : "rsahex-unlockd: " + c.err + "\n") << c.args.back();
        EXPECT_EQ (ran.out, "");
    }

    // The text is cut at "changed", whose value depends on when the test runs. What is left adds
    // up the accepted changes: the name and URL from the second, the address from the last vendor
    // set, and no logo.
    auto shown = run ({ "vendor", "show" }).out;
    EXPECT_EQ (shown.substr (0, shown.find ("changed\t")),
               "name\tAcme <b>&\"' Audio\nsupport-email\tsupport@acme.example\n"
               "support-url\thttps://acme.example/help?a=1&b=2\nlogo\t-\n")
        << shown;
    EXPECT_EQ (rowsOf (run ({ "product", "list" }).out),
               std::string (product) + "\t" + privateKeyIn (folder.path) + "\tSynth <b>&\"' 2\t0\t0\n");

    // Each change a row; the logo by its type and size alone.
    auto events = rowsOf (run ({ "event", "list" }).out);
    std::vector<std::string> actions;
    std::istringstream lines (events);

    for (std::string line; std::getline (lines, line);)
    {
        std::istringstream fields (line);
        std::string field;

        // Each pass overwrites field, so after three it holds the third column, the action.
        for (auto i = 0; i < 3; ++i)
            std::getline (fields, field, '\t');

        actions.push_back (field);
    }

    // The product-add is from SetUp. The four vendor-set and two product-update rows match the
    // accepted cases one for one, so none of the refusals left a row.
    EXPECT_EQ (actions, (std::vector<std::string> { "product-add", "vendor-set", "vendor-set", "vendor-set",
                                                    "vendor-set", "product-update", "product-update" }))
        << events;
    EXPECT_NE (events.find ("\"logo\":\"image/png, 262144 bytes\""), std::string::npos) << events;
    EXPECT_NE (events.find ("\"logo\":\"image/svg+xml, "), std::string::npos) << events;
    EXPECT_NE (events.find ("\"name\":\"Synth <b>&\\\"' 2\""), std::string::npos) << events;
    EXPECT_EQ (events.find ("iVBORw0KGgo"), std::string::npos); // a PNG's signature in base64
    // The filler of full.png, as it would look if the logo's bytes went into the trail unencoded.
    EXPECT_EQ (events.find ("xxxxxxxx"), std::string::npos);
}

// Options and operands in any order, as most Unix tools take them, and -- before the operands.
TEST_P (Lifecycle, OptionsAndOperandsInAnyOrder)
{
    auto path = csv ("product,email,user,machines,expires\ncom.example.synth,cy@example.com,,1,\n");
    // Written here and not with csv(), which would overwrite the first file before it is imported.
    auto other = folder.path + "/more.csv";
    std::ofstream (other) << "product,email,user,machines,expires\ncom.example.synth,dee@example.com,,1,\n";

    struct Case
    {
        std::vector<std::string> args;
        std::string input, out;
    };

    // The cases run in order on one database: the update needs Bob's licence from the first, and
    // the listing shows what the first four did. Bob is active because his password came on
    // standard input, while the imported two wait for theirs. Ending no sessions is still a
    // success.
    const Case cases[] = {
        { { "licence", "add", "--machines", "2", "--email", "bob@example.com", "--db", db, "--product", product },
          "pw-secret\n",
          "" },
        { { "licence", "import", path, "--db", db }, "", "imported 1 licences\n" },
        { { "licence", "import", "--db", db, "--", other }, "", "imported 1 licences\n" },
        { { "licence", "update", "--user", "Bob B.", "--product", product, "--db", db, "--email", "bob@example.com" },
          "",
          "" },
        { { "licence", "list", "--product", product, "--db", db },
          "",
          "product\temail\tuser\tmachines\texpires\tstate\n"
          "com.example.synth\tbob@example.com\tBob B.\t0/2\tnever\tactive\n"
          "com.example.synth\tcy@example.com\tcy@example.com\t0/1\tnever\twaiting\n"
          "com.example.synth\tdee@example.com\tdee@example.com\t0/1\tnever\twaiting\n" },
        { { "session", "end", "--email", "bob@example.com", "--db", db }, "", "ended 0 sessions\n" },
        { { "offer", "add", "--machines", "2", "--name", "synth-2", "--db", db, "--product", product }, "", "" },
        { { "offer", "list", "--db", db },
          "",
          "name\tproduct\tmachines\tdays\tstripe-payment-link\tlemonsqueezy-variant\tstate\tpaddle-price\t"
          "fastspring-product\twoocommerce-product\tgrace-days\n"
          "synth-2\tcom.example.synth\t2\t-\t-\t-\ton-sale\t-\t-\t-\t-\n" },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.args[0] + " " + c.args[1] + " " + c.args[2]);
        // Called directly, because run() would put --db after the two words each time and the
        // place of --db is part of what is tested.
        auto ran = unlockd (c.args, inputOf (c.input));
        EXPECT_EQ (ran.err, "");
        EXPECT_EQ (ran.status, 0);
        EXPECT_EQ (ran.out, c.out);
    }

    // The rest is for SQLite, where a database is a file and the backup can be opened by its path.
    if (GetParam() != "sqlite")
        return;

    auto copy = folder.path + "/copy.db";
    auto backup = unlockd ({ "backup", copy, "--db", db });
    EXPECT_EQ (backup.status, 0) << backup.err;
    // The copy is opened like any other database and has to list the same licences as the one it
    // was made from.
    EXPECT_EQ (rowsOf (unlockd ({ "licence", "list", "--db", copy }).out), licences());
}

// Each test above runs once for either value. The strings are what TestDatabase is given and what
// the tests compare GetParam() with.
INSTANTIATE_TEST_SUITE_P (Databases, Lifecycle, testing::Values ("sqlite", "postgresql"));

// A mistyped --db names a file that is not there: every command but the one that adds a database's
// first product says so and leaves no empty database behind, and serve answers no one from one.
TEST (MistypedDatabase, IsNamedAndNeverMade)
{
    ScratchFolder folder;
    // The folder exists and just the file is missing, so the error has to be about the database's
    // name and nothing else.
    auto missing = folder.path + "/licenses.db";
    auto key = privateKeyIn (folder.path);
    auto licence = [&] (std::vector<std::string> args)
    {
        args.insert (args.end(), { "--db", missing, "--product", product, "--email", "ann@example.com" });
        return args;
    };

    // The commands that take a password or a secret are given one, so a lack of input cannot be
    // what stops them. The import is handed an existing file that is no CSV, and the missing
    // database still has to be the error reported.
    const std::pair<std::vector<std::string>, std::string> refused[] = {
        { { "licence", "list", "--db", missing }, "" },
        { licence ({ "licence", "add", "--machines", "1" }), "pw\n" },
        { licence ({ "licence", "password" }), "pw\n" },
        { licence ({ "machine", "list" }), "" },
        { { "licence", "import", "--db", missing, key }, "" },
        { { "product", "list", "--db", missing }, "" },
        { { "product", "update", "--db", missing, "--product", product, "--private-key", key }, "" },
        { { "token", "add", "--db", missing, "--name", "shop" }, "" },
        { { "store", "secret", "--db", missing, "--store", "generic" }, "a secret\n" },
        { { "offer", "list", "--db", missing }, "" },
        { { "event", "list", "--db", missing }, "" },
        { { "session", "end", "--db", missing, "--email", "ann@example.com" }, "" },
        { { "backup", "--db", missing, folder.path + "/copy.db" }, "" },
        { { "serve", "--db", missing, "--listen", "127.0.0.1:0" }, "" },
    };

    for (auto& [args, input] : refused)
    {
        SCOPED_TRACE (args[0] + " " + args[1]);
        auto ran = unlockd (args, inputOf (input));
        // The output of serve goes through untimed() first, so that it can be compared with the
        // same text as the other commands.
        EXPECT_EQ (args[0] == "serve" ? untimed (ran.err) : ran.err,
                   "rsahex-unlockd: cannot open " + missing + ": No such file or directory\n");
        EXPECT_EQ (ran.out, "");
        EXPECT_EQ (ran.status, 1);
        // A serve that began to listen would not end by itself, so running into the time limit is
        // a failure too.
        EXPECT_FALSE (ran.timedOut);
        // Checked after each command and not once at the end, so that the trace names the one that
        // made the file. It also keeps a file left by one command from changing what the next one
        // meets.
        EXPECT_NE (access (missing.c_str(), F_OK), 0);
    }

    // This has to come last, since the file exists from here on. It shows that the refusals above
    // did not come from a path where no database could be made.
    auto added = unlockd ({ "product", "add", "--db", missing, "--product", product, "--private-key", key });
    EXPECT_EQ (added.status, 0) << added.err;
    EXPECT_EQ (access (missing.c_str(), F_OK), 0);
    auto listed = unlockd ({ "product", "list", "--db", missing });
    EXPECT_EQ (listed.out, "product\tprivate-key\tname\tkey-file-days\ttrial-days\n" + std::string (product) + "\t" +
                               key + "\t-\t0\t0\n")
        << listed.err;
}

// A command that fails ends as one that succeeds does, its database closed: SQLite leaves no -wal or
// -shm file of its connection beside the database, whatever refused the command (the store, a value
// checked once the store was open, a licence that is not there, the database's own error).
TEST (FailedCommands, CloseTheirDatabase)
{
    ScratchFolder folder;
    auto db = folder.path + "/licences.db";
    auto ann = [&] (std::vector<std::string> args)
    {
        args.insert (args.end(), { "--db", db, "--product", product, "--email", "ann@example.com" });
        return args;
    };
    ASSERT_EQ (
        unlockd ({ "product", "add", "--db", db, "--product", product, "--private-key", privateKeyIn (folder.path) })
            .status,
        0);
    // Ann's licence has to be made before the trigger below, which refuses any further insert into
    // licences.
    ASSERT_EQ (unlockd (ann ({ "licence", "add", "--machines", "1", "--no-password" })).status, 0);
    ASSERT_EQ (runSql (db, "CREATE TRIGGER refuse BEFORE INSERT ON licences BEGIN SELECT RAISE (ABORT, 'refused by "
                           "the test'); END;")
                   .status,
               0);
    // Returns the suffixes of the files found, such as "-wal-shm", so that a failure says which
    // one was left. SQLite removes both when the last connection to a database in WAL mode closes
    // properly.
    auto leftBeside = [&]
    {
        std::string left;

        for (auto suffix : { "-wal", "-shm" })
            if (access ((db + suffix).c_str(), F_OK) == 0)
                left += suffix;

        return left;
    };
    // The commands that prepared the database have left nothing themselves, so a file found later
    // comes from a command that failed.
    ASSERT_EQ (leftBeside(), "");

    const std::pair<std::vector<std::string>, std::string> refused[] = {
        { ann ({ "licence", "restore" }), "the licence of com.example.synth for ann@example.com is not revoked" },
        { ann ({ "licence", "update" }),
          "rsahex-unlockd licence update needs --machines, --expires or --user; see rsahex-unlockd --help" },
        { { "machine", "list", "--db", db, "--product", product, "--email", "bob@example.com" },
          "no licence of com.example.synth for bob@example.com" },
        { { "mail", "cancel", "--db", db, "--id", "9" }, "there is no mail 9" },
        { { "licence", "add", "--db", db, "--product", product, "--email", "bob@example.com", "--machines", "1",
            "--no-password" },
          "refused by the test" },
    };

    for (auto& [args, err] : refused)
    {
        SCOPED_TRACE (args[0] + " " + args[1]);
        auto ran = unlockd (args);
        EXPECT_EQ (ran.status, 1);
        // A part of the message is enough here, because the test is about the files beside the
        // database and the wording of a database error is not fixed.
        EXPECT_NE (ran.err.find (err), std::string::npos) << ran.err;
        EXPECT_EQ (leftBeside(), "");
    }
}

// The tables as schema version 6 made them, before a licence's number was kept from being given again.
std::string schemaSix (const std::string& serial)
{
    // SERIAL stands where each database has its own way to number rows, and the loop below puts
    // the caller's text there.
    std::string sql = R"(CREATE TABLE schema_version (version INTEGER NOT NULL);
CREATE TABLE products (id TEXT PRIMARY KEY, key_path TEXT NOT NULL, created BIGINT NOT NULL);
CREATE TABLE licences (id SERIAL, product TEXT NOT NULL REFERENCES products (id), email TEXT NOT NULL,
  email_key TEXT NOT NULL, user_name TEXT NOT NULL, machines BIGINT NOT NULL, expires TEXT,
  password_hash TEXT NOT NULL, revoked BIGINT, created BIGINT NOT NULL, last_used BIGINT,
  UNIQUE (product, email_key));
CREATE TABLE machines (licence BIGINT NOT NULL REFERENCES licences (id), machine TEXT NOT NULL, os TEXT NOT NULL,
  first_seen BIGINT NOT NULL, last_seen BIGINT NOT NULL, PRIMARY KEY (licence, machine));
CREATE TABLE attempts (id SERIAL, email_key TEXT NOT NULL, client TEXT NOT NULL, at BIGINT NOT NULL,
  failed BIGINT, machine_key TEXT);
CREATE TABLE events (id SERIAL, at BIGINT NOT NULL, actor TEXT NOT NULL, action TEXT NOT NULL, licence BIGINT,
  product TEXT NOT NULL, email TEXT NOT NULL, email_key TEXT NOT NULL, before_state TEXT, after_state TEXT);
CREATE TABLE tokens (id SERIAL, name TEXT NOT NULL UNIQUE, hash TEXT NOT NULL UNIQUE, read_only BIGINT NOT NULL,
  created BIGINT NOT NULL, revoked BIGINT);
CREATE TABLE kept_answers (token TEXT NOT NULL, idempotency_key TEXT NOT NULL, request_hash TEXT NOT NULL,
  status BIGINT NOT NULL, body TEXT NOT NULL, created BIGINT NOT NULL, PRIMARY KEY (token, idempotency_key));
CREATE INDEX licences_by_email ON licences (email_key, id);
CREATE TABLE offers (name TEXT PRIMARY KEY, product TEXT NOT NULL REFERENCES products (id), machines BIGINT NOT NULL,
  days BIGINT, stripe_payment_link TEXT UNIQUE, lemonsqueezy_variant TEXT UNIQUE, created BIGINT NOT NULL);
CREATE TABLE store_secrets (store TEXT PRIMARY KEY, secret TEXT NOT NULL, set_at BIGINT NOT NULL);
CREATE TABLE store_events (store TEXT NOT NULL, event_id TEXT NOT NULL, at BIGINT NOT NULL,
  PRIMARY KEY (store, event_id));
CREATE TABLE orders (store TEXT NOT NULL, order_id TEXT NOT NULL, licence BIGINT NOT NULL, machines BIGINT NOT NULL,
  made_licence BIGINT NOT NULL, refunded BIGINT, at BIGINT NOT NULL, PRIMARY KEY (store, order_id));
CREATE TABLE mail (id SERIAL, kind TEXT NOT NULL, licence BIGINT NOT NULL, to_address TEXT NOT NULL,
  created BIGINT NOT NULL, tries BIGINT NOT NULL, next_try BIGINT NOT NULL, sent BIGINT, problem TEXT);
CREATE TABLE links (hash TEXT PRIMARY KEY, licence BIGINT NOT NULL, purpose TEXT NOT NULL, expires BIGINT NOT NULL,
  used BIGINT);
CREATE TABLE sessions (hash TEXT PRIMARY KEY, email_key TEXT NOT NULL, licences TEXT NOT NULL, csrf TEXT NOT NULL,
  created BIGINT NOT NULL, seen BIGINT NOT NULL);
INSERT INTO schema_version (version) VALUES (1), (2), (3), (4), (5), (6);
)";

    // The search goes on after the text just put in. "BIGSERIAL PRIMARY KEY" contains SERIAL
    // itself, so searching again from the same place would find it without end. The 6 is the
    // length of SERIAL.
    for (auto at = sql.find ("SERIAL"); at != std::string::npos; at = sql.find ("SERIAL", at + serial.size()))
        sql.replace (at, 6, serial);

    return sql;
}

// There is no SetUp that adds a product, unlike in Lifecycle: the database has to be still empty
// so that the test can lay down the old tables itself.
class Upgrade : public testing::TestWithParam<std::string>
{
protected:
    TestDatabase database { GetParam() };
};

// A database that an older server kept, whose newest licence was deleted, and an order whose
// licence was deleted before that: brought up to date, it keeps every licence with its number and
// machines, and gives none of those numbers again.
TEST_P (Upgrade, ANumberDeletedBeforeTheUpgradeIsNotGivenAgain)
{
    auto& db = database.db;
    // No number is given, so the database hands them out in order: Ann 1, Bob 2, Cy 3, Dee 4.
    auto licence = [] (const std::string& email)
    {
        return "INSERT INTO licences (product, email, email_key, user_name, machines, password_hash, created) VALUES"
               " ('com.example.synth', '" +
               email + "', '" + email + "', '', 2, '', 1);";
    };
    // SQLite gives a plain INTEGER PRIMARY KEY the highest number in the table plus one, so with 4
    // and 3 deleted it would next give 3 again. That 4 was ever used shows just in the order o-4,
    // and that 3 was used just in the event, so the upgrade has to look beyond the licences table.
    auto made =
        sql (database, schemaSix (GetParam() == "sqlite" ? "INTEGER PRIMARY KEY" : "BIGSERIAL PRIMARY KEY") +
                           "INSERT INTO products (id, key_path, created) VALUES ('com.example.synth', '" +
                           privateKeyIn (database.folder.path) + "', 1);" + licence ("ann@example.com") +
                           licence ("bob@example.com") + licence ("cy@example.com") + licence ("dee@example.com") +
                           "INSERT INTO machines VALUES (2, 'M1', 'Linux', 1, 1);"
                           "INSERT INTO orders VALUES ('generic', 'o-4', 4, 2, 1, NULL, 1);"
                           "DELETE FROM licences WHERE id = 4;"
                           "DELETE FROM licences WHERE id = 3;"
                           "INSERT INTO events (at, actor, action, licence, product, email, email_key)"
                           " VALUES (1, 'command:vendor', 'licence-delete', 3, 'com.example.synth',"
                           " 'cy@example.com', 'cy@example.com');");
    ASSERT_EQ (made.status, 0) << made.err;

    auto add = [&] (const std::string& email)
    {
        return unlockd ({ "licence", "add", "--db", db, "--product", product, "--email", email, "--machines", "1",
                          "--no-password" })
            .status;
    };
    // The first command to open the old database, so the upgrade happens here. Eve gets 5, is
    // deleted, and Fay gets 6: a number deleted after the upgrade is not given again either.
    ASSERT_EQ (add ("eve@example.com"), 0);
    ASSERT_EQ (unlockd ({ "licence", "delete", "--db", db, "--product", product, "--email", "eve@example.com" }).status,
               0);
    ASSERT_EQ (add ("fay@example.com"), 0);

    auto numbers = sql (database, "SELECT id, email FROM licences ORDER BY id");
    EXPECT_EQ (numbers.out, "1|ann@example.com\n2|bob@example.com\n6|fay@example.com\n") << numbers.err;
    // At least 8 and not exactly 8, so that a later schema version does not break this test.
    EXPECT_GE (std::stoi (sql (database, "SELECT MAX(version) FROM schema_version").out), 8);
    auto machines = unlockd ({ "machine", "list", "--db", db, "--product", product, "--email", "bob@example.com" });
    // Machine M1 was recorded under number 2, so finding it with Bob shows that his licence and
    // its machine still belong together after the upgrade.
    EXPECT_EQ (rowsOf (machines.out).substr (0, 3), "M1\t") << machines.err;
    // Bob's licence still has a machine that refers to it, so this checks that the upgraded tables
    // let such a licence be deleted.
    EXPECT_EQ (unlockd ({ "licence", "delete", "--db", db, "--product", product, "--email", "bob@example.com" }).status,
               0);
}

INSTANTIATE_TEST_SUITE_P (Databases, Upgrade, testing::Values ("sqlite", "postgresql"));
} // namespace
