// The dashboard's customers on both databases: the search, a customer's page and each action on it,
// in Debian's chromium (tests/npm/vendor-customer.js), checked against the vendor's own commands and
// the customer's own pages.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "unlock_server_process.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace
{
// Goes to each vendor user on standard input and to the browser script as an argument, and must
// not turn up in the server's log at the end.
const std::string vendorPassword = "the vendor's long password";
// Markup, an ampersand and both kinds of quote, so that a page which puts the name in unescaped
// gives itself away.
const std::string productName = "Synth <b>&\"'";
const std::string customer = "o'brien&co@example.com";
const std::string userName = "Cat <b>&\"' O'Brien";
const std::string buyer = "dog@example.com";
const std::string order = "ord-1001";
const std::string reason = "Refunded <b>twice</b> & \"closed\" 'now'";

// Each database runs the test in a fixture of its own, so nothing carries over from one to the
// other.
class VendorCustomers : public testing::TestWithParam<std::string>
{
protected:
    // Takes the arguments by value, since it adds to them. They must not be empty, as the first
    // word is read to place the option.
    Outcome run (std::vector<std::string> args, const std::string& input = {})
    {
        args.insert (args.begin() + (args[0] == "vendor" ? 3 : 2), { "--db", database.db });
        return unlockd (args, input.empty() ? StandardInput() : inputOf (input));
    }

    TestDatabase database { GetParam() };
};

TEST_P (VendorCustomers, EveryActionFromTheCustomersPageInChromium)
{
    ASSERT_EQ (addProduct (database).status, 0);
    ASSERT_EQ (run ({ "product", "update", "--product", product, "--name", productName }).status, 0);

    // The first pair is spelled out so that the list's element type can be deduced; the second
    // takes its type from it.
    for (auto [email, role] : { std::pair { "owner@example.com", "owner" }, { "support@example.com", "support" } })
        ASSERT_EQ (run ({ "vendor", "user", "add", "--email", email, "--role", role }, vendorPassword + "\n").status,
                   0);

    ASSERT_EQ (
        run ({ "licence", "add", "--product", product, "--email", customer, "--machines", "2", "--user", userName },
             "pw-secret\n")
            .status,
        0);
    // Sixty more, for the search's pages.
    ScratchFolder folder;
    std::string csv = "product,email,user,machines,expires\n";

    // The padding keeps the addresses in number order when sorted as text: 7 gives many-07, before
    // many-10. User and expiry stay empty.
    for (int i = 0; i < 60; ++i)
        csv += std::string (product) + ",many-" + (i < 10 ? "0" : "") + std::to_string (i) + "@example.com,,1,\n";

    auto file = folder.path + "/many.csv";
    FILE* out = std::fopen (file.c_str(), "w");
    ASSERT_NE (out, nullptr);
    std::fputs (csv.c_str(), out);
    // Closing flushes the rows to disk, which the import below needs.
    std::fclose (out);
    auto imported = run ({ "licence", "import", file });
    ASSERT_EQ (imported.status, 0) << imported.err;
    ASSERT_EQ (addGenericShop (database), "");

    // Port 0 lets the system pick a free one, and server.port then holds it.
    UnlockServer server ({ "--db", database.db, "--listen", "127.0.0.1:0" });
    ASSERT_NE (server.port, 0) << server.log();
    purchase (server.port, order, buyer);
    ASSERT_EQ (run ({ "licence", "list" }).out.find (buyer) != std::string::npos, true) << server.log();

    // Two machines fill the licence's limit of 2. With position 0, rfind tests only the start of
    // the reply.
    for (auto machine : { "MACHINE-A", "MACHINE-B" })
        ASSERT_EQ (post (server.port, form (customer, "pw-secret", machine)).rfind ("200 <", 0), 0u);

    auto shots = GetParam() == "sqlite" ? std::string (RSAHEX_SCREENSHOTS) : std::string();
    mkdir (RSAHEX_SCREENSHOTS, 0755);
    auto browser = runProgram (RSAHEX_NODE,
                               { std::string (RSAHEX_NPM_DIR) + "/vendor-customer.js",
                                 "http://127.0.0.1:" + std::to_string (server.port), RSAHEX_UNLOCKD_EXECUTABLE,
                                 database.db, shots, product, productName, "owner@example.com", "support@example.com",
                                 vendorPassword, customer, "pw-secret", userName, buyer, order, reason },
                               300);
    // Not an ASSERT, so that after a failed browser run the server is still stopped and its log
    // checked.
    EXPECT_EQ (browser.status, 0) << browser.out << browser.err;
    EXPECT_EQ (server.stop(), 0);
    EXPECT_EQ (server.log().find (vendorPassword), std::string::npos);

    // Each action is logged by its name, the refusals too.
    for (auto outcome :
         { "search", "customer", "licence-update", "licence-update-refused", "machine-free", "licence-revoke",
           "licence-restore", "session-end", "mail-resend", "licence-delete-asked", "licence-delete", "role-refused" })
        EXPECT_NE (server.log().find (std::string ("\" ") + outcome + "\n"), std::string::npos) << outcome;
}

INSTANTIATE_TEST_SUITE_P (Databases, VendorCustomers, testing::Values ("sqlite", "postgresql"));
} // namespace
