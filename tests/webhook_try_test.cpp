// webhook try against a running server, for each shop and on both databases: the purchase it signs is
// acted on once, its --refund takes it back, and a wrong secret is refused and changes nothing.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "unlock_server_process.h"

#include <gtest/gtest.h>

#include <regex>

namespace
{
class WebhookTry : public testing::TestWithParam<std::string>
{
protected:
    void SetUp() override
    {
        ASSERT_EQ (addProduct (database).status, 0);
        ASSERT_EQ (unlockd ({ "offer", "add", "--db", database.db, "--name", "synth-2", "--product", product,
                              "--machines", "2", "--stripe-payment-link", "plink_try", "--lemonsqueezy-variant", "777",
                              "--fastspring-product", "synth-two", "--woocommerce-product", "42" })
                       .status,
                   0);
        ASSERT_EQ (unlockd ({ "offer", "add", "--db", database.db, "--name", "plain", "--product", product,
                              "--machines", "1" })
                       .status,
                   0);

        for (auto shop : { "stripe", "lemonsqueezy", "generic", "fastspring", "woocommerce" })
            ASSERT_EQ (unlockd ({ "store", "secret", "--db", database.db, "--store", shop },
                                inputOf (std::string ("secret-of-") + shop + "\n"))
                           .status,
                       0);

        server = std::make_unique<UnlockServer> (
            std::vector<std::string> { "--db", database.db, "--listen", "127.0.0.1:0" });
        ASSERT_NE (server->port, 0) << server->log();
    }

    Outcome tryShop (const std::string& shop, const std::string& offer, const std::string& email,
                     const std::string& secret, bool refund = false)
    {
        std::vector<std::string> args { "webhook", "try",     "--db", database.db, "--store",
                                        shop,      "--offer", offer,  "--email",   email };

        if (refund)
            args.push_back ("--refund");

        args.push_back ("http://127.0.0.1:" + std::to_string (server->port) + "/webhooks/" + shop);
        return unlockd (args, inputOf (secret + "\n"));
    }

    TestDatabase database { GetParam() };
    std::unique_ptr<UnlockServer> server;
};

// The answer's second line, after "purchase ORDER: STATUS".
std::string answerOf (const Outcome& ran)
{
    std::smatch found;
    std::regex form ("(purchase|refund of) try_[0-9a-f]{16}: ([0-9]+)\n([^]*)\n");
    return std::regex_match (ran.out, found, form) ? found[2].str() + " " + found[3].str() : "unread: " + ran.out;
}

TEST_P (WebhookTry, EachShopsSignedEventIsActedOnAsTheShopsOwn)
{
    // FastSpring answers with the IDs of the events it processed, one a line; the others with the outcome.
    const std::string fastSpringAnswer = "200 evt_try_";
    const struct
    {
        std::string shop, offer, email, made, replayed, revoked;
    } cases[] = {
        { "stripe", "synth-2", "sue@example.com" },
        { "stripe", "plain", "pat@example.com" }, // no payment link: the offer in the metadata
        { "lemonsqueezy", "synth-2", "lee@example.com" },
        { "generic", "plain", "gil@example.com" },
        { "fastspring", "synth-2", "fay@example.com", fastSpringAnswer, fastSpringAnswer, fastSpringAnswer },
        { "woocommerce", "synth-2", "wren@example.com" },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.shop + " " + c.offer);
        auto secret = "secret-of-" + c.shop;
        auto wrong = tryShop (c.shop, c.offer, c.email, "not-" + secret);
        EXPECT_EQ (wrong.status, 1);
        EXPECT_EQ (answerOf (wrong).substr (0, 33), R"(400 {"error":{"code":"bad-signatu)");
        EXPECT_EQ (unlockd ({ "licence", "list", "--db", database.db }).out.find (c.email), std::string::npos);

        auto bought = tryShop (c.shop, c.offer, c.email, secret);
        EXPECT_EQ (bought.status, 0) << bought.err;
        // The answer as far as the expected one goes: FastSpring's event IDs are the try's own.
        auto answers = [] (const Outcome& ran, const std::string& given, const std::string& otherwise)
        {
            auto expected = given.empty() ? otherwise : given;
            EXPECT_EQ (answerOf (ran).substr (0, expected.size()), expected) << ran.out;
        };
        answers (bought, c.made, R"(200 {"outcome":"licence-made"})");
        answers (tryShop (c.shop, c.offer, c.email, secret), c.replayed, R"(200 {"outcome":"replayed"})");
        answers (tryShop (c.shop, c.offer, c.email, secret, true), c.revoked, R"(200 {"outcome":"revoked"})");
        auto listed = unlockd ({ "licence", "list", "--db", database.db }).out;
        auto start = listed.find ("\t" + c.email + "\t");
        ASSERT_NE (start, std::string::npos) << listed;
        auto line = listed.substr (start, listed.find ('\n', start) - start);
        EXPECT_EQ (line.substr (line.rfind ('\t')), "\trevoked") << listed;
    }

    // The secret never stands on the command line, and a shop or an offer not known is refused first.
    auto lemonPlain = tryShop ("lemonsqueezy", "plain", "x@example.com", "secret-of-lemonsqueezy");
    EXPECT_EQ (lemonPlain.err, "rsahex-unlockd: the offer has no --lemonsqueezy-variant\n");
    EXPECT_EQ (tryShop ("paypal", "plain", "x@example.com", "s").err,
               "rsahex-unlockd: --store takes stripe, lemonsqueezy, generic, paddle, fastspring or woocommerce, not "
               "'paypal'\n");
    EXPECT_EQ (tryShop ("generic", "none", "x@example.com", "s").err, "rsahex-unlockd: there is no offer none\n");

    // Only HTTP and HTTPS are posted to: a file, or another scheme, is refused before anything is sent.
    for (auto url : { "file:///etc/passwd", "ftp://127.0.0.1:9/x", "gopher://127.0.0.1:9/x", "smtp://127.0.0.1:9" })
    {
        auto ran = unlockd ({ "webhook", "try", "--db", database.db, "--store", "generic", "--offer", "plain",
                              "--email", "x@example.com", url },
                            inputOf ("secret-of-generic\n"));
        EXPECT_EQ (ran.status, 1) << url;
        EXPECT_NE (ran.err.find ("Unsupported protocol"), std::string::npos) << ran.err;
        EXPECT_EQ ((ran.out + ran.err).find ("secret-of"), std::string::npos) << ran.err;
    }
    EXPECT_EQ (server->stop(), 0);
    EXPECT_EQ (server->log().find ("secret-of-"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P (Databases, WebhookTry, testing::Values ("sqlite", "postgresql"));
} // namespace
