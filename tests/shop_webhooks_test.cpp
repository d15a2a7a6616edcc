// Paddle's, FastSpring's and WooCommerce's webhooks, on both databases: Paddle's signed as its documents
// say and checked by Paddle's own library before use, its buyers' addresses asked of a stand-in for its
// API on loopback; FastSpring's and WooCommerce's, which publish no library, signed by OpenSSL's HMAC.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "licence_days.h"
#include "unlock_server_process.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <signal.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>

namespace
{
const std::string paddleSecret = "pdl_ntfset_01hv8x0k4jvqv2ebb1tkn5hsk3_s3cr3t";
const std::string paddleKey = "pdl_live_apikey_01hv8x0k4jvqv2ebb1tkn5hsk3_k3y";
const std::string fastSpringSecret = "fastspring-hmac-secret";
const std::string wooSecret = "woo-webhook-secret";
const std::string pat = "ctm_01hv6y1jedq4p1n0yqn5ba3ky4";
const std::string made = R"(200 {"outcome":"licence-made"})";
const std::string replayed = R"(200 {"outcome":"replayed"})";
const std::string revoked = R"(200 {"outcome":"revoked"})";
const std::string ignored = R"(200 {"outcome":"ignored"})";

std::string paddleSignature (const std::string& payload, const std::string& time = {},
                             const std::string& secret = paddleSecret)
{
    std::vector<std::string> args { std::string (RSAHEX_NPM_DIR) + "/sign-paddle-event.js", secret };

    if (! time.empty())
        args.push_back (time);

    return runProgram (RSAHEX_NODE, args, 60, inputOf (payload)).out;
}

// The body's HMAC-SHA256 in base64, as FastSpring and WooCommerce document their signatures.
std::string hmacBase64 (const std::string& secret, const std::string& payload)
{
    auto digest =
        runProgram ("/usr/bin/openssl", { "dgst", "-sha256", "-hmac", secret, "-binary" }, 30, inputOf (payload));
    return runProgram ("/usr/bin/openssl", { "base64", "-A" }, 30, inputOf (digest.out)).out;
}

// A transaction.completed event as Paddle documents it, trimmed to what a reader may look at.
std::string paddleTransaction (const std::string& eventId, const std::string& transaction,
                               const std::string& customer = pat,
                               const std::string& price = "pri_01hv0vax6rv18t4tamj848ne4d",
                               const std::string& origin = "web")
{
    return R"({"event_id": ")" + eventId +
           R"(", "event_type": "transaction.completed", "occurred_at": "2024-04-12T10:18:49.621022Z",)"
           R"( "notification_id": "ntf_01hv8x2af1p1j3t8x4ghtzk8m6", "data": {"id": ")" +
           transaction + R"(", "status": "completed", "customer_id": ")" + customer +
           R"(", "address_id": "add_01hv8gq3318ktkfengj2r75gfx", "business_id": null, "custom_data": null,)"
           R"( "origin": ")" +
           origin +
           R"(", "collection_mode": "automatic", "subscription_id": null, "invoice_number": "325-10566",)"
           R"( "billing_details": null, "billing_period": null, "currency_code": "USD", "discount_id": null,)"
           R"( "items": [{"price": {"id": ")" +
           price +
           R"(", "description": "Synth, two machines", "product_id": "pro_01hv0vaw8cmbd4g1g5a6vccw2r",)"
           R"( "billing_cycle": null}, "quantity": 1, "proration": null}], "checkout": {"url": null}}})";
}

std::string paddleAdjustment (const std::string& eventId, const std::string& type, const std::string& transaction,
                              const std::string& status, const std::string& whole = "full")
{
    return R"({"event_id": ")" + eventId + R"(", "event_type": ")" + type +
           R"(", "occurred_at": "2024-04-15T08:48:20.239695Z", "notification_id": "ntf_01hvgf2sb2dk0m9v1zfd0d7mjq",)"
           R"( "data": {"id": "adj_01hvgf2s84dr6reszzg29zbvcm", "action": "refund", "type": ")" +
           whole + R"(", "transaction_id": ")" + transaction + R"(", "subscription_id": null, "customer_id": ")" + pat +
           R"(", "reason": "error", "currency_code": "USD",)"
           R"( "status": ")" +
           status + R"(", "items": []}})";
}

// One of FastSpring's events, in the envelope each is posted in.
std::string fastSpringOrder (const std::string& eventId, const std::string& order, const std::string& email,
                             const std::string& productPath = "synth-two", bool live = true)
{
    auto mode = live ? std::string ("true") : std::string ("false");
    return R"({"id": ")" + eventId + R"(", "live": )" + mode +
           R"(, "processed": false, "type": "order.completed", "created": 1712917129000, "data": {"order": ")" + order +
           R"(", "id": ")" + order + R"(", "reference": "FUR240412-1454-10138", "completed": true, "live": )" + mode +
           R"(, "currency": "USD", "account": "uKj7izONRfanVwBL9eiG_A", "customer": {"first": "Fay",)"
           R"( "last": "Fast", "email": ")" +
           email + R"(", "company": null, "phone": null}, "items": [{"product": ")" + productPath +
           R"(", "quantity": 1, "display": "Synth Two", "sku": null, "subtotal": 49.0}]}})";
}

