// The dashboard's settings pages on both databases: each change made in Debian's chromium shows in the
// command's own list and in the audit trail as vendor:ADDRESS; a support user's POSTs change nothing;
// and through HTTP, forms refused for what they hold.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "unlock_server_process.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cctype>
#include <fstream>
#include <map>
#include <set>
#include <sys/stat.h>

namespace
{
using Json = nlohmann::json;

// The same constants feed the commands' standard input and the browser script's arguments, and are
// then searched for in the server's log, so the three uses can't drift apart.
const std::string ownerPassword = "the owner's long password";
const std::string supportPassword = "support's long password";
const std::string shopSecret = "whsec_typed-into-the-page";
// These are the characters that HTML must escape. The text serves as the name of an offer, a token
// and a product, and the lists have to give it back unchanged, with no entity such as &amp; left
// in it.
const std::string marked = "<b>&\"'";

class VendorSettings : public testing::TestWithParam<std::string>
{
protected:
    // Puts --db after the command's own words, which are three for the vendor user commands and
    // two for the others: product add --product X runs as product add --db FILE --product X. The
    // arguments must not be empty, since the first one decides the place. A two-word vendor
    // command would get --db in the wrong place.
    Outcome run (std::vector<std::string> args, const std::string& input = {})
    {
        args.insert (args.begin() + (args[0] == "vendor" ? 3 : 2), { "--db", database.db });
        return unlockd (args, input.empty() ? StandardInput() : inputOf (input));
    }

    // Runs a list command with --json added and parses what it prints. Text that is not JSON gives
    // a discarded value here and not an exception, because the last argument of parse turns
    // exceptions off.
    Json list (const std::vector<std::string>& command)
    {
        auto args = command;
        args.push_back ("--json");
        auto listed = run (args);
        EXPECT_EQ (listed.status, 0) << listed.err;
        return Json::parse (listed.out, nullptr, false);
    }

    // The starting state for the browser: a product, one user of each role and a token named kept,
    // which support must fail to revoke. A failed ASSERT here keeps the test's body from running.
    void SetUp() override
    {
        ASSERT_EQ (addProduct (database).status, 0);
        ASSERT_EQ (
            run ({ "vendor", "user", "add", "--email", "owner@example.com", "--role", "owner" }, ownerPassword + "\n")
                .status,
            0);
        ASSERT_EQ (run ({ "vendor", "user", "add", "--email", "support@example.com", "--role", "support" },
                        supportPassword + "\n")
                       .status,
                   0);
        ASSERT_EQ (run ({ "token", "add", "--name", "kept" }).status, 0);
    }

