// A product's own requests beyond the stock unlock, driven over HTTP with exact form bodies on both
// databases: the machine's token at unlock, deactivation and its bound, renewal, trials, a machine
// whose ID changes, and the fields that are refused. Key files are read by JUCE's own client.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "key_file.h"
#include "key_loading.h"
#include "unlock_product.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <regex>

namespace
{
const long long day = 86400;
const std::string malformed = "400 <ERROR error=\"The request is malformed.\" code=\"malformed\"/>";

// What a reply says, read as XML.
struct Answer
{
    int status = 0;
    std::string code, key, token, text;
};

Answer readAnswer (const std::string& reply)
{
    Answer answer;
    auto space = reply.find (' ');
    answer.status = std::atoi (reply.substr (0, space).c_str());
    auto xml = juce::parseXML (juce::String (reply.substr (space + 1)));

    if (xml == nullptr)
        return answer;

    answer.code = xml->getStringAttribute ("code").toStdString();
    answer.text = xml->getStringAttribute (xml->hasTagName ("MESSAGE") ? "message" : "error").toStdString();

    if (auto key = xml->getChildByName ("KEY"))
        answer.key = key->getAllSubText().toStdString();

    if (auto renew = xml->getChildByName ("RENEW"))
        answer.token = renew->getStringAttribute ("token").toStdString();

    return answer;
}

// The expiry, in milliseconds, that JUCE's client finds in a key file on the machine: 0 for a key file
// that unlocks for good, -1 for one it does not take.
long long expiryOn (const std::string& keyFile, const std::string& machine, const std::string& productID = product)
{
    Product taker (productID, machine, juce::URL ("http://127.0.0.1:1/unlock"));

    if (! taker.applyKeyFile (juce::String (keyFile)))
        return -1;

    return taker.getExpiryTime().toMilliseconds();
}

// The SHA-256 of the text in hexadecimal, by Python's hashlib.
std::string sha256Hex (const std::string& text)
{
    auto ran =
        runProgram ("/usr/bin/python3",
                    { "-c", "import hashlib, sys; print(hashlib.sha256(sys.argv[1].encode()).hexdigest())", text });
    return ran.out.substr (0, 64);
}

class MachineRequests : public testing::TestWithParam<std::string>
{
protected:
    void SetUp() override
    {
        ASSERT_EQ (addProduct (database).status, 0);
        ASSERT_EQ (addLicence (db, "ann@example.com", 1).status, 0);
    }

    void TearDown() override
    {
        if (server != nullptr)
            EXPECT_EQ (server->stop(), 0) << server->log();
    }

    // The command with --db after its two words.
    Outcome run (std::vector<std::string> args)
    {
        args.insert (args.begin() + 2, { "--db", db });
        return unlockd (args);
    }

    Outcome onAnn (const std::string& first, const std::string& second, std::vector<std::string> more = {})
    {
        std::vector<std::string> args { first, second, "--product", product, "--email", "ann@example.com" };
        args.insert (args.end(), more.begin(), more.end());
        return run (args);
    }

    void serve (const std::vector<std::string>& more = {})
    {
        std::vector<std::string> args { "--db", db, "--listen", "127.0.0.1:0" };
        args.insert (args.end(), more.begin(), more.end());
        server = std::make_unique<UnlockServer> (args);
        ASSERT_NE (server->port, 0) << server->log();
    }

    std::string to (const std::string& path, const std::string& body)
    {
        return post (server->port, body, {}, path);
    }

    // The module's unlock: machs given, and a token asked for.
    Answer unlock (const std::string& mach, const std::string& machs = {}, const std::string& password = "pw-secret")
    {
        return readAnswer (to ("/unlock", form ("ann@example.com", password, mach) +
                                              "&machs=" + encoded (machs.empty() ? mach : machs) + "&renew=1"));
    }

    Answer deactivate (const std::string& mach, const std::string& machs = {},
                       const std::string& password = "pw-secret")
    {
        return readAnswer (
            to ("/deactivate", "product=" + encoded (product) + "&email=ann%40example.com&pw=" + encoded (password) +
                                   "&mach=" + encoded (mach) + (machs.empty() ? "" : "&machs=" + encoded (machs))));
    }