std::string fastSpringReturn (const std::string& eventId, const std::string& order)
{
    return R"({"id": ")" + eventId +
           R"(", "live": true, "processed": false, "type": "return.created", "created": 1712917229000, "data":)"
           R"( {"return": "ret_0kQ3pUZ6T9aX", "reference": "FUR240412-1454-10139D", "completed": true, "live": true,)"
           R"( "account": "uKj7izONRfanVwBL9eiG_A", "currency": "USD", "totalReturn": 49.0, "reason": "OTHER",)"
           R"( "original": {"id": ")" +
           order + R"(", "order": ")" + order + R"(", "reference": "FUR240412-1454-10138"}, "type": "RETURN"}})";
}

std::string fastSpringBody (const std::vector<std::string>& events)
{
    std::string body = R"({"events": [)";

    for (size_t i = 0; i < events.size(); ++i)
        body += (i == 0 ? "" : ", ") + events[i];

    return body + "]}";
}

// An order as WooCommerce's REST API shows it, which its order webhooks post.
std::string wooOrder (const std::string& id, const std::string& status, const std::string& email,
                      const std::string& productId = "42")
{
    return R"({"id": )" + id + R"(, "parent_id": 0, "status": ")" + status +
           R"(", "currency": "EUR", "total": "49.00", "customer_id": 7, "billing": {"first_name": "Wren",)"
           R"( "last_name": "Woo", "email": ")" +
           email +
           R"(", "country": "DE"}, "payment_method": "stripe",)"
           R"( "date_paid": "2024-04-12T10:18:49", "line_items": [{"id": 315, "name": "Synth Two", "product_id": )" +
           productId + R"(, "variation_id": 0, "quantity": 1, "total": "49.00"}], "refunds": []})";
}

// The stand-in for Paddle's API, a Python program on a free loopback port.
class PaddleApi
{
public:
    PaddleApi()
    {
        auto portFile = folder.path + "/port";
        pid = startProgram (
            { "/usr/bin/python3", std::string (RSAHEX_TESTS_DIR) + "/paddle_api.py", portFile, paddleKey });

        for (auto i = 0; i < 200 && port == 0; ++i)
        {
            std::ifstream file (portFile);

            if (! (file >> port))
                std::this_thread::sleep_for (std::chrono::milliseconds (50));
        }
    }

    ~PaddleApi()
    {
        stop();
    }

    void stop()
    {
        if (pid > 0)
        {
            kill (pid, SIGTERM);
            waitpid (pid, nullptr, 0);
            pid = -1;
        }
    }

    std::string url() const
    {
        return "http://127.0.0.1:" + std::to_string (port);
    }

    // The requests it has been asked so far.
    size_t asked() const
    {
        std::ifstream file (folder.path + "/port.asked");
        size_t lines = 0;

        for (std::string line; std::getline (file, line);)
            ++lines;

        return lines;
    }

    int port = 0;

private:
    ScratchFolder folder;
    pid_t pid = -1;
};

class ShopWebhooks : public testing::TestWithParam<std::string>
{
protected:
    void SetUp() override
    {
        ASSERT_EQ (addProduct (database).status, 0);
        auto& db = database.db;
        ASSERT_EQ (unlockd ({ "offer", "add", "--db", db, "--name", "synth-2", "--product", product, "--machines", "2",
                              "--paddle-price", "pri_01hv0vax6rv18t4tamj848ne4d", "--fastspring-product", "synth-two",
                              "--woocommerce-product", "42" })
                       .status,
                   0);

        for (auto& [shop, secret] :
             { std::pair { "paddle", paddleSecret }, { "fastspring", fastSpringSecret }, { "woocommerce", wooSecret } })
            ASSERT_EQ (unlockd ({ "store", "secret", "--db", db, "--store", shop }, inputOf (secret + "\n")).status, 0);

        ASSERT_EQ (unlockd ({ "store", "api-key", "--db", db, "--store", "paddle" }, inputOf (paddleKey + "\n")).status,
                   0);
        ASSERT_NE (api.port, 0);
        server = std::make_unique<UnlockServer> (
            std::vector<std::string> { "--db", db, "--listen", "127.0.0.1:0", "--paddle-api", api.url() });
        ASSERT_NE (server->port, 0) << server->log();
    }

    std::string deliver (const std::string& shop, const httplib::Headers& headers, const std::string& payload,
                         const std::string& type = "application/json")
    {
        httplib::Client client ("127.0.0.1", server->port);
        client.set_read_timeout (30);
        auto reply = client.Post (("/webhooks/" + shop).c_str(), headers, payload, type.c_str());
        return reply ? std::to_string (reply->status) + " " + reply->body : "no reply";
    }

    std::string deliverPaddle (const std::string& payload)
    {
        return deliver ("paddle", { { "Paddle-Signature", paddleSignature (payload) } }, payload);
    }

    std::string deliverFastSpring (const std::string& payload)
    {
        return deliver ("fastspring", { { "X-FS-Signature", hmacBase64 (fastSpringSecret, payload) } }, payload);
    }

