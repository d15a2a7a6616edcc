// A Linux product built without curl, whose request arrives two bytes short: it is told why, and
// nothing is recorded.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "unlock_product.h"

#include <gtest/gtest.h>

namespace
{
// Sets up a product and a licence with the command-line tool, starts a server on that same
// database, then has a product ask it for an unlock with the right address and password, so wrong
// credentials cannot explain the failure.
TEST (ProductWithoutCurl, IsToldToBeBuiltWithCurlAndNothingIsRecorded)
{
    TestDatabase database ("sqlite");
    auto& db = database.db;
    ASSERT_EQ (unlockd ({ "product", "add", "--db", db, "--product", "com.example.synth", "--private-key",
                          privateKeyIn (database.folder.path) })
                   .status,
               0);
    ASSERT_EQ (unlockd ({ "licence", "add", "--db", db, "--product", "com.example.synth", "--email", "ann@example.com",
                          "--machines", "3" },
                        inputOf ("correct horse\n"))
                   .status,
               0);
    // Port 0 lets the system pick a free port, and server.port holds the one chosen.
    UnlockServer server ({ "--db", db, "--listen", "127.0.0.1:0" });
    ASSERT_NE (server.port, 0) << server.log();

    Product product ("com.example.synth", "L1A2B3C4D5", juce::URL (server.url()));
    auto result = product.attemptWebserverUnlock ("ann@example.com", "correct horse");
    EXPECT_FALSE (result.succeeded);
    EXPECT_EQ (result.errorMessage,
               "This product's request arrived cut short: it must be built with JUCE_USE_CURL=1 to unlock online.");
    // The list is read straight from the database: 0/3 means none of the three machines was taken
    // by the refused request.
    EXPECT_EQ (unlockd ({ "licence", "list", "--db", db }).out,
               "product\temail\tuser\tmachines\texpires\tstate\n"
               "com.example.synth\tann@example.com\tann@example.com\t0/3\tnever\tactive\n");
    EXPECT_EQ (server.stop(), 0);
}
} // namespace