    // Made anew for each test, on the database that the test's parameter names.
    TestDatabase database { GetParam() };
};

// The SHA-256 of the fixture's modulus as its public key file writes it, by coreutils.
std::string modulusSha256()
{
    // The shell takes the path as $0, the first argument after the -c text. The modulus is the
    // second field at the comma, and its newline is dropped so that the digest covers the digits
    // alone. sha256sum prints 64 hex digits before the file name, and those are kept.
    auto path = std::string (RSAHEX_KEYS_DIR) + "/rsa1024.public";
    auto made = runProgram ("/bin/sh", { "-c", "cut -d, -f2 \"$0\" | tr -d '\\n' | sha256sum", path }, 10);
    return made.out.substr (0, 64);
}

// The fixture's private key as another tool may write it: upper-case hex after 0x, a zero before the
// modulus. Its fingerprint is the same key's.
std::string keyWrittenOtherwise (const std::string& folder)
{
    auto text = fixtureKey ("rsa1024.private");
    text = text.substr (0, text.find ('\n'));

    // Upper-casing comes before the 0x prefixes are written, so their x stays lower-case: a line
    // ab,cd ends up as 0xAB, 0x00CD.
    for (auto& c : text)
        c = (char) std::toupper ((unsigned char) c);

    auto comma = text.find (',');
    auto path = folder + "/upper.private";
    // The stream is a temporary, closed at the end of this statement, so the whole key is on disk
    // before the mode changes.
    std::ofstream (path) << "0x" << text.substr (0, comma) << ", 0x00" << text.substr (comma + 1) << "\n";
    chmod (path.c_str(), 0600);
    return path;
}

TEST_P (VendorSettings, AnOwnersChangesShowInTheCommandsListsAndSupportsAreRefused)
{
    // This product is added before the server starts and com.example.later after it, so the
    // products page has both a key that is loaded and one that is not.
    auto added = run ({ "product", "add", "--product", "com.example.upper", "--private-key",
                        keyWrittenOtherwise (database.folder.path) });
    ASSERT_EQ (added.status, 0) << added.err;
    ASSERT_EQ (addGenericShop (database), "");
    UnlockServer server ({ "--db", database.db, "--listen", "127.0.0.1:0" });
    ASSERT_NE (server.port, 0) << server.log();
    // Bought before the browser edits the offer. The licence list is compared with this purchase
    // at the end.
    ASSERT_NE (purchase (server.port, "before-the-page", "cat@example.com").find ("licence-made"), std::string::npos);
    // Its key is loaded on the next SIGHUP: until then, no fingerprint.
    ASSERT_EQ (run ({ "product", "add", "--product", "com.example.later", "--private-key",
                      privateKeyIn (database.folder.path) })
                   .status,
               0);
    // Only the SQLite run passes a folder for screenshots; the PostgreSQL run passes an empty
    // string. The result of mkdir is ignored because the folder may already be there.
    auto shots = GetParam() == "sqlite" ? std::string (RSAHEX_SCREENSHOTS) : std::string();
    mkdir (RSAHEX_SCREENSHOTS, 0755);
    auto browser = runProgram (RSAHEX_NODE,
                               { std::string (RSAHEX_NPM_DIR) + "/vendor-settings.js",
                                 "http://127.0.0.1:" + std::to_string (server.port), "owner@example.com", ownerPassword,
                                 "support@example.com", supportPassword, shots, modulusSha256(), shopSecret },
                               300);
    EXPECT_EQ (browser.status, 0) << browser.out << browser.err;

    // The shop now signs with the secret typed into the page, and the one before is refused.
    EXPECT_EQ (purchase (server.port, "after-the-page", "dog@example.com").find ("licence-made"), std::string::npos);
    // The signature covers the exact bytes, so one variable is both hashed and posted. A change of
    // spacing in only one of them would break the match.
    auto body = R"({"event": "purchase", "id": "signed-anew", "offer": "synth-2", "email": "dog@example.com",)"
                R"( "order": "signed-anew"})";
    auto signedAnew = httplib::Client ("127.0.0.1", server.port)
                          .Post ("/webhooks/generic", { { "X-Signature", "sha256=" + hmacHex (shopSecret, body) } },
                                 body, "application/json");
    ASSERT_TRUE (signedAnew);
    EXPECT_NE (signedAnew->body.find ("licence-made"), std::string::npos) << signedAnew->body;
    EXPECT_EQ (server.stop(), 0);

    for (auto& secret : { ownerPassword, supportPassword, shopSecret, std::string ("the helper's password") })
        EXPECT_EQ (server.log().find (secret), std::string::npos) << secret;

    EXPECT_EQ (server.log().find ("ru_"), std::string::npos) << "a token in the log";

    // Keyed by name, so the checks don't depend on the list's order. The count is checked as well,
    // and a name that is absent reads as null and fails its comparison.
    std::map<std::string, Json> offers;

    for (auto& offer : list ({ "offer", "list" }))
        offers[offer["name"]] = offer;

    ASSERT_EQ (offers.size(), 3u);
    // The whole object is compared, so a field added to the list's output has to be added here
    // too. Ids that were not filled in must come out as null, not as empty strings.
    EXPECT_EQ (offers[marked], (Json { { "name", marked },
                                       { "product", "com.example.synth" },
                                       { "machines", 3 },
                                       { "days", 30 },
                                       { "stripe-payment-link", "plink_one" },
                                       { "lemonsqueezy-variant", nullptr },
                                       { "state", "on-sale" },
                                       { "paddle-price", nullptr },
                                       { "fastspring-product", nullptr },
                                       { "woocommerce-product", nullptr },
                                       { "grace-days", nullptr } }))
        << offers[marked].dump();
    EXPECT_EQ (offers["yearly"]["days"], 365);
    EXPECT_EQ (offers["yearly"]["state"], "retired");
    EXPECT_EQ (offers["synth-2"]["state"], "on-sale") << "support retired an offer";
    EXPECT_EQ (offers["synth-2"]["machines"], 5);

    // What was bought before the change keeps what it gave; the purchase after it gets the new offer.
    std::map<std::string, Json> licences;

    for (auto& licence : list ({ "licence", "list" }))
        licences[licence["email"]] = licence;

    // synth-2 allowed 2 machines when cat bought and 5 when dog did, so an edit that reached back
    // into existing licences would turn 0/2 into 0/5.
    EXPECT_EQ (licences["cat@example.com"]["machines"], "0/2");
    EXPECT_EQ (licences["dog@example.com"]["machines"], "0/5");

    auto shops = list ({ "store", "list" });
    // Compares two booleans: secret-set must be a string for the generic shop, and must not be one
    // for any other shop.
    for (auto& shop : shops)
        EXPECT_EQ (shop["secret-set"].is_string(), shop["store"] == "generic") << shops.dump();

    std::map<std::string, Json> tokens;

    for (auto& token : list ({ "token", "list" }))
        tokens[token["name"]] = token;

    ASSERT_EQ (tokens.size(), 2u);
    EXPECT_EQ (tokens["kept"]["state"], "active") << "support revoked a token";
    EXPECT_EQ (tokens[marked]["access"], "read-only");
    EXPECT_EQ (tokens[marked]["state"], "revoked");

    std::map<std::string, Json> products;

    for (auto& product : list ({ "product", "list" }))
        products[product["product"]] = product;

    ASSERT_EQ (products.size(), 3u);
    EXPECT_EQ (products["com.example.synth"]["name"], marked);
    EXPECT_EQ (products["com.example.synth"]["trial-days"], 14);
    EXPECT_EQ (products["com.example.synth"]["key-file-days"], 30);

    auto users = list ({ "vendor", "user", "list" });
    ASSERT_EQ (users.size(), 2u) << users.dump();
    EXPECT_EQ (users[0]["email"], "owner@example.com");
    EXPECT_EQ (users[1]["email"], "support@example.com");

    // The owner's changes, in order, each once; none of support's. The users' own sign-in, set-up and
    // sign-out are rows too, and are not changes.
    std::vector<std::string> actions;
    // These actions are skipped before the actor is looked at, since support's own sign-in is a
    // rightful row under support's address.
    const std::set<std::string> signingIn { "vendor-sign-in", "vendor-set-up", "vendor-sign-out" };

    for (auto& event : list ({ "event", "list" }))
    {
        if (signingIn.count (event["action"].get<std::string>()))
            continue;

        EXPECT_NE (event["actor"], "vendor:support@example.com") << event.dump();

        if (event["actor"] == "vendor:owner@example.com")
            actions.push_back (event["action"]);
    }

    // Compares the complete sequence, so a change recorded twice, left out or out of order fails.
    // Rows made by the set-up commands have another actor and never enter it.
    EXPECT_EQ (actions,
               (std::vector<std::string> { "offer-add", "offer-add", "offer-update", "offer-update", "offer-retire",
                                           "store-secret-replace", "token-add", "token-revoke", "product-update",
                                           "product-update", "vendor-user-add", "vendor-user-remove" }));
}

INSTANTIATE_TEST_SUITE_P (Databases, VendorSettings, testing::Values ("sqlite", "postgresql"));
} // namespace