    std::string deliverWoo (const std::string& payload, const std::string& topic = "order.updated")
    {
        return deliver ("woocommerce",
                        { { "X-WC-Webhook-Signature", hmacBase64 (wooSecret, payload) },
                          { "X-WC-Webhook-Topic", topic },
                          { "X-WC-Webhook-Source", "https://shop.example.com/" } },
                        payload);
    }

    std::string licences()
    {
        return unlockd ({ "licence", "list", "--db", database.db }).out;
    }

    // The kinds of mail queued for an address, one a line, from mail list's columns (id, made, kind, to, ...).
    std::string mailTo (const std::string& email)
    {
        std::string kinds;
        std::istringstream lines (unlockd ({ "mail", "list", "--db", database.db }).out);

        for (std::string line; std::getline (lines, line);)
        {
            std::vector<std::string> cells;
            std::istringstream row (line);

            for (std::string cell; std::getline (row, cell, '\t');)
                cells.push_back (cell);

            if (cells.size() > 3 && cells[3] == email)
                kinds += cells[2] + "\n";
        }

        return kinds;
    }

    TestDatabase database { GetParam() };
    PaddleApi api;
    std::unique_ptr<UnlockServer> server;
};

// A refusal's status and code, as the start of the answer.
std::string refusal (const std::string& answer)
{
    auto code = answer.find ("\"code\":\"");
    auto end = code == std::string::npos ? code : answer.find ('"', code + 8);
    return end == std::string::npos ? answer : answer.substr (0, end + 2);
}

TEST_P (ShopWebhooks, PaddlePurchasesAskPaddleForTheBuyerAndRefundsTakeThemBack)
{
    auto purchase = paddleTransaction ("evt_01hv8x2acma6ryjpw1g2fv0fmp", "txn_01hv8wptq8987qeep44cyrewp9");

    // Signed with another secret, or too long ago: refused, and Paddle's API not asked.
    auto then = std::to_string (std::time (nullptr) - 600);
    EXPECT_EQ (
        refusal (deliver ("paddle", { { "Paddle-Signature", paddleSignature (purchase, {}, "other") } }, purchase)),
        R"(400 {"error":{"code":"bad-signature",)");
    EXPECT_EQ (refusal (deliver ("paddle", { { "Paddle-Signature", paddleSignature (purchase, then) } }, purchase)),
               R"(400 {"error":{"code":"stale-signature",)");
    EXPECT_EQ (licences(), "product\temail\tuser\tmachines\texpires\tstate\n");

    // The address is Paddle's customer's, the name too; the licence's mail is queued to it.
    EXPECT_EQ (deliverPaddle (purchase), made);
    auto listed = licences();
    EXPECT_NE (listed.find ("\tpat@example.com\tPat Paddle\t0/2\tnever\twaiting\n"), std::string::npos) << listed;
    EXPECT_EQ (mailTo ("pat@example.com"), "set-password\n");

    // The same transaction again, under its own event ID or another: nothing more.
    EXPECT_EQ (deliverPaddle (purchase), replayed);
    EXPECT_EQ (deliverPaddle (paddleTransaction ("evt_01hv8x2acma6ryjpw1g2fv0fmq", "txn_01hv8wptq8987qeep44cyrewp9")),
               replayed);

    // Paddle completes a transaction of its own, often of nothing, when a card is changed, a plan is
    // changed or a one-off charge is made to a subscription: none of them is a new purchase.
    for (auto origin : { "subscription_payment_method_change", "subscription_update", "subscription_charge" })
        EXPECT_EQ (deliverPaddle (paddleTransaction (std::string ("evt_") + origin, std::string ("txn_") + origin, pat,
                                                     "pri_01hv0vax6rv18t4tamj848ne4d", origin)),
                   ignored)
            << origin;

    EXPECT_EQ (licences(), listed);

    // A price no offer names, as today's shops: refused, for Paddle's retry once the offer is added.
    EXPECT_EQ (
        refusal (deliverPaddle (paddleTransaction ("evt_01hv8x2acma6ryjpw1g2fv0fmr", "txn_01hv8wptq8987qeep44cyrewq1",
                                                   "ctm_01hv6y1jedq4p1n0yqn5ba3ky5", "pri_01nothing"))),
        R"(422 {"error":{"code":"unknown-offer",)");

    // Paddle's API failing or out of reach: answered so that Paddle retries, and nothing is made.
    auto broken = paddleTransaction ("evt_01hv8x2acma6ryjpw1g2fv0fms", "txn_01hv8wptq8987qeep44cyrewq2",
                                     "ctm_01hv6y1jedq4p1n0yqn5bbroken");
    EXPECT_EQ (refusal (deliverPaddle (broken)), R"(503 {"error":{"code":"shop-answered-500",)");
    auto quin = paddleTransaction ("evt_01hv8x2acma6ryjpw1g2fv0fmt", "txn_01hv8wptq8987qeep44cyrewq3",
                                   "ctm_01hv6y1jedq4p1n0yqn5ba3ky5");
    api.stop();
    EXPECT_EQ (refusal (deliverPaddle (quin)), R"(503 {"error":{"code":"shop-unreachable",)");
    // A purchase acted on before needs no address: told again, it is answered as ever.
    EXPECT_EQ (deliverPaddle (purchase), replayed);
    EXPECT_EQ (licences(), listed);

    // A refund waits for Paddle's approval; a part refunded takes nothing back, the whole, the licence.
    auto pending = paddleAdjustment ("evt_01hvgf2sdwjqhrv1n1w2x8m0p1", "adjustment.created",
                                     "txn_01hv8wptq8987qeep44cyrewp9", "pending_approval");
    EXPECT_EQ (deliverPaddle (pending), ignored);
    auto part = paddleAdjustment ("evt_01hvgf2sdwjqhrv1n1w2x8m0p2", "adjustment.updated",
                                  "txn_01hv8wptq8987qeep44cyrewp9", "approved", "partial");
    EXPECT_EQ (deliverPaddle (part), ignored);
    EXPECT_EQ (licences(), listed);
    auto approved = paddleAdjustment ("evt_01hvgf2sdwjqhrv1n1w2x8m0p3", "adjustment.updated",
                                      "txn_01hv8wptq8987qeep44cyrewp9", "approved");
    EXPECT_EQ (deliverPaddle (approved), revoked);
    EXPECT_NE (licences().find ("\tpat@example.com\tPat Paddle\t0/2\tnever\trevoked\n"), std::string::npos)
        << licences();
    EXPECT_EQ (mailTo ("pat@example.com"), "set-password\nlicence-refunded\n");

    EXPECT_EQ (server->stop(), 0);
    EXPECT_EQ (server->log().find (paddleKey), std::string::npos) << server->log();
    EXPECT_NE (server->log().find ("POST /webhooks/paddle 503 product=\"\" email=\"\" machine=\"\" shop-unreachable"),
               std::string::npos)
        << server->log();
    auto trail = unlockd ({ "event", "list", "--db", database.db }).out;
    EXPECT_NE (trail.find ("\tstore-api-key-set\t"), std::string::npos) << trail;
    EXPECT_EQ (trail.find (paddleKey), std::string::npos) << trail;
}