    Answer renew (const std::string& mach, const std::string& token, const std::string& machs = {})
    {
        return readAnswer (to ("/renew", "product=" + encoded (product) + "&mach=" + encoded (mach) +
                                             (machs.empty() ? "" : "&machs=" + encoded (machs)) + "&token=" + token));
    }

    Answer trial (const std::string& mach, const std::string& machs = {}, const std::string& productID = product)
    {
        return readAnswer (to ("/trial", "product=" + encoded (productID) + "&mach=" + encoded (mach) +
                                             (machs.empty() ? "" : "&machs=" + encoded (machs))));
    }

    std::string machines()
    {
        auto listed = rowsOf (onAnn ("machine", "list").out);
        std::string ids;

        for (std::smatch line; std::regex_search (listed, line, std::regex ("^([^\t\n]+)\t[^\n]*\n"));
             listed = line.suffix())
            ids += line[1].str() + " ";

        return ids;
    }

    // How many events of the action the audit trail holds.
    long long events (const std::string& action)
    {
        auto listed = run ({ "event", "list" }).out;
        long long count = 0;

        for (size_t at = 0; (at = listed.find ("\t" + action + "\t", at)) != std::string::npos; ++at)
            ++count;

        return count;
    }

    TestDatabase database { GetParam() };
    const std::string& db = database.db;
    std::unique_ptr<UnlockServer> server;
};

// The stock client's request is answered as it always was; the module's unlock gets a token, kept
// only as its SHA-256, that a later unlock of the machine replaces.
TEST_P (MachineRequests, AnUnlockWithRenewGivesATokenThatTheNextOneReplaces)
{
    serve();
    auto stock = to ("/unlock", form ("ann@example.com", "pw-secret", "M1"));
    EXPECT_EQ (stock.rfind ("200 <MESSAGE message=\"This machine is now unlocked.\"><KEY>", 0), 0u) << stock;
    EXPECT_EQ (stock.find ("code="), std::string::npos) << stock;
    EXPECT_EQ (stock.find ("RENEW"), std::string::npos) << stock;
    EXPECT_EQ (to ("/unlock", form ("ann@example.com", "wrong", "M1")),
               "200 <ERROR error=\"The e-mail address or the password is wrong.\"/>");

    auto first = unlock ("M1");
    EXPECT_EQ (first.code, "unlocked");
    EXPECT_TRUE (std::regex_match (first.token, std::regex ("[0-9a-f]{64}"))) << first.token;
    EXPECT_EQ (expiryOn (first.key, "M1"), 0);
    EXPECT_EQ (sql (database, "SELECT token_hash FROM machines").out, sha256Hex (first.token) + "\n");

    auto renewed = renew ("M1", first.token);
    EXPECT_EQ (renewed.code, "renewed");
    EXPECT_EQ (renewed.text, "This machine's licence is renewed.");
    EXPECT_EQ (expiryOn (renewed.key, "M1"), 0);
    EXPECT_EQ (renew ("M1", first.token).code, "renewed") << "the token stays good";

    auto second = unlock ("M1");
    EXPECT_EQ (second.code, "unlocked");
    EXPECT_NE (second.token, first.token);
    EXPECT_EQ (renew ("M1", first.token).code, "not-activated");
    EXPECT_EQ (renew ("M1", second.token).code, "renewed");

    // The token is the machine's: another machine, or another product, cannot use it.
    EXPECT_EQ (renew ("M2", second.token).code, "not-activated");
    EXPECT_EQ (readAnswer (to ("/renew", "product=com.example.other&mach=M1&token=" + second.token)).code,
               "not-activated");
    EXPECT_EQ (events ("machine-renew"), 3);
    EXPECT_EQ (server->log().find (second.token), std::string::npos);
}

TEST_P (MachineRequests, DeactivationFreesTheSeatWithinItsBound)
{
    serve ({ "--deactivations", "2" });
    auto m1 = unlock ("M1");
    ASSERT_EQ (m1.code, "unlocked");
    EXPECT_EQ (unlock ("M2").code, "machine-limit");

    EXPECT_EQ (deactivate ("M1", {}, "wrong").code, "wrong-password");
    EXPECT_EQ (deactivate ("M2").code, "not-activated");
    EXPECT_EQ (machines(), "M1 ");
    EXPECT_EQ (to ("/deactivate", "product=com.example.synth&email=ann%40example.com&pw=pw-secret&mach=M1"),
               "200 <MESSAGE message=\"This machine is no longer unlocked.\" code=\"deactivated\"/>");
    EXPECT_EQ (machines(), "");
    EXPECT_EQ (renew ("M1", m1.token).code, "not-activated") << "its token went with it";
    EXPECT_EQ (deactivate ("M1").code, "not-activated");

    // A second machine takes the seat; the bound is two in 30 days, whatever activates between.
    EXPECT_EQ (unlock ("M2").code, "unlocked");
    EXPECT_EQ (deactivate ("M2").code, "deactivated");
    EXPECT_EQ (unlock ("M1").code, "unlocked");
    auto limited = deactivate ("M1");
    EXPECT_EQ (limited.code, "deactivation-limit");
    EXPECT_EQ (limited.status, 200);
    EXPECT_EQ (machines(), "M1 ");

    // The vendor still frees it, and the customer pages' frees are counted apart.
    EXPECT_EQ (onAnn ("machine", "free", { "--machine", "M1" }).status, 0);
    EXPECT_EQ (events ("machine-deactivate"), 2);
    EXPECT_EQ (events ("wrong-password"), 1);
}

TEST_P (MachineRequests, TheDeactivationBoundIsCheckedAtStart)
{
    for (auto bad : { "1001", "-1", "x", "", "10000" })
    {
        auto ran = unlockd ({ "serve", "--db", db, "--listen", "127.0.0.1:0", "--deactivations", bad });
        EXPECT_EQ (ran.status, 1) << bad;
        EXPECT_EQ (untimed (ran.err),
                   std::string ("rsahex-unlockd: --deactivations takes a whole number of machines from 0 to"
                                " 1000, not '") +
                       bad + "'\n")
            << bad;
    }

    serve ({ "--deactivations", "0" });
    ASSERT_EQ (unlock ("M1").code, "unlocked");
    EXPECT_EQ (deactivate ("M1").code, "deactivation-limit");
}

// Key files that expire after the product's days, or the licence's own expiry when that is sooner;
// renewal refused once the licence is revoked or expired or the machine freed.
TEST_P (MachineRequests, RenewalGivesALaterKeyFileWhileTheLicenceStands)
{
    EXPECT_EQ (run ({ "product", "update", "--product", product }).err,
               "rsahex-unlockd: product update changes --private-key, --name, --key-file-days or --trial-days: "
               "give one\n");
    EXPECT_EQ (run ({ "product", "update", "--product", product, "--key-file-days", "3651" }).err,
               "rsahex-unlockd: --key-file-days takes a whole number of days from 0 to 3650, not '3651'\n");
    EXPECT_EQ (run ({ "product", "update", "--product", "com.example.none", "--key-file-days", "3" }).err,
               "rsahex-unlockd: there is no product com.example.none\n");
    ASSERT_EQ (run ({ "product", "update", "--product", product, "--key-file-days", "3" }).status, 0);
    EXPECT_EQ (rowsOf (run ({ "product", "list" }).out),
               std::string (product) + "\t" + database.folder.path + "/product.private\t-\t3\t0\n");
    serve();
    auto before = (long long) std::time (nullptr);
    auto unlocked = unlock ("M1");
    auto after = (long long) std::time (nullptr);
    ASSERT_EQ (unlocked.code, "unlocked");
    auto first = expiryOn (unlocked.key, "M1");
    EXPECT_GE (first, (before + 3 * day) * 1000);
    EXPECT_LE (first, (after + 3 * day) * 1000);
    EXPECT_EQ (expiryOn (unlocked.key, "M2"), -1);

    // The stock client's key file expires as well: every key file of the product does.
    auto stock = readAnswer (to ("/unlock", form ("ann@example.com", "pw-secret", "M1")));
    EXPECT_GE (expiryOn (stock.key, "M1"), (before + 3 * day) * 1000);

    ASSERT_EQ (run ({ "product", "update", "--product", product, "--key-file-days", "7" }).status, 0);
    auto renewed = renew ("M1", unlocked.token);
    ASSERT_EQ (renewed.code, "renewed");
    auto later = expiryOn (renewed.key, "M1");
    EXPECT_GE (later, (before + 7 * day) * 1000);
    EXPECT_LE (later, ((long long) std::time (nullptr) + 7 * day) * 1000);

    // A licence that expires sooner gives its own expiry: 00:00 UTC of its day.
    char date[16];
    auto soon = (time_t) (before + 2 * day);
    std::strftime (date, sizeof (date), "%Y-%m-%d", std::gmtime (&soon));
    ASSERT_EQ (onAnn ("licence", "update", { "--expires", date }).status, 0);
    std::tm midnight {};
    strptime (date, "%Y-%m-%d", &midnight);
    EXPECT_EQ (expiryOn (renew ("M1", unlocked.token).key, "M1"), (long long) timegm (&midnight) * 1000);

    ASSERT_EQ (onAnn ("licence", "revoke").status, 0);
    auto revoked = renew ("M1", unlocked.token);
    EXPECT_EQ (revoked.code, "revoked");
    EXPECT_EQ (revoked.key, "");
    ASSERT_EQ (onAnn ("licence", "restore").status, 0);
    EXPECT_EQ (renew ("M1", unlocked.token).code, "renewed");

    ASSERT_EQ (onAnn ("licence", "update", { "--expires", "2020-01-01" }).status, 0);
    EXPECT_EQ (renew ("M1", unlocked.token).code, "expired");
    ASSERT_EQ (onAnn ("licence", "update", { "--expires", "never" }).status, 0);
    EXPECT_EQ (renew ("M1", unlocked.token).code, "renewed");

    ASSERT_EQ (onAnn ("machine", "free", { "--machine", "M1" }).status, 0);
    EXPECT_EQ (renew ("M1", unlocked.token).code, "not-activated");

    // Off again: key files as the licence gives them.
    ASSERT_EQ (run ({ "product", "update", "--product", product, "--key-file-days", "0" }).status, 0);
    EXPECT_EQ (expiryOn (unlock ("M1").key, "M1"), 0);
}

// Wrong tokens count against the client address as wrong passwords do, on the product's other
// requests' own count: its unlocks, with the right password, go on.
TEST_P (MachineRequests, WrongTokensLockTheClient)
{
    serve();
    auto wrong = std::string (64, 'a');

    for (auto i = 0; i < 100; ++i)
        ASSERT_EQ (renew ("M1", wrong).code, "not-activated") << i;

    auto locked = renew ("M1", wrong);
    EXPECT_EQ (locked.code, "locked-client");
    EXPECT_EQ (locked.text.rfind ("Too many wrong passwords from your network address: try again after ", 0), 0u);
    EXPECT_EQ (unlock ("M1").code, "unlocked");
    EXPECT_EQ (events ("client-locked"), 1);
    EXPECT_EQ (events ("address-locked"), 0);
}

TEST_P (MachineRequests, ATrialOncePerMachineAndProduct)
{
    ASSERT_EQ (unlockd ({ "product", "add", "--db", db, "--product", "com.example.other", "--private-key",
                          privateKeyIn (database.folder.path) })
                   .status,
               0);
    serve ({ "--metrics-listen", "127.0.0.1:0" });
    EXPECT_EQ (to ("/trial", "product=com.example.synth&mach=M1"),
               "200 <ERROR error=\"This product has no trial.\" code=\"no-trial\"/>");
    EXPECT_EQ (trial ("M1", {}, "com.example.unknown").code, "no-trial");

    for (auto days : { "3651", "-1", "1.5", "" })
        EXPECT_EQ (run ({ "product", "update", "--product", product, "--trial-days", days }).err,
                   std::string ("rsahex-unlockd: --trial-days takes a whole number of days from 0 to 3650, not '") +
                       days + "'\n");

    ASSERT_EQ (run ({ "product", "update", "--product", product, "--trial-days", "14" }).status, 0);
    ASSERT_EQ (run ({ "product", "update", "--product", "com.example.other", "--trial-days", "1" }).status, 0);
    EXPECT_NE (run ({ "product", "list" }).out.find ("\t-\t0\t14\n"), std::string::npos);

    auto before = (long long) std::time (nullptr);
    auto started = readAnswer (to ("/trial", "product=com.example.synth&mach=m1&machs=m1%2CM1B&unknown=field"));
    auto after = (long long) std::time (nullptr);
    ASSERT_EQ (started.code, "trial");
    auto expiry = expiryOn (started.key, "M1");
    EXPECT_GE (expiry, (before + 14 * day) * 1000);
    EXPECT_LE (expiry, (after + 14 * day) * 1000);

    // Read with the product's public key: JUCE needs a user and an address in it.
    rsahex::Key publicKey;
    ASSERT_EQ (rsahex::readKeyFile (std::string (RSAHEX_KEYS_DIR) + "/rsa1024.public", "public", false, publicKey), "");
    auto xml = rsahex::keyFileXml (juce::String (started.key), publicKey);
    ASSERT_NE (xml, nullptr);
    auto data = rsahex::keyFileData (*xml);
    EXPECT_EQ (data.licensee, "Trial");
    EXPECT_EQ (data.email, "trial");
    EXPECT_EQ (data.machineNumbers.joinIntoString (","), "M1");

    // Any of the machine's IDs seen before counts; another product is a trial of its own.
    EXPECT_EQ (trial ("M1").code, "trial-used");
    EXPECT_EQ (trial ("M2", "M2,m1b").code, "trial-used");
    EXPECT_EQ (trial ("M3").code, "trial");
    EXPECT_EQ (trial ("M1", {}, "com.example.other").code, "trial");

    auto listed = rowsOf (run ({ "trial", "list" }).out);
    EXPECT_TRUE (std::regex_match (
        listed,
        std::regex ("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\tcom\\.example\\.synth\tM1,M1B\t127\\.0\\.0\\.1\t"
                    "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\n"
                    "[^\t]+\tcom\\.example\\.synth\tM3\t127\\.0\\.0\\.1\t[^\t]+\n"
                    "[^\t]+\tcom\\.example\\.other\tM1\t127\\.0\\.0\\.1\t[^\t]+\n")))
        << listed;
    EXPECT_EQ (run ({ "trial", "list", "--product", "com.example.other" }).out.find ("synth"), std::string::npos);
    EXPECT_EQ (events ("trial"), 3);

    auto log = server->log();
    auto line =
        log.substr (log.find ("metrics on "), log.find ('\n', log.find ("metrics on ")) - log.find ("metrics on "));
    httplib::Client metrics ("127.0.0.1", std::stoi (line.substr (line.rfind (':') + 1)));
    auto scraped = metrics.Get ("/metrics");
    ASSERT_TRUE (scraped);
    EXPECT_NE (scraped->body.find ("rsahex_machine_request_outcomes_total{route=\"trial\",outcome=\"trial\"} 3\n"),
               std::string::npos)
        << scraped->body;
    EXPECT_NE (scraped->body.find ("{route=\"trial\",outcome=\"trial-used\"} 2\n"), std::string::npos);
}

// A machine that the licence records under any of its IDs is that machine: no new seat, and the
// record follows its new first ID at the unlock and the deactivation, never at the renewal.
TEST_P (MachineRequests, AnIdChangeTakesNoSeatAndMovesTheRecord)
{
    serve();
    ASSERT_EQ (to ("/unlock", form ("ann@example.com", "pw-secret", "OLD")).rfind ("200 <MESSAGE", 0), 0u);
    EXPECT_EQ (unlock ("NEW", "NEW").code, "machine-limit") << "without the old ID it is another machine";

    auto moved = unlock ("NEW", "NEW,old");
    ASSERT_EQ (moved.code, "unlocked");
    EXPECT_EQ (expiryOn (moved.key, "NEW"), 0);
    EXPECT_EQ (machines(), "NEW ");

    // The renewal gives the key file of the ID the machine is recorded under, which it still has.
    auto renewed = renew ("NEWER", moved.token, "NEWER,NEW");
    ASSERT_EQ (renewed.code, "renewed");
    EXPECT_EQ (expiryOn (renewed.key, "NEW"), 0);
    EXPECT_EQ (expiryOn (renewed.key, "NEWER"), -1);
    EXPECT_EQ (machines(), "NEW ");
    EXPECT_EQ (renew ("ELSE", moved.token, "ELSE,OLD").code, "not-activated");

    EXPECT_EQ (deactivate ("LAST", "LAST,NEW").code, "deactivated");
    EXPECT_EQ (machines(), "");
    EXPECT_EQ (events ("machine-move"), 1);

    // A machine that holds two seats under two of its IDs keeps both: its renewal moves neither.
    ASSERT_EQ (onAnn ("licence", "update", { "--machines", "2" }).status, 0);
    ASSERT_EQ (unlock ("A").code, "unlocked");
    auto b = unlock ("B");
    ASSERT_EQ (b.code, "unlocked");
    auto both = renew ("A", b.token, "A,B");
    EXPECT_EQ (both.code, "renewed");
    EXPECT_EQ (expiryOn (both.key, "B"), 0);
    EXPECT_EQ (expiryOn (both.key, "A"), -1);
    EXPECT_EQ (machines(), "A B ");
}

// Each new machine names the ID recorded last, as the customer's page shows it. Moves and
// deactivations share one bound in any 30 days: past it the request gets the key file of the ID
// recorded, which unlocks only a machine that has it, so a licence of one machine gives at most
// 1 + 2 machines a working key file in 30 days, whatever the requests claim.
TEST_P (MachineRequests, MovesToOtherIdsAreBoundAsDeactivationsAre)
{
    serve ({ "--deactivations", "2" });
    ASSERT_EQ (unlock ("PC0").code, "unlocked");
    auto working = 1;

    for (auto i = 1; i <= 5; ++i)
    {
        auto recorded = machines();
        recorded.pop_back();
        auto pc = "PC" + std::to_string (i);
        auto answer = unlock (pc, pc + "," + recorded);
        ASSERT_EQ (answer.code, "unlocked") << pc;
        EXPECT_EQ (expiryOn (answer.key, recorded), i <= 2 ? -1 : 0) << pc;
        working += expiryOn (answer.key, pc) == 0 ? 1 : 0;

        // The token goes with the key file: to the ID the machine is recorded under.
        EXPECT_EQ (renew (i <= 2 ? pc : recorded, answer.token).code, "renewed") << pc;
    }

    EXPECT_EQ (working, 3);
    EXPECT_EQ (machines(), "PC2 ");
    EXPECT_EQ (events ("machine-move"), 2);
    EXPECT_EQ (deactivate ("PC2").code, "deactivation-limit");

    // A deactivation uses the bound as well; 30 days on, a move may be made again.
    ASSERT_EQ (sql (database, "UPDATE events SET at = at - 31 * 86400 WHERE action = 'machine-move'").status, 0);
    EXPECT_EQ (deactivate ("PC2").code, "deactivated");
    ASSERT_EQ (unlock ("PC6").code, "unlocked");
    auto moved = unlock ("PC7", "PC7,PC6");
    EXPECT_EQ (expiryOn (moved.key, "PC7"), 0);
    auto refused = unlock ("PC8", "PC8,PC7");
    EXPECT_EQ (expiryOn (refused.key, "PC8"), -1);
    EXPECT_EQ (expiryOn (refused.key, "PC7"), 0);
    EXPECT_EQ (machines(), "PC7 ");
}

// An audit trail kept for fewer days than the bound's 30 keeps the moves and frees the bounds count:
// pruning them would give the licence its bound again every day.
TEST_P (MachineRequests, APrunedAuditTrailGivesNoMovesBack)
{
    serve ({ "--deactivations", "2", "--keep-audit-days", "1" });
    ASSERT_EQ (unlock ("PC0").code, "unlocked");
    EXPECT_EQ (expiryOn (unlock ("PC1", "PC1,PC0").key, "PC1"), 0);
    EXPECT_EQ (expiryOn (unlock ("PC2", "PC2,PC1").key, "PC2"), 0);
    EXPECT_EQ (server->stop(), 0) << server->log();

    // Two days on, as the audit trail counts them: the moves are within 30 days, past 1.
    ASSERT_EQ (sql (database, "UPDATE events SET at = at - 2 * 86400").status, 0);
    serve ({ "--deactivations", "2", "--keep-audit-days", "1" });
    ASSERT_TRUE (awaitText ([&] { return server->log(); }, "rsahex-unlockd: pruned ")) << server->log();
    EXPECT_EQ (events ("machine-move"), 2);
    auto refused = unlock ("PC3", "PC3,PC2");
    EXPECT_EQ (expiryOn (refused.key, "PC3"), -1);
    EXPECT_EQ (expiryOn (refused.key, "PC2"), 0);
    EXPECT_EQ (deactivate ("PC2").code, "deactivation-limit");
    EXPECT_EQ (machines(), "PC2 ");
}

// Moves of all four machines sent at once to two servers of one database, each under several new
// IDs: no more than the bound is moved, and every other answer names an ID recorded before.
TEST_P (MachineRequests, MovesAtOnceToTwoServersPassNoBound)
{
    ASSERT_EQ (onAnn ("licence", "update", { "--machines", "4" }).status, 0);
    serve ({ "--deactivations", "2" });
    UnlockServer second ({ "--db", db, "--listen", "127.0.0.1:0", "--deactivations", "2" });
    ASSERT_NE (second.port, 0) << second.log();
    const std::vector<std::string> old { "A", "B", "C", "D" };

    for (auto& id : old)
        ASSERT_EQ (unlock (id).code, "unlocked");

    auto replies = allAtOnce (24,
                              [&] (size_t i)
                              {
                                  auto pc = "N" + std::to_string (i);
                                  return post (i % 2 ? second.port : server->port,
                                               form ("ann@example.com", "pw-secret", pc) +
                                                   "&machs=" + encoded (pc + "," + old[i % 4]));
                              });
    std::map<std::string, int> outcomes;

    for (size_t i = 0; i < replies.size(); ++i)
    {
        auto answer = readAnswer (replies[i]);
        ++outcomes[std::to_string (expiryOn (answer.key, "N" + std::to_string (i))) + " " + answer.code];
    }

    // A move, a key file of the ID recorded, or a new machine with no seat left.
    EXPECT_EQ (outcomes["0 unlocked"], 2);
    EXPECT_EQ (outcomes["0 unlocked"] + outcomes["-1 unlocked"] + outcomes["-1 machine-limit"], 24);
    EXPECT_EQ (events ("machine-move"), 2);
    auto recorded = machines();
    EXPECT_EQ (std::count (recorded.begin(), recorded.end(), ' '), 4) << recorded;
    EXPECT_EQ (second.stop(), 0) << second.log();
}

// A token read from a copy of the product's saved state renews the machine it was given to, and
// never moves the seat to the machine that sends it.
TEST_P (MachineRequests, AStolenTokenMovesNoSeat)
{
    serve();
    auto victim = unlock ("VICTIM-PC");
    ASSERT_EQ (victim.code, "unlocked");

    auto thief = renew ("THIEF-PC", victim.token, "THIEF-PC,VICTIM-PC");
    EXPECT_EQ (thief.code, "renewed");
    EXPECT_EQ (expiryOn (thief.key, "THIEF-PC"), -1);
    EXPECT_EQ (machines(), "VICTIM-PC ");
    EXPECT_EQ (renew ("VICTIM-PC", victim.token).code, "renewed");
    EXPECT_EQ (events ("machine-move"), 0);
}

// Trials of one machine sent at once, under two of its IDs, start one: the product's row is taken
// in turn on PostgreSQL as SQLite's write lock takes every transaction.
TEST_P (MachineRequests, TrialsOfOneMachineAtOnceStartOne)
{
    ASSERT_EQ (run ({ "product", "update", "--product", product, "--trial-days", "7" }).status, 0);
    serve();
    auto trials = allAtOnce (40, [&] (size_t i) { return trial ("T" + std::to_string (i % 2), "T0,T1").code; });
    EXPECT_EQ (std::count (trials.begin(), trials.end(), "trial"), 1);
    EXPECT_EQ (std::count (trials.begin(), trials.end(), "trial-used"), 39);
    EXPECT_EQ (events ("trial"), 1);
}

// Every field bounded as the unlock's are; nothing refused is recorded.
TEST_P (MachineRequests, MalformedAndOverLongFieldsAreRefused)
{
    serve();
    auto token = std::string (64, 'a');
    auto nine = std::string ("M1,M2,M3,M4,M5,M6,M7,M8,M9");
    auto longId = std::string (129, 'X');
    auto unlockForm = form ("ann@example.com", "pw-secret", "M1");
    const std::vector<std::pair<std::string, std::string>> cases = {
        { "/unlock", unlockForm + "&machs=" + encoded (nine) },
        { "/unlock", unlockForm + "&machs=M2" },
        { "/unlock", unlockForm + "&machs=M1,,M2" },
        { "/unlock", unlockForm + "&machs=M1,M%202" },
        { "/unlock", unlockForm + "&machs=M1,M2;M3" },
        { "/unlock", unlockForm + "&machs=M1," + longId },
        { "/unlock", unlockForm + "&machs=M1," + std::string (1100, 'X') },
        { "/unlock", unlockForm + "&renew=2" },
        { "/unlock", unlockForm + "&renew=1&renew=1" },
        { "/deactivate", "product=com.example.synth&email=ann%40example.com&mach=M1" },
        { "/deactivate", "product=com.example.synth&email=ann%40example.com&pw=pw-secret&mach=M1&machs=" + nine },
        { "/renew", "product=com.example.synth&mach=M1" },
        { "/renew", "product=com.example.synth&mach=M1&token=" + token.substr (1) },
        { "/renew", "product=com.example.synth&mach=M1&token=" + token + "a" },
        { "/renew", "product=com.example.synth&mach=M1&token=" + std::string (64, 'A') },
        { "/renew", "product=com.example.synth&token=" + token },
        { "/renew", "product=" + std::string (257, 'p') + "&mach=M1&token=" + token },
        { "/trial", "product=com.example.synth" },
        { "/trial", "product=com.example.synth&mach=A%2CB" },
        { "/trial", "product=com.example.synth&mach=" + longId },
        { "/trial", "product=com.example.synth&mach=M1&machs=" + nine },
        { "/trial", "product=com.example.synth&mach=M1&mach=M2" },
        { "/trial", "product=com.example.synth&mach=M1&machs=M1%00" },
    };

    for (auto& [path, body] : cases)
        EXPECT_EQ (to (path, body), malformed) << path << " " << body;

    // Eight IDs are taken, and the stock form's malformed reply has no code.
    EXPECT_EQ (unlock ("M1", "M1,M2,M3,M4,M5,M6,M7," + std::string (128, 'X')).code, "unlocked");
    EXPECT_EQ (to ("/unlock", "product=com.example.synth&email=ann%40example.com&mach=M1"),
               "400 <ERROR error=\"The request is malformed.\"/>");
    EXPECT_EQ (machines(), "M1 ");
    EXPECT_EQ (run ({ "trial", "list" }).out, "time\tproduct\tmachines\tclient\texpires\n");
}

INSTANTIATE_TEST_SUITE_P (Databases, MachineRequests, testing::Values ("sqlite", "postgresql"));
} // namespace