// FastSpring posts several events at once, and sends again those whose IDs the answer does not list.
TEST_P (ShopWebhooks, FastSpringIsToldWhichOfItsEventsWereProcessed)
{
    auto fay = fastSpringOrder ("evt-fay", "order-fay", "fay@example.com");
    auto gus = fastSpringOrder ("evt-gus", "order-gus", "gus@example.com", "synth-four");
    auto test = fastSpringOrder ("evt-tess", "order-tess", "tess@example.com", "synth-two", false);
    auto body = fastSpringBody ({ fay, gus, test });

    EXPECT_EQ (refusal (deliver ("fastspring", { { "X-FS-Signature", hmacBase64 ("other", body) } }, body)),
               R"(400 {"error":{"code":"bad-signature",)");
    EXPECT_EQ (licences(), "product\temail\tuser\tmachines\texpires\tstate\n");

    // The first is processed; a product no offer names and a test order are not, and are sent again.
    EXPECT_EQ (deliverFastSpring (body), "202 evt-fay\n");
    auto listed = licences();
    EXPECT_NE (listed.find ("\tfay@example.com\tFay Fast\t0/2\tnever\twaiting\n"), std::string::npos) << listed;
    EXPECT_EQ (listed.find ("gus@example.com"), std::string::npos) << listed;
    EXPECT_EQ (listed.find ("tess@example.com"), std::string::npos) << listed;
    EXPECT_EQ (mailTo ("fay@example.com"), "set-password\n");

    // Once the offer is there, FastSpring's retry is processed, and what was done before is not done again.
    ASSERT_EQ (unlockd ({ "offer", "add", "--db", database.db, "--name", "synth-4", "--product", product, "--machines",
                          "4", "--fastspring-product", "synth-four" })
                   .status,
               0);
    EXPECT_EQ (deliverFastSpring (fastSpringBody ({ fay, gus })), "200 evt-fay\nevt-gus\n");
    EXPECT_EQ (deliverFastSpring (fastSpringBody ({ test })).substr (0, 4), "422 ");
    EXPECT_NE (licences().find ("\tgus@example.com\tFay Fast\t0/4\tnever\twaiting\n"), std::string::npos) << licences();

    // The same order under another event ID grants nothing; its return takes the licence back.
    auto again = fastSpringOrder ("evt-fay-2", "order-fay", "fay@example.com");
    EXPECT_EQ (deliverFastSpring (fastSpringBody ({ again, fastSpringReturn ("evt-ret", "order-fay") })),
               "200 evt-fay-2\nevt-ret\n");
    EXPECT_NE (licences().find ("\tfay@example.com\tFay Fast\t0/2\tnever\trevoked\n"), std::string::npos) << licences();
    EXPECT_EQ (mailTo ("fay@example.com"), "set-password\nlicence-refunded\n");

    // Set for testing, its test orders are acted on, apart.
    ASSERT_EQ (unlockd ({ "store", "secret", "--db", database.db, "--store", "fastspring", "--test" },
                        inputOf (fastSpringSecret + "\n"))
                   .status,
               0);
    EXPECT_EQ (deliverFastSpring (fastSpringBody ({ test })), "200 evt-tess\n");
    auto trail = unlockd ({ "event", "list", "--db", database.db, "--email", "tess@example.com" }).out;
    EXPECT_NE (trail.find ("\tstore:fastspring-test\tstore-purchase\t"), std::string::npos) << trail;

    // A body not of FastSpring's form, though signed, changes nothing.
    EXPECT_EQ (refusal (deliverFastSpring (R"({"events": []})")), R"(400 {"error":{"code":"bad-payload",)");
    EXPECT_EQ (server->stop(), 0);
}

TEST_P (ShopWebhooks, WooCommerceOrdersArePaidOnceAndRefundedWhole)
{
    // The request WooCommerce sends when the webhook is made: answered, unsigned, with nothing done.
    EXPECT_EQ (deliver ("woocommerce", {}, "webhook_id=17", "application/x-www-form-urlencoded"),
               R"(200 {"outcome":"ping"})");
    EXPECT_EQ (refusal (deliver ("woocommerce", {}, "webhook_id=17&x=1", "application/x-www-form-urlencoded")),
               R"(400 {"error":{"code":"bad-signature",)");

    auto pending = wooOrder ("7001", "pending", "wren@example.com");
    EXPECT_EQ (deliverWoo (pending, "order.created"), ignored);
    auto processing = wooOrder ("7001", "processing", "wren@example.com");
    EXPECT_EQ (refusal (deliver ("woocommerce", { { "X-WC-Webhook-Signature", hmacBase64 ("other", processing) } },
                                 processing)),
               R"(400 {"error":{"code":"bad-signature",)");
    EXPECT_EQ (licences(), "product\temail\tuser\tmachines\texpires\tstate\n");

    // Paid, then completed: one order, one licence, one mail.
    EXPECT_EQ (deliverWoo (processing), made);
    EXPECT_EQ (deliverWoo (wooOrder ("7001", "completed", "wren@example.com")), replayed);
    EXPECT_NE (licences().find ("\twren@example.com\tWren Woo\t0/2\tnever\twaiting\n"), std::string::npos)
        << licences();
    EXPECT_EQ (mailTo ("wren@example.com"), "set-password\n");

    EXPECT_EQ (refusal (deliverWoo (wooOrder ("7002", "completed", "yan@example.com", "99"))),
               R"(422 {"error":{"code":"unknown-offer",)");
    EXPECT_EQ (licences().find ("yan@example.com"), std::string::npos) << licences();

    auto refunded = wooOrder ("7001", "refunded", "wren@example.com");
    EXPECT_EQ (deliverWoo (refunded), revoked);
    EXPECT_EQ (deliverWoo (refunded), replayed);
    EXPECT_NE (licences().find ("\twren@example.com\tWren Woo\t0/2\tnever\trevoked\n"), std::string::npos)
        << licences();
    EXPECT_EQ (server->stop(), 0);
}

// A Paddle API that does not answer holds few of the server's workers, and not for long: each event
// waiting on it is answered 503 once curl gives up, one more than the few that may wait is told at
// once, and the rest of the server answers meanwhile.
TEST_P (ShopWebhooks, ASlowPaddleHoldsFewWorkersAndNotForLong)
{
    std::vector<std::pair<std::string, std::string>> signedBodies;

    for (auto i = 0; i < 4; ++i)
    {
        auto body =
            paddleTransaction ("evt_01hv8x2acma6ryjpw1g2fv0fm" + std::to_string (i),
                               "txn_01hv8wptq8987qeep44cyrews" + std::to_string (i), "ctm_01hv6y1jedq4p1n0yqn5bbbslow");
        signedBodies.emplace_back (body, paddleSignature (body));
    }

    std::string answers[3];
    std::vector<std::thread> waiting;

    for (auto i = 0; i < 3; ++i)
        waiting.emplace_back (
            [&, i] {
                answers[i] =
                    deliver ("paddle", { { "Paddle-Signature", signedBodies[i].second } }, signedBodies[i].first);
            });

    // Joined whatever came of it: a thread left running would end the whole test program, and leave its
    // server and stand-in running.
    auto allAsked = awaitText ([this] { return "asked " + std::to_string (api.asked()) + "\n"; }, "asked 3\n");
    EXPECT_TRUE (allAsked);

    if (allAsked)
    {
        EXPECT_EQ (
            refusal (deliver ("paddle", { { "Paddle-Signature", signedBodies[3].second } }, signedBodies[3].first)),
            R"(503 {"error":{"code":"shop-busy",)");
        httplib::Client client ("127.0.0.1", server->port);
        auto health = client.Get ("/healthz");
        EXPECT_TRUE (health && health->status == 200);
    }

    for (auto& thread : waiting)
        thread.join();

    for (auto& answer : answers)
        EXPECT_EQ (refusal (answer), R"(503 {"error":{"code":"shop-unreachable",)");

    EXPECT_EQ (licences(), "product\temail\tuser\tmachines\texpires\tstate\n");
    EXPECT_EQ (server->stop(), 0);
}

// Paddle's sandbox signs with secrets of its own, and its events do not say they are the sandbox's: a
// secret set with --test makes each event it signs one of the test mode, recorded apart.
TEST_P (ShopWebhooks, PaddlesSandboxIsItsTestMode)
{
    ASSERT_EQ (unlockd ({ "store", "secret", "--db", database.db, "--store", "paddle", "--test" },
                        inputOf (paddleSecret + "\n"))
                   .status,
               0);
    EXPECT_EQ (deliverPaddle (paddleTransaction ("evt_01hv8x2acma6ryjpw1g2fv0fmp", "txn_01hv8wptq8987qeep44cyrewp9")),
               made);
    auto trail = unlockd ({ "event", "list", "--db", database.db, "--email", "pat@example.com" }).out;
    EXPECT_NE (trail.find ("\tstore:paddle-test\tstore-purchase\t"), std::string::npos) << trail;
    EXPECT_EQ (trail.find ("\tstore:paddle\tstore-purchase\t"), std::string::npos) << trail;
    EXPECT_EQ (server->stop(), 0);
}

// Subscriptions' events that say nothing to act on are answered as such, and those that lack the
// subscription they are of are refused for the shop to send again; nothing changes.
TEST_P (ShopWebhooks, SubscriptionEventsWithoutAChangeChangeNothing)
{
    auto paddle = [] (const std::string& type, const std::string& data)
    {
        return R"({"event_id": "evt_01hvsub0000000000000000001", "event_type": ")" + type +
               R"(", "occurred_at": "2024-04-12T10:18:49.621022Z", "notification_id": "ntf_01hvsub00000000000000001",)"
               R"( "data": )" +
               data + "}";
    };
    auto fastSpring = [] (const std::string& id, const std::string& type, const std::string& data)
    {
        return fastSpringBody (
            { R"({"id": ")" + id + R"(", "live": true, "type": ")" + type + R"(", "data": )" + data + "}" });
    };
    const std::pair<std::string, std::string> paddleCases[] = {
        // A change that is no cancellation, a failed payment of no subscription, a renewal unpaid.
        { paddle ("subscription.updated", R"({"id": "sub_01hv8y5ehszzq0yv20ttx3166y", "status": "active",)"
                                          R"( "scheduled_change": null})"),
          ignored },
        { paddle ("transaction.payment_failed", R"({"id": "txn_01hv8wptq8987qeep44cyrewp9", "subscription_id": null})"),
          ignored },
        { paddle ("transaction.completed", R"({"id": "txn_01hv8wptq8987qeep44cyrewq9", "status": "past_due",)"
                                           R"( "origin": "subscription_recurring"})"),
          ignored },
        { paddle ("subscription.past_due", R"({"status": "past_due"})"), R"(422 {"error":{"code":"no-subscription",)" },
    };

    for (auto& [body, answer] : paddleCases)
        EXPECT_EQ (refusal (deliverPaddle (body)), answer) << body;

    EXPECT_EQ (deliverFastSpring (fastSpring ("evt-charge", "subscription.charge.completed",
                                              R"({"status": "failed", "subscription": "sub-fay"})")),
               "200 evt-charge\n");
    EXPECT_EQ (
        refusal (deliverFastSpring (fastSpring ("evt-off", "subscription.deactivated", R"({"state": "deactivated"})"))),
        R"(422 {"error":{"code":"no-subscription",)");
    EXPECT_EQ (licences(), "product\temail\tuser\tmachines\texpires\tstate\n");
    EXPECT_EQ (server->stop(), 0);
}

using licenceDays::day;
using licenceDays::dayAfter;

// A subscription's events as each shop documents them: its purchase (a period's end of 0: one the
// event does not tell), a renewal, a cancellation at the period's end, and a failed payment.
struct SubscriptionEvents
{
    std::string shop;
    std::string buyerA, buyerB; // Paddle's customers, whose addresses its API tells; FastSpring's addresses
    std::string emailA, emailB;
    std::function<std::string (const std::string& sub, const std::string& buyer, long long end)> purchase;
    std::function<std::string (const std::string& sub, const std::string& order, long long end)> renewal;
    std::function<std::string (const std::string& sub, long long end)> cancellation;
    std::function<std::string (const std::string& sub)> paymentFailed;
};

std::vector<SubscriptionEvents> subscriptionEvents()
{
    auto paddle = [] (const std::string& id, const std::string& type, const std::string& data)
    {
        return R"({"event_id": "evt_)" + id + R"(", "event_type": ")" + type +
               R"(", "occurred_at": "2024-04-12T10:18:49.621022Z", "notification_id": "ntf_)" + id + R"(", "data": )" +
               data + "}";
    };
    auto paddleTransaction = [paddle] (const std::string& sub, const std::string& id, const std::string& origin,
                                       const std::string& customer, long long end)
    {
        auto period = end == 0 ? std::string ("null")
                               : R"({"starts_at": ")" + licenceDays::isoTime (end - 30 * day) + R"(", "ends_at": ")" +
                                     licenceDays::isoTime (end) + R"("})";
        return paddle (id, "transaction.completed",
                       R"({"id": "txn_)" + id + R"(", "status": "completed", "customer_id": ")" + customer +
                           R"(", "origin": ")" + origin + R"(", "subscription_id": ")" + sub +
                           R"(", "billing_period": )" + period +
                           R"(, "items": [{"price": {"id": "pri_01hvsubmonthly0000000000000",)"
                           R"( "billing_cycle": {"interval": "month", "frequency": 1}}, "quantity": 1}]})");
    };
    auto fastSpring = [] (const std::string& id, const std::string& type, const std::string& data)
    {
        return fastSpringBody ({ R"({"id": ")" + id + R"(", "live": true, "processed": false, "type": ")" + type +
                                 R"(", "data": )" + data + "}" });
    };
    // FastSpring's unexpanded webhooks name a subscription by its ID; expanded, it is an object.
    auto fastSpringSubscription = [] (const std::string& sub, long long end)
    {
        return end == 0
                   ? "\"" + sub + "\""
                   : R"({"id": ")" + sub + R"(", "state": "active", "nextInSeconds": )" + std::to_string (end) + "}";
    };

    return {
        { "paddle", "ctm_01hv6y1jedq4p1n0yqn5ba3ky4", "ctm_01hv6y1jedq4p1n0yqn5ba3ky5", "pat@example.com",
          "quin@example.com",
          [=] (auto& sub, auto& buyer, long long end)
          { return paddleTransaction (sub, "first_" + sub, "web", buyer, end); },
          [=] (auto& sub, auto& order, long long end)
          { return paddleTransaction (sub, order, "subscription_recurring", "ctm_01hv6y1jedq4p1n0yqn5ba3ky4", end); },
          [=] (auto& sub, long long end)
          {
              return paddle ("cancel_" + sub, "subscription.updated",
                             R"({"id": ")" + sub +
                                 R"(", "status": "active", "scheduled_change": {"action": "cancel",)"
                                 R"( "effective_at": ")" +
                                 licenceDays::isoTime (end) + R"(", "resume_at": null}})");
          },
          [=] (auto& sub) {
              return paddle ("due_" + sub, "subscription.past_due",
                             R"({"id": ")" + sub + R"(", "status": "past_due"})");
          } },
        { "fastspring", "fay@example.com", "fred@example.com", "fay@example.com", "fred@example.com",
          [=] (auto& sub, auto& buyer, long long end)
          {
              return fastSpring ("first-" + sub, "order.completed",
                                 R"({"order": "ord-)" + sub + R"(", "id": "ord-)" + sub +
                                     R"(", "completed": true, "live": true, "customer": {"first": "Fay", "email": ")" +
                                     buyer +
                                     R"("}, "items": [{"product": "synth-monthly", "quantity": 1,)"
                                     R"( "subscription": )" +
                                     fastSpringSubscription (sub, end) + "}]}");
          },
          [=] (auto& sub, auto& order, long long end)
          {
              return fastSpring (order, "subscription.charge.completed",
                                 R"({"status": "successful", "order": {"id": ")" + order + R"(", "order": ")" + order +
                                     R"("}, "subscription": )" + fastSpringSubscription (sub, end) + "}");
          },
          [=] (auto& sub, long long end)
          {
              return fastSpring ("cancel-" + sub, "subscription.canceled",
                                 R"({"id": ")" + sub + R"(", "state": "canceled", "nextInSeconds": )" +
                                     std::to_string (end) + "}");
          },
          [=] (auto& sub)
          {
              return fastSpring ("failed-" + sub, "subscription.charge.failed",
                                 R"({"status": "failed", "subscription": ")" + sub + R"("})");
          } },
    };
}

// Paddle's and FastSpring's subscriptions, acted on as any shop's: a renewal extends the licence to
// its period's end and the grace, a cancellation keeps it to the period's end without the grace, and
// a failed payment past the grace expires it (its period paid put in the past, the clock not moved).
TEST_P (ShopWebhooks, PaddleAndFastSpringSubscriptionsFollowTheirPeriods)
{
    ASSERT_EQ (unlockd ({ "offer", "add", "--db", database.db, "--name", "synth-monthly", "--product", product,
                          "--machines", "1", "--days", "30", "--paddle-price", "pri_01hvsubmonthly0000000000000",
                          "--fastspring-product", "synth-monthly", "--subscription", "--grace-days", "3" })
                   .status,
               0);
    auto now = (long long) std::time (nullptr);
    auto expiryOf = [this] (const std::string& email)
    {
        auto listed = licences();
        auto start = listed.find ("\t" + email + "\t");

        if (start == std::string::npos)
            return std::string ("none");

        auto line = listed.substr (start, listed.find ('\n', start) - start);
        auto fields = line.substr (line.find ('\t', line.find ('\t', line.find ('\t', 1) + 1) + 1) + 1);
        return fields;
    };

    for (auto& shop : subscriptionEvents())
    {
        SCOPED_TRACE (shop.shop);
        auto send = [&] (const std::string& body)
        { return shop.shop == "paddle" ? deliverPaddle (body) : deliverFastSpring (body); };
        auto subA = shop.shop == "paddle" ? std::string ("sub_01hvsuba000000000000000001") : "sub-fay";
        auto subB = shop.shop == "paddle" ? std::string ("sub_01hvsubb000000000000000001") : "sub-fred";
        auto paidTo = now + 20 * day, renewedTo = now + 50 * day;

        EXPECT_EQ (send (shop.purchase (subA, shop.buyerA, paidTo)).substr (0, 3), "200");
        EXPECT_EQ (expiryOf (shop.emailA), dayAfter (paidTo + 3 * day) + "\twaiting");
        EXPECT_EQ (send (shop.renewal (subA, "renew-" + subA, renewedTo)).substr (0, 3), "200");
        EXPECT_EQ (expiryOf (shop.emailA), dayAfter (renewedTo + 3 * day) + "\twaiting");
        EXPECT_EQ (send (shop.cancellation (subA, renewedTo)).substr (0, 3), "200");
        EXPECT_EQ (expiryOf (shop.emailA), dayAfter (renewedTo) + "\twaiting");

        // Bought without a period's end told: the offer's days and the grace, until a renewal says
        // the period paid, which never shortens it; the failed payment then leaves the grace alone.
        auto lapsed = now - 10 * day;
        EXPECT_EQ (send (shop.purchase (subB, shop.buyerB, 0)).substr (0, 3), "200");
        EXPECT_EQ (expiryOf (shop.emailB), dayAfter (now + 33 * day) + "\twaiting");
        EXPECT_EQ (send (shop.renewal (subB, "renew-" + subB, lapsed)).substr (0, 3), "200");
        EXPECT_EQ (expiryOf (shop.emailB), dayAfter (now + 33 * day) + "\twaiting");
        EXPECT_EQ (send (shop.paymentFailed (subB)).substr (0, 3), "200");
        EXPECT_EQ (expiryOf (shop.emailB), dayAfter (lapsed + 3 * day) + "\texpired");

        for (auto& email : { shop.emailA, shop.emailB })
            EXPECT_NE (mailTo (email).find ("subscription-changed"), std::string::npos) << email << mailTo (email);
    }

    EXPECT_EQ (server->stop(), 0);
}

// The commands of the new shops, and the server's check of Paddle's API's address.
TEST_P (ShopWebhooks, TheirCommandsAndSettingsAreCheckedAndDone)
{
    EXPECT_EQ (server->stop(), 0);
    auto& db = database.db;
    struct Case
    {
        std::vector<std::string> args;
        std::string input;
        int status;
        std::string err;
    };

    const Case cases[] = {
        { { "store", "api-key", "--db", db, "--store", "stripe" },
          paddleKey + "\n",
          1,
          "--store takes paddle, the shop whose API the server asks, not 'stripe'\n" },
        { { "store", "api-key", "--db", db, "--store", "paddle" },
          "\x01key\n",
          1,
          "the key is not UTF-8 text without control characters\n" },
        { { "store", "secret", "--db", db, "--store", "woocommerce", "--test" },
          wooSecret + "\n",
          1,
          "--test is for stripe, lemonsqueezy, paddle and fastspring, which have a test mode\n" },
        { { "offer", "add", "--db", db, "--name", "synth-9", "--product", product, "--machines", "9",
            "--woocommerce-product", "42" },
          "",
          1,
          "there is already an offer synth-9, or one with that payment link, variant, price or product\n" },
        { { "offer", "update", "--db", db, "--name", "synth-2", "--woocommerce-product", "43", "--paddle-price", "" },
          "",
          0,
          "" },
        { { "serve", "--db", db, "--listen", "127.0.0.1:0", "--paddle-api", "http://api.paddle.com" },
          "",
          1,
          "--paddle-api must be HTTPS: plain HTTP is for a stand-in on a loopback address, not "
          "'http://api.paddle.com'\n" },
        { { "serve", "--db", db, "--listen", "127.0.0.1:0", "--paddle-api", "https://api.paddle.com/?x=1" },
          "",
          1,
          "--paddle-api is not a URL of the form https://HOST[:PORT][/PATH], not 'https://api.paddle.com/?x=1'\n" },
    };

    for (auto& c : cases)
    {
        auto ran = unlockd (c.args, inputOf (c.input));
        EXPECT_EQ (ran.status, c.status) << c.args[0] << " " << c.args[1] << " " << ran.err;
        // serve's refusals are lines of its log, with their times.
        EXPECT_EQ (c.args[0] == "serve" ? untimed (ran.err) : ran.err, c.err.empty() ? "" : "rsahex-unlockd: " + c.err)
            << c.args[0] << " " << c.args[1];
    }

    EXPECT_EQ (unlockd ({ "offer", "list", "--db", db }).out,
               "name\tproduct\tmachines\tdays\tstripe-payment-link\tlemonsqueezy-variant\tstate\tpaddle-price\t"
               "fastspring-product\twoocommerce-product\tgrace-days\n"
               "synth-2\tcom.example.synth\t2\t-\t-\t-\ton-sale\t-\tsynth-two\t43\t-\n");
    auto replaced = unlockd ({ "store", "api-key", "--db", db, "--store", "paddle" }, inputOf ("another\n"));
    EXPECT_EQ (replaced.status, 0);
    EXPECT_EQ (replaced.err.rfind ("rsahex-unlockd: replaced the API key of paddle, set ", 0), 0u) << replaced.err;
}

INSTANTIATE_TEST_SUITE_P (Databases, ShopWebhooks, testing::Values ("sqlite", "postgresql"));
} // namespace
