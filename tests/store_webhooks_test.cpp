// Purchases and refunds from the shops' webhooks, on both databases: Stripe's events signed by
// Stripe's own library, Lemon Squeezy's and the generic ones by OpenSSL's HMAC, as their documents
// define them.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "unlock_server_process.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <ctime>
#include <map>
#include <regex>
#include <sstream>

namespace
{
// Drives a running licence server over loopback HTTP with shop events written as JSON strings, and
// compares its answers, the licence list and the audit trail with exact expected text. The
// builders make a payload, deliver posts it under whatever signature a test gives it, and
// deliverSigned picks the header and signature by shop; small parsers then cut answers and
// listings down to the part compared. The fixture registers a product, two offers and three shop
// secrets before it starts the server, and tests go on to run commands against the same database
// while that server is up. Within a test the steps build on each other, so their order matters.
const std::string stripeSecret = "whsec_test_0123456789abcdef";
const std::string lemonSecret = "lemon-signing-secret";

// The script gets the secret as an argument and the payload as its input, and what it prints is
// used unchanged as the header's value. The signature covers the payload's exact bytes, so a test
// that edits a payload has to do so before it calls this.
std::string stripeSignature (const std::string& payload, const std::string& secret = stripeSecret)
{
    return runProgram (RSAHEX_NODE, { std::string (RSAHEX_NPM_DIR) + "/sign-stripe-event.js", secret }, 60,
                       inputOf (payload))
        .out;
}

// The default link is the one that SetUp gives to synth-2, so a call with three arguments buys two
// machines without an expiry. Arguments are pasted in without JSON escaping: none may hold a quote
// or a backslash. The session's own id is the same in each payload, so purchases are told apart by
// the event id and the payment intent.
std::string stripeCheckout (const std::string& id, const std::string& email, const std::string& paymentIntent,
                            const std::string& link = "plink_synth2", const std::string& paid = "paid",
                            const std::string& offer = {})
{
    // An empty offer leaves "metadata": {}, while synth-2 gives "metadata": {"offer": "synth-2"}.
    // The four braces at the end close customer_details, the session, data and the event; a field
    // added to the session belongs before them.
    return R"({"id": ")" + id +
           R"(", "object": "event", "livemode": true, "type": "checkout.session.completed", "data": {"object": )"
           R"({"id": "cs_test_1", "object": "checkout.session", "payment_status": ")" +
           paid + R"(", "payment_link": ")" + link + R"(", "payment_intent": ")" + paymentIntent +
           R"(", "metadata": {)" + (offer.empty() ? "" : R"("offer": ")" + offer + R"(")") +
           R"(}, "customer_details": {"email": ")" + email + R"(", "name": "Bea Buyer"}}}})";
}

// The payment intent is what ties a refund to its purchase: it has to be the one given to
// stripeCheckout, as neither the charge's id nor the event's own id appears there. With whole
// false the charge says "refunded": false, which is how a partial refund is told.
std::string stripeRefund (const std::string& id, const std::string& paymentIntent, bool whole = true)
{
    return R"({"id": ")" + id +
           R"(", "object": "event", "livemode": true, "type": "charge.refunded", "data": {"object": )"
           R"({"id": "ch_1", "object": "charge", "payment_intent": ")" +
           paymentIntent + R"(", "refunded": )" + (whole ? "true" : "false") + "}}}";
}

// custom is what a checkout link's ?checkout[custom][...]= fields become, as the buyer typed them.
std::string lemonOrder (const std::string& event, const std::string& order, const std::string& status,
                        const std::string& email, const std::string& variant = "4711", const std::string& custom = "{}")
{
    // variant and custom go in without quotes, so variant has to be a JSON number (4711, not
    // "4711") and custom a whole JSON object. Purchases and refunds share this shape: event and
    // status tell them apart, and the order's id under data links the refund to the purchase.
    return R"({"meta": {"event_name": ")" + event + R"(", "test_mode": false, "custom_data": )" + custom +
           R"(}, "data": )"
           R"({"type": "orders", "id": ")" +
           order + R"(", "attributes": {"status": ")" + status + R"(", "user_email": ")" + email +
           R"(", "user_name": "Lee Lemon", "first_order_item": {"variant_id": )" + variant + "}}}}";
}

// The offer and the user's name are fixed, so each licence made through this is listed under the
// name Gil, whatever its address. The event's id and the order's are separate arguments because
// the tests vary them separately: the same id is a repeated delivery, the same order under a new
// id is an order told again.
std::string genericPurchase (const std::string& id, const std::string& order, const std::string& email)
{
    return R"({"event": "purchase", "id": ")" + id + R"(", "offer": "synth-2", "email": ")" + email +
           R"(", "user": "Gil", "order": ")" + order + R"("})";
}

// A generic refund names no customer and no offer. The order is all the server has to find the
// licence by, or to hold the refund under when the purchase has not come yet.
std::string genericRefund (const std::string& id, const std::string& order)
{
    return R"({"event": "refund", "id": ")" + id + R"(", "order": ")" + order + R"("})";
}

// GoogleTest builds a new fixture for each test and each parameter, so each run has its own
// TestDatabase and server. That is why event ids and orders such as evt_1 and o-1 can be used
// again from test to test without being taken for replays.
class StoreWebhooks : public testing::TestWithParam<std::string>
{
protected:
    // A failed ASSERT here ends SetUp, and GoogleTest then skips the test's body, so no test runs
    // against a half-made shop.
    void SetUp() override
    {
        // The product comes first because both offers below name it.
        ASSERT_EQ (addProduct (database).status, 0);
        auto& db = database.db;
        // Without --days a licence from this offer is listed as expiring never. It has two
        // machines and the Stripe link that stripeCheckout uses by default, and genericPurchase
        // asks for it by name.
        ASSERT_EQ (unlockd ({ "offer", "add", "--db", db, "--name", "synth-2", "--product", product, "--machines", "2",
                              "--stripe-payment-link", "plink_synth2" })
                       .status,
                   0);
        // This offer differs from synth-2 in both machines and days, so a licence's row shows
        // which of the two was granted: 0/1 with a date for this one, 0/2 and never for the other.
        ASSERT_EQ (unlockd ({ "offer", "add", "--db", db, "--name", "synth-year", "--product", product, "--machines",
                              "1", "--days", "365", "--lemonsqueezy-variant", "4711" })
                       .status,
                   0);

        // The first element spells out std::pair because the list's element type is deduced from
        // it; the bare braces after it only convert to that type. Each secret is given as the
        // command's input with a line end, not as an argument. No --test is given, so the shops
        // start in live mode.
        for (auto& [shop, secret] :
             { std::pair { "stripe", stripeSecret }, { "lemonsqueezy", lemonSecret }, { "generic", genericSecret } })
            ASSERT_EQ (unlockd ({ "store", "secret", "--db", db, "--store", shop }, inputOf (secret + "\n")).status, 0);

        // Port 0 asks the kernel for a free port, which lets many tests run at once. The port
        // really taken is then read from server->port, where 0 means that the server did not come
        // up.
        server = std::make_unique<UnlockServer> (std::vector<std::string> { "--db", db, "--listen", "127.0.0.1:0" });
        ASSERT_NE (server->port, 0) << server->log();
    }

    // The status and the body of the server's answer to a shop's request.
    std::string deliver (const std::string& shop, const std::string& header, const std::string& signature,
                         const std::string& payload, int port = 0)
    {
        // A port of 0 stands for the fixture's own server; the test with two servers passes the
        // port it wants. Each call makes its own client, so several threads may call this at once
        // without sharing a connection.
        httplib::Client client ("127.0.0.1", port == 0 ? server->port : port);
        auto reply =
            client.Post (("/webhooks/" + shop).c_str(), { { header, signature } }, payload, "application/json");
        // Status and body are joined by one space, as in 200 {"outcome":"replayed"}, so one
        // comparison checks both. When no HTTP answer came, the text is one that no expected
        // answer equals, and the test fails with it in the message instead of reading an empty
        // result.
        return reply ? std::to_string (reply->status) + " " + reply->body : "no reply";
    }

    // The payload signed as its shop signs it, and delivered.
    std::string deliverSigned (const std::string& shop, const std::string& payload)
    {
        // Stripe's header is the script's output whole, which carries the time of signing as well
        // as the digest. It is made anew at each call, so a payload delivered twice through here
        // has a fresh signature each time.
        if (shop == "stripe")
            return deliver (shop, "Stripe-Signature", stripeSignature (payload), payload);

        // Both other shops use an HMAC of the body in the same header. They differ in the secret
        // and in the form: Lemon Squeezy's is the bare hex digest, the generic one has sha256=
        // before it. A shop name other than lemonsqueezy is signed with the generic secret, so a
        // new shop needs its own case here.
        auto signature = hmacHex (shop == "lemonsqueezy" ? lemonSecret : genericSecret, payload);
        return deliver (shop, "X-Signature", shop == "generic" ? "sha256=" + signature : signature, payload);
    }

    // Read by the command line program straight from the database, not from the server, so it
    // shows what was really stored. After a header line each row has product, email, user,
    // machines, expiry and state, separated by tabs; 0/2 means none in use of two allowed.
    std::string licences()
    {
        return unlockd ({ "licence", "list", "--db", database.db }).out;
    }

    // Declared before the server on purpose: members are destroyed in reverse order, so a server
    // still there when a test ends early goes before the database it works on.
    TestDatabase database { GetParam() };
    std::unique_ptr<UnlockServer> server;
};

// Compared with the answer as a whole, so a further field in the body would fail the tests as much
// as another outcome would.
const std::string made = R"(200 {"outcome":"licence-made"})";

// A refusal's status and code, as the start of the answer.
std::string refusal (const std::string& answer)
{
    // The text searched for is 8 characters long, so code + 8 is where the value starts and the
    // next quote ends it. Keeping end + 2 characters keeps that quote and the comma after it: 400
    // {"error":{"code":"invalid", is what remains of a longer answer. An answer without a code is
    // returned whole, so that a failed comparison shows what came instead.
    auto code = answer.find ("\"code\":\"");
    auto end = code == std::string::npos ? code : answer.find ('"', code + 8);
    return end == std::string::npos ? answer : answer.substr (0, end + 2);
}

// One licence is followed through the whole life of its orders: evt_1 makes it with 0/2, evt_5
// adds two for 0/4, the refund of pi_5 brings it back to 0/2, and the refund of pi_1 revokes it
// and leaves the 2 standing.
TEST_P (StoreWebhooks, StripePurchasesAndRefundsAreActedOnOnce)
{
    auto purchase = stripeCheckout ("evt_1", "bea@example.com", "pi_1");
    // Kept in a variable so that the second delivery repeats the first byte for byte, header
    // included, as a shop's retry may.
    auto signature = stripeSignature (purchase);
    EXPECT_EQ (deliver ("stripe", "Stripe-Signature", signature, purchase), made);
    EXPECT_EQ (deliver ("stripe", "Stripe-Signature", signature, purchase), R"(200 {"outcome":"replayed"})");
    auto listed = licences();
    EXPECT_NE (listed.find ("bea@example.com\tBea Buyer\t0/2\t"), std::string::npos) << listed;

    // Signed with another secret, too long ago, unpaid, or for no offer: nothing changes.
    auto other = stripeCheckout ("evt_2", "cal@example.com", "pi_2");
    // The signature is well formed and recent, and only its secret differs, so the code has to be
    // bad-signature and not the stale one tested next.
    EXPECT_EQ (refusal (deliver ("stripe", "Stripe-Signature", stripeSignature (other, "whsec_other"), other)),
               R"(400 {"error":{"code":"bad-signature",)");
    // Ten minutes ago. The header is put together by hand so that its time can be chosen: the
    // digest is of the time, a dot and the body, made with the right secret, which leaves the age
    // as the only reason to refuse it.
    auto then = std::to_string (std::time (nullptr) - 600);
    EXPECT_EQ (refusal (deliver ("stripe", "Stripe-Signature",
                                 "t=" + then + ",v1=" + hmacHex (stripeSecret, then + "." + other), other)),
               R"(400 {"error":{"code":"stale-signature",)");
    // An unpaid session is answered with 200 and not with an error, since Stripe sends an event
    // again until it gets a success status, and there is nothing here for a retry to achieve.
    auto unpaid = stripeCheckout ("evt_3", "cal@example.com", "pi_3", "plink_synth2", "unpaid");
    EXPECT_EQ (deliver ("stripe", "Stripe-Signature", stripeSignature (unpaid), unpaid),
               R"(200 {"outcome":"ignored"})");
    // Refused with 422, and the refusal must not put evt_4 down as dealt with: the same event is
    // delivered again below, once an offer has the link, and has to make its licence then instead
    // of being answered as a replay.
    auto unknown = stripeCheckout ("evt_4", "cal@example.com", "pi_4", "plink_nothing");
    EXPECT_EQ (refusal (deliver ("stripe", "Stripe-Signature", stripeSignature (unknown), unknown)),
               R"(422 {"error":{"code":"unknown-offer",)");
    // The whole listing is compared with the one taken before the refusals, so a new row fails
    // this as well as a change to the existing one.
    EXPECT_EQ (licences(), listed);

    // Once the offer is there, the shop's retry of the same event makes the licence.
    ASSERT_EQ (unlockd ({ "offer", "add", "--db", database.db, "--name", "synth-1", "--product", product, "--machines",
                          "1", "--stripe-payment-link", "plink_nothing" })
                   .status,
               0);
    EXPECT_EQ (deliver ("stripe", "Stripe-Signature", stripeSignature (unknown), unknown), made);

    // A second purchase by the same customer adds to the licence; the order that made it takes it
    // back whole, and a partial refund nothing.
    auto more = stripeCheckout ("evt_5", "Bea@Example.com", "pi_5", "", "paid", "synth-2");
    // This session has an empty payment link, so the offer named in its metadata is the one
    // bought. The address is written with capitals and still finds the licence of the first
    // purchase: addresses are matched without regard to case, or a second licence would be made
    // here.
    EXPECT_EQ (deliver ("stripe", "Stripe-Signature", stripeSignature (more), more),
               R"(200 {"outcome":"machines-added"})");
    EXPECT_NE (licences().find ("bea@example.com\tBea Buyer\t0/4\t"), std::string::npos) << licences();
    // Same payment as the first purchase, but the charge is not refunded whole. If this were acted
    // on, the refund in evt_8 would no longer find an order still paid for and its outcome would
    // differ.
    auto partial = stripeRefund ("evt_6", "pi_1", false);
    EXPECT_EQ (deliver ("stripe", "Stripe-Signature", stripeSignature (partial), partial),
               R"(200 {"outcome":"ignored"})");
    auto takeBack = stripeRefund ("evt_7", "pi_5");
    EXPECT_EQ (deliver ("stripe", "Stripe-Signature", stripeSignature (takeBack), takeBack),
               R"(200 {"outcome":"machines-taken-back"})");
    // The added order has been taken back by now, so pi_1 is the last one paid for and its refund
    // revokes. Before evt_7 it would have taken back machines only, as a later test shows with two
    // generic orders.
    auto refund = stripeRefund ("evt_8", "pi_1");
    EXPECT_EQ (deliver ("stripe", "Stripe-Signature", stripeSignature (refund), refund),
               R"(200 {"outcome":"revoked"})");
    // A new event id about a payment already refunded: it is no replay of evt_8, so it has an
    // outcome of its own, and it changes nothing.
    auto again = stripeRefund ("evt_9", "pi_1");
    EXPECT_EQ (deliver ("stripe", "Stripe-Signature", stripeSignature (again), again),
               R"(200 {"outcome":"refunded-before"})");
    EXPECT_NE (licences().find ("bea@example.com\tBea Buyer\t0/2\t"), std::string::npos) << licences();

    // A shop's event may be far larger than a product's request.
    auto large = stripeCheckout ("evt_10", "dan@example.com", "pi_10");
    // Puts a field of 20000 letters in front of "metadata", inside the session object, so the
    // payload stays valid JSON. It is done before the signature is made, which has to cover the
    // longer text.
    large.insert (large.find ("\"metadata\""), "\"notes\": \"" + std::string (20000, 'n') + "\", ");
    EXPECT_EQ (deliver ("stripe", "Stripe-Signature", stripeSignature (large), large), made);

    // Asked for by the address in small letters. The store-purchase-add row has to be among the
    // answers although its event wrote the address with capitals.
    auto trail = unlockd ({ "event", "list", "--db", database.db, "--email", "bea@example.com" }).out;
    EXPECT_NE (trail.find ("\tstore:stripe\tstore-purchase\t"), std::string::npos) << trail;
    EXPECT_NE (trail.find ("\tstore:stripe\tstore-purchase-add\t"), std::string::npos) << trail;
    EXPECT_NE (trail.find ("\tstore:stripe\tstore-refund-machines\t"), std::string::npos) << trail;
    EXPECT_NE (trail.find ("\tstore:stripe\tstore-refund-revoke\t"), std::string::npos) << trail;
    // The server is stopped before its log is searched, so what it wrote on the way out is there
    // too. The line looked for has an empty email although the refused payload named one: a
    // request whose signature fails has nothing of its contents logged as if it were true.
    EXPECT_EQ (server->stop(), 0);
    EXPECT_NE (server->log().find ("POST /webhooks/stripe 400 product=\"\" email=\"\" machine=\"\" bad-signature"),
               std::string::npos)
        << server->log();
}

TEST_P (StoreWebhooks, LemonSqueezyAndGenericEventsAreSignedAsTheirDocumentsSay)
{
    auto order = lemonOrder ("order_created", "101", "paid", "lee@example.com");
    EXPECT_EQ (deliver ("lemonsqueezy", "X-Signature", hmacHex (lemonSecret, order), order), made);
    auto today = std::time (nullptr);
    char expires[16];
    // Cuts the time of day off and adds the offer's 365 days: at 100000 seconds, 100000 % 86400 is
    // 13600, which leaves 86400, the start of that UTC day, and 31536000 more gives 31622400. The
    // date is the same as without the cut, as only the day is printed.
    auto later = (time_t) (today - today % 86400 + 365 * 86400);
    std::strftime (expires, sizeof (expires), "%Y-%m-%d", std::gmtime (&later));
    EXPECT_NE (licences().find ("lee@example.com\tLee Lemon\t0/1\t" + std::string (expires)), std::string::npos)
        << licences();
    // This order was accepted just above, so a server that looked for replays before it checked
    // the signature would answer replayed here. The refusal shows that the signature is checked
    // first.
    EXPECT_EQ (refusal (deliver ("lemonsqueezy", "X-Signature", hmacHex ("wrong", order), order)),
               R"(400 {"error":{"code":"bad-signature",)");
    // Order 101 again under another event name. Lemon Squeezy's payload has no event id here, so
    // the event and the order's id are what the server has to go by.
    auto refunded = lemonOrder ("order_refunded", "101", "refunded", "lee@example.com");
    EXPECT_EQ (deliver ("lemonsqueezy", "X-Signature", hmacHex (lemonSecret, refunded), refunded),
               R"(200 {"outcome":"revoked"})");

    auto purchase = R"({"event": "purchase", "id": "g-1", "offer": "synth-2", "email": "gil@example.com",)"
                    R"( "user": "Gil", "order": "o-1"})";
    // The digest is right and only the sha256= before it is left out, which is enough to refuse
    // it. The same body is accepted in the next delivery, so the refusal has not used up the event
    // g-1.
    EXPECT_EQ (refusal (deliver ("generic", "X-Signature", hmacHex (genericSecret, purchase), purchase)),
               R"(400 {"error":{"code":"bad-signature",)");
    EXPECT_EQ (deliver ("generic", "X-Signature", "sha256=" + hmacHex (genericSecret, purchase), purchase), made);
    auto refund = R"({"event": "refund", "id": "g-2", "order": "o-1"})";
    EXPECT_EQ (deliver ("generic", "X-Signature", "sha256=" + hmacHex (genericSecret, refund), refund),
               R"(200 {"outcome":"revoked"})");
    EXPECT_EQ (deliver ("generic", "X-Signature", "sha256=" + hmacHex (genericSecret, refund), refund),
               R"(200 {"outcome":"replayed"})");
    auto listed = licences();
    EXPECT_NE (listed.find ("gil@example.com\tGil\t0/2\tnever\trevoked"), std::string::npos) << listed;
    EXPECT_NE (listed.find ("revoked"), std::string::npos) << listed;
    // A shop the server does not know is a missing page, not a signature error. Only the status
    // and the space after it are compared, which leaves the body's wording free.
    EXPECT_EQ (deliver ("paypal", "X-Signature", "x", "{}").substr (0, 4), "404 ");
    EXPECT_EQ (server->stop(), 0);
}

// A Lemon Squeezy buyer fills custom_data from the checkout link's query string, and a Stripe
// session's metadata need not be the payment link's: what was paid for decides, never they.
TEST_P (StoreWebhooks, WhatWasPaidForDecidesTheOffer)
{
    // This offer has no link and no variant, so its name is the only way to it. Its 50 machines
    // are far from the 1 and 2 of the others, so a licence granted by mistake would stand out in
    // the listing.
    ASSERT_EQ (unlockd ({ "offer", "add", "--db", database.db, "--name", "synth-50", "--product", product, "--machines",
                          "50" })
                   .status,
               0);
    auto unknown = R"(422 {"error":{"code":"unknown-offer",)";
    // Variant 4711 is synth-year's, with one machine, while the custom data asks for synth-50. The
    // order is accepted on its variant and the custom data has no say.
    auto chosen = lemonOrder ("order_created", "201", "paid", "lee@example.com", "4711", R"({"offer": "synth-50"})");
    EXPECT_EQ (deliverSigned ("lemonsqueezy", chosen), made);
    // No offer has variant 9999. The name in the custom data may not stand in for it: the order is
    // refused instead of falling back to what the buyer wrote.
    auto elsewhere = lemonOrder ("order_created", "202", "paid", "lou@example.com", "9999", R"({"offer": "synth-50"})");
    EXPECT_EQ (refusal (deliverSigned ("lemonsqueezy", elsewhere)), unknown);
    // The link and the metadata disagree, and the link wins. Metadata decides only when the
    // session has no link, as in the purchase with an empty one in the first test; the session
    // after this one shows that an unknown link does not fall back to it either.
    auto linked = stripeCheckout ("evt_1", "bea@example.com", "pi_1", "plink_synth2", "paid", "synth-50");
    EXPECT_EQ (deliverSigned ("stripe", linked), made);
    auto otherLink = stripeCheckout ("evt_2", "cal@example.com", "pi_2", "plink_nothing", "paid", "synth-50");
    EXPECT_EQ (refusal (deliverSigned ("stripe", otherLink)), unknown);

    auto listed = licences();
    // The outcome licence-made is the same whichever offer was granted, so the machines tell: 0/1
    // is the variant's offer and 0/2 the link's, where the name in the payload would have given
    // 0/50.
    EXPECT_NE (listed.find ("\tlee@example.com\tLee Lemon\t0/1\t"), std::string::npos) << listed;
    EXPECT_NE (listed.find ("\tbea@example.com\tBea Buyer\t0/2\tnever\twaiting\n"), std::string::npos) << listed;
    EXPECT_EQ (listed.find ("lou@example.com"), std::string::npos) << listed;
    EXPECT_EQ (listed.find ("cal@example.com"), std::string::npos) << listed;
    EXPECT_EQ (server->stop(), 0);
}

const std::string kept = R"(200 {"outcome":"refund-kept"})";
const std::string refundedBefore = R"(200 {"outcome":"refunded-before"})";
const std::string replayed = R"(200 {"outcome":"replayed"})";

// The line of licence list for an address.
std::string lineOf (const std::string& listed, const std::string& email)
{
    // Searching with a tab on both sides matches the whole address field, not the end of a longer
    // address. start is the tab before it, so the line is taken from start + 1 without its line
    // end: in a row of p, ann, Gil and 0/2 with tabs between, start is 1 and the line end 13, so
    // 13 - 1 - 1 = 11 characters remain, from ann to 0/2. The product in front is dropped.
    auto start = listed.find ("\t" + email + "\t");
    return start == std::string::npos ? "none" : listed.substr (start + 1, listed.find ('\n', start) - start - 1);
}

// Stripe does not promise the order of its events: a refund may come before its purchase, and is
// kept until then. The purchase then makes its licence refunded, or adds nothing to the one there.
TEST_P (StoreWebhooks, ARefundBeforeItsPurchaseIsKeptForIt)
{
    // Two refunds of one payment under different event ids are both kept. The purchase has to meet
    // them as one refunded order, and a third refund after it finds the order refunded already, so
    // it is neither kept nor revokes anything.
    EXPECT_EQ (deliverSigned ("stripe", stripeRefund ("evt_r1", "pi_1")), kept);
    EXPECT_EQ (deliverSigned ("stripe", stripeRefund ("evt_r2", "pi_1")), kept);
    EXPECT_EQ (deliverSigned ("stripe", stripeCheckout ("evt_1", "bea@example.com", "pi_1")), refundedBefore);
    EXPECT_EQ (deliverSigned ("stripe", stripeRefund ("evt_r3", "pi_1")), refundedBefore);

    EXPECT_EQ (deliverSigned ("lemonsqueezy", lemonOrder ("order_refunded", "301", "refunded", "lee@example.com")),
               kept);
    EXPECT_EQ (deliverSigned ("lemonsqueezy", lemonOrder ("order_created", "301", "paid", "lee@example.com")),
               refundedBefore);

    // With no address in the refund, the server cannot make a licence or look one up yet; the
    // order o-1 is all that it can keep.
    EXPECT_EQ (deliverSigned ("generic", genericRefund ("g-r1", "o-1")), kept);
    EXPECT_EQ (deliverSigned ("generic", genericPurchase ("g-1", "o-1", "gil@example.com")), refundedBefore);

    // A customer's second order, refunded before it came, leaves the licence as it was.
    EXPECT_EQ (deliverSigned ("generic", genericPurchase ("g-2", "o-2", "hal@example.com")), made);
    // The order o-3 belongs to a customer who already has a licence from o-2. When its purchase
    // comes it must neither add its two machines nor revoke the licence, as o-2 is still paid for:
    // the row stays at 0/2 and waiting, not 0/4 or revoked.
    EXPECT_EQ (deliverSigned ("generic", genericRefund ("g-r3", "o-3")), kept);
    EXPECT_EQ (deliverSigned ("generic", genericPurchase ("g-3", "o-3", "hal@example.com")), refundedBefore);

    auto listed = licences();
    // A purchase whose refund came first still leaves a licence behind, already revoked, so the
    // vendor can see the order and its customer in the listing.
    EXPECT_EQ (lineOf (listed, "bea@example.com"), "bea@example.com\tBea Buyer\t0/2\tnever\trevoked") << listed;
    // Checked in two pieces, without the expiry date between them, as that depends on the day the
    // test runs.
    EXPECT_NE (lineOf (listed, "lee@example.com").find ("\t0/1\t"), std::string::npos) << listed;
    EXPECT_NE (lineOf (listed, "lee@example.com").find ("\trevoked"), std::string::npos) << listed;
    EXPECT_EQ (lineOf (listed, "gil@example.com"), "gil@example.com\tGil\t0/2\tnever\trevoked") << listed;
    EXPECT_EQ (lineOf (listed, "hal@example.com"), "hal@example.com\tGil\t0/2\tnever\twaiting") << listed;
    EXPECT_EQ (server->stop(), 0);
}

// Stripe may tell one order twice (a session completed, then its delayed payment succeeded), and a
// shop may send one order again under a new event id: the second grants nothing.
TEST_P (StoreWebhooks, AnOrderToldAgainUnderAnotherIdGrantsNothing)
{
    // Two events with different ids and the same payment intent. The id alone would let the second
    // one through, so the order has to be recognised too.
    auto completed = stripeCheckout ("evt_1", "bea@example.com", "pi_1");
    auto succeeded = stripeCheckout ("evt_2", "bea@example.com", "pi_1");
    // 26 is the length of checkout.session.completed. The replacement is longer, which
    // std::string::replace allows, and it is made before deliverSigned signs the payload.
    succeeded.replace (succeeded.find ("checkout.session.completed"), 26, "checkout.session.async_payment_succeeded");
    EXPECT_EQ (deliverSigned ("stripe", completed), made);
    EXPECT_EQ (deliverSigned ("stripe", succeeded), replayed);
    EXPECT_EQ (deliverSigned ("stripe", succeeded), replayed);

    EXPECT_EQ (deliverSigned ("generic", genericPurchase ("g-1", "o-1", "gil@example.com")), made);
    EXPECT_EQ (deliverSigned ("generic", genericPurchase ("g-2", "o-1", "gil@example.com")), replayed);
    // The same order under a third id and with another address. It is known by its order, whoever
    // it names, so the new address gets no licence at all and lineOf finds none below.
    EXPECT_EQ (deliverSigned ("generic", genericPurchase ("g-3", "o-1", "hal@example.com")), replayed);

    auto listed = licences();
    EXPECT_EQ (lineOf (listed, "bea@example.com"), "bea@example.com\tBea Buyer\t0/2\tnever\twaiting") << listed;
    EXPECT_EQ (lineOf (listed, "gil@example.com"), "gil@example.com\tGil\t0/2\tnever\twaiting") << listed;
    EXPECT_EQ (lineOf (listed, "hal@example.com"), "none") << listed;
    EXPECT_EQ (server->stop(), 0);
}

// How many of the answers are each text.
std::map<std::string, int> counted (const std::vector<std::string>& answers)
{
    // A map, so that the order in which the threads were answered does not matter, and comparing
    // it with the expected one is exact: one answer of an unforeseen text adds a key and fails the
    // test.
    std::map<std::string, int> count;

    for (auto& answer : answers)
        ++count[answer];

    return count;
}

// A shop retries an event it had no answer to while the first is still being acted on: copies of one
// event, one order under many ids, and a refund with its purchase, each sent at once, to two servers
// of one database.
TEST_P (StoreWebhooks, EventsSentAtOnceAreEachAnsweredOnce)
{
    // A second process on the same database. What one server keeps in its own memory or guards
    // with its own locks cannot help the other, so acting once on an event has to be settled in
    // the database.
    UnlockServer second ({ "--db", database.db, "--listen", "127.0.0.1:0" });
    ASSERT_NE (second.port, 0) << second.log();
    // Even numbers go to the fixture's server and odd ones to the second, so twenty requests make
    // ten for each.
    auto port = [&] (size_t i) { return i % 2 == 0 ? server->port : second.port; };
    auto purchase = stripeCheckout ("evt_1", "bea@example.com", "pi_1");
    auto signature = stripeSignature (purchase);
    // The signature is made before the threads start and is the same for the twenty copies.
    // Exactly one may make the licence; the other nineteen have to be answered as replays, not
    // with an error that would have the shop try again.
    auto copies = counted (allAtOnce (
        20, [&] (size_t i) { return deliver ("stripe", "Stripe-Signature", signature, purchase, port (i)); }));
    EXPECT_EQ (copies, (std::map<std::string, int> { { made, 1 }, { replayed, 19 } }));

    std::vector<std::pair<std::string, std::string>> orders;

    for (int i = 0; i < 20; ++i)
    {
        // Signed ahead of time so that the threads do nothing but send and the requests meet. The
        // ids run from g-0 to g-19 and the order is o-1 in each, so here it is the order and not
        // the event id that has to let one through.
        auto body = genericPurchase ("g-" + std::to_string (i), "o-1", "gil@example.com");
        orders.emplace_back (body, "sha256=" + hmacHex (genericSecret, body));
    }

    auto ids = counted (
        allAtOnce (20, [&] (size_t i)
                   { return deliver ("generic", "X-Signature", orders[i].second, orders[i].first, port (i)); }));
    EXPECT_EQ (ids, (std::map<std::string, int> { { made, 1 }, { replayed, 19 } }));

    // Ten orders, each purchase sent with its refund: every licence ends refunded.
    std::vector<std::pair<std::string, std::string>> pairs;

    for (int i = 0; i < 10; ++i)
    {
        // Gives o-20 to o-29, which do not meet the o-1 used above, and buyers c0 to c9 with one
        // order each.
        auto order = "o-2" + std::to_string (i);
        auto bought = genericPurchase ("p-" + order, order, "c" + std::to_string (i) + "@example.com");
        auto refunded = genericRefund ("r-" + order, order);
        // The purchase of order i lands at index 2i and its refund at 2i + 1. As port sends even
        // indexes to one server and odd ones to the other, each refund races its own purchase from
        // the other process. Keep the two pushes in this order, or port with them.
        pairs.emplace_back (bought, "sha256=" + hmacHex (genericSecret, bought));
        pairs.emplace_back (refunded, "sha256=" + hmacHex (genericSecret, refunded));
    }

    auto answers = allAtOnce (
        20, [&] (size_t i) { return deliver ("generic", "X-Signature", pairs[i].second, pairs[i].first, port (i)); });

    // Which outcome each gets depends on who came first: made and then revoked, or kept and then
    // refunded before. Only success is required here, and the rows below check that both ways end
    // alike.
    for (auto& answer : answers)
        EXPECT_EQ (answer.substr (0, 4), "200 ") << answer;

    auto listed = licences();
    EXPECT_EQ (lineOf (listed, "bea@example.com"), "bea@example.com\tBea Buyer\t0/2\tnever\twaiting") << listed;
    EXPECT_EQ (lineOf (listed, "gil@example.com"), "gil@example.com\tGil\t0/2\tnever\twaiting") << listed;

    for (int i = 0; i < 10; ++i)
    {
        auto email = "c" + std::to_string (i) + "@example.com";
        EXPECT_EQ (lineOf (listed, email), email + "\tGil\t0/2\tnever\trevoked") << listed;
    }

    EXPECT_EQ (second.stop(), 0);
    EXPECT_EQ (server->stop(), 0);
}

// A refund of an order that added machines frees none of the customer's: it takes back the ones not
// in use, and the licence allows as many as it records, as licence update requires.
TEST_P (StoreWebhooks, ARefundOfAddedMachinesFreesNone)
{
    // Two orders of two machines each, so four are allowed. Three of them are then put in use,
    // which is more than one order granted.
    EXPECT_EQ (deliverSigned ("generic", genericPurchase ("g-1", "o-1", "ann@example.com")), made);
    EXPECT_EQ (deliverSigned ("generic", genericPurchase ("g-2", "o-2", "ann@example.com")),
               R"(200 {"outcome":"machines-added"})");
    ASSERT_EQ (
        unlockd ({ "licence", "password", "--db", database.db, "--product", product, "--email", "ann@example.com" },
                 inputOf ("pw-secret\n"))
            .status,
        0);
    // The start of the answer only, as the key that follows is made for the machine. rfind with
    // position 0 looks at the beginning and nowhere else, so == 0 means starts with.
    auto unlocked = "200 <MESSAGE message=\"This machine is now unlocked.\"><KEY>";

    for (auto machine : { "M1", "M2", "M3" })
        ASSERT_EQ (post (server->port, form ("ann@example.com", "pw-secret", machine)).rfind (unlocked, 0), 0u);

    // The order added two, but 4 - 2 = 2 would be below the three in use. The licence therefore
    // stops at 3/3, one machine taken back instead of two.
    EXPECT_EQ (deliverSigned ("generic", genericRefund ("g-r2", "o-2")), R"(200 {"outcome":"machines-taken-back"})");
    EXPECT_EQ (lineOf (licences(), "ann@example.com"), "ann@example.com\tGil\t3/3\tnever\tactive");

    // A machine that is already unlocked takes no new place, so the three still get their keys
    // with the licence full; a machine it has not seen is turned away after them.
    for (auto machine : { "M1", "M2", "M3" })
        EXPECT_EQ (post (server->port, form ("ann@example.com", "pw-secret", machine)).rfind (unlocked, 0), 0u)
            << machine;

    EXPECT_EQ (post (server->port, form ("ann@example.com", "pw-secret", "M4")),
               "200 <ERROR error=\"This licence already unlocks 3 machines, as many as it allows: ask for one to be "
               "freed to unlock this one.\"/>");
    EXPECT_EQ (server->stop(), 0);
}

// The refund of the order that made a licence, while another of its orders is still paid for, takes
// back that order's machines alone: the customer who paid for the other keeps it. With no order
// left paid for, the licence is revoked as a refund of its one order revokes it.
TEST_P (StoreWebhooks, ARefundOfTheFirstOrderLeavesTheSecondPaidFor)
{
    EXPECT_EQ (deliverSigned ("generic", genericPurchase ("g-1", "o-1", "ann@example.com")), made);
    EXPECT_EQ (deliverSigned ("generic", genericPurchase ("g-2", "o-2", "ann@example.com")),
               R"(200 {"outcome":"machines-added"})");
    // Two orders of two make 4, and this takes away o-1's two alone. That o-1 made the licence
    // does not matter while o-2 is paid for; once o-2 is refunded too, the licence is revoked and
    // its row keeps the 2.
    EXPECT_EQ (deliverSigned ("generic", genericRefund ("g-r1", "o-1")), R"(200 {"outcome":"machines-taken-back"})");
    EXPECT_EQ (lineOf (licences(), "ann@example.com"), "ann@example.com\tGil\t0/2\tnever\twaiting");
    EXPECT_EQ (deliverSigned ("generic", genericRefund ("g-r2", "o-2")), R"(200 {"outcome":"revoked"})");
    EXPECT_EQ (lineOf (licences(), "ann@example.com"), "ann@example.com\tGil\t0/2\tnever\trevoked");
    EXPECT_EQ (server->stop(), 0);
}

// A purchase brings back a licence that the vendor revoked; its refund takes that back too, or buying
// and refunding the cheapest offer would undo any revocation for nothing.
TEST_P (StoreWebhooks, ARefundOfAnOrderThatBroughtBackARevokedLicenceRevokesItAgain)
{
    // Added by the vendor with five machines and no name, so the address is shown in the user's
    // place in the rows below.
    ASSERT_EQ (addLicence (database.db, "ann@example.com", 5).status, 0);
    ASSERT_EQ (
        unlockd ({ "licence", "revoke", "--db", database.db, "--product", product, "--email", "ann@example.com" })
            .status,
        0);
    // The purchase is added to the revoked licence instead of making a new one: 5 + 2 = 7
    // machines, and the state is active again. The refund undoes both, back to 5 and revoked,
    // although the five never came from an order.
    EXPECT_EQ (deliverSigned ("generic", genericPurchase ("g-1", "o-1", "ann@example.com")),
               R"(200 {"outcome":"machines-added"})");
    EXPECT_EQ (lineOf (licences(), "ann@example.com"), "ann@example.com\tann@example.com\t0/7\tnever\tactive");
    EXPECT_EQ (deliverSigned ("generic", genericRefund ("g-r1", "o-1")), R"(200 {"outcome":"revoked"})");
    EXPECT_EQ (lineOf (licences(), "ann@example.com"), "ann@example.com\tann@example.com\t0/5\tnever\trevoked");
    EXPECT_EQ (post (server->port, form ("ann@example.com", "pw-secret", "M1")),
               "200 <ERROR error=\"This licence has been revoked.\"/>");
    EXPECT_EQ (server->stop(), 0);
}

// A year bought for a licence that expires near the last day that a date of four digits names ends on
// that day, which every reader takes; the doors where a vendor gives a date refuse a later one; and a
// date that still cannot be read, however it came, refuses the unlock as the vendor's to mend.
TEST_P (StoreWebhooks, NoDateGoesPastTheLastDayOfYear9999)
{
    // Twelve days into the last month the year offer reaches past: 365 days from 9999-12-20 would
    // be 10000-12-19, a year of five digits, so the purchase has to stop at 9999-12-31.
    ASSERT_EQ (unlockd ({ "licence", "add", "--db", database.db, "--product", product, "--email", "ann@example.com",
                          "--machines", "1", "--expires", "9999-12-20" },
                        inputOf ("pw-secret\n"))
                   .status,
               0);
    // Written out because genericPurchase is fixed to synth-2. It also leaves out the user, which
    // a generic purchase may do.
    auto purchase = R"({"event": "purchase", "id": "g-1", "offer": "synth-year", "email": "ann@example.com",)"
                    R"( "order": "o-1"})";
    EXPECT_EQ (deliver ("generic", "X-Signature", "sha256=" + hmacHex (genericSecret, purchase), purchase),
               R"(200 {"outcome":"machines-added"})");
    EXPECT_NE (licences().find ("\tann@example.com\tann@example.com\t0/2\t9999-12-31\tactive\n"), std::string::npos)
        << licences();
    EXPECT_EQ (post (server->port, form ("ann@example.com", "pw-secret", "M1")).rfind ("200 <MESSAGE", 0), 0u);

    // The token is the first line of what the command prints, and the line end must not get into
    // the Authorization header.
    auto token = unlockd ({ "token", "add", "--db", database.db, "--name", "vendor" }).out;
    token = token.substr (0, token.find ('\n'));
    auto created = httplib::Client ("127.0.0.1", server->port)
                       .Post ("/api/v1/licences", { { "Authorization", "Bearer " + token } },
                              R"({"product": "com.example.synth", "email": "bob@example.com", "machines": 1,)"
                              R"( "expires": "10000-01-01", "password": "a password"})",
                              "application/json");
    ASSERT_TRUE (created);
    EXPECT_EQ (refusal (std::to_string (created->status) + " " + created->body), R"(400 {"error":{"code":"invalid",)");
    // The command has to refuse the same date as the HTTP interface did above. The message is
    // searched for the form of date it wants, so its other words may change.
    auto updated = unlockd ({ "licence", "update", "--db", database.db, "--product", product, "--email",
                              "ann@example.com", "--expires", "10000-01-01" });
    EXPECT_NE (updated.status, 0);
    EXPECT_NE (updated.err.find ("YYYY-MM-DD"), std::string::npos) << updated.err;

    // Written straight into the table, past the checks that the command and the interface make, as
    // neither would store such a date.
    ASSERT_EQ (sql (database, "UPDATE licences SET expires = '10000-12-30'").status, 0);
    EXPECT_EQ (post (server->port, form ("ann@example.com", "pw-secret", "M1")),
               "200 <ERROR error=\"This licence's expiry date cannot be read: please ask the vendor to correct "
               "it.\"/>");
    EXPECT_EQ (server->stop(), 0);
    // The customer is told only that the date cannot be read; the value itself is in the server's
    // log, where the vendor can find which date to correct.
    EXPECT_NE (server->log().find (" 200 product=\"com.example.synth\" email=\"ann@example.com\" machine=\"M1\""
                                   " bad-expiry: the stored expiry date cannot be read: 10000-12-30"),
               std::string::npos)
        << server->log();
}

// The day a purchase of an offer of that many days, made now, expires on, as the calendar counts it.
std::string daysFromToday (long long days)
{
    // Counted in UTC, as the dates compared with it are. The time of day need not be cut off,
    // since the format prints only the day; the 16 characters have room for the ten of YYYY-MM-DD
    // and the end of the string.
    auto at = (std::time_t) (std::time (nullptr) + days * 86400);
    char text[16];
    std::strftime (text, sizeof (text), "%Y-%m-%d", std::gmtime (&at));
    return text;
}

// The third field of each line of event list: the actions, in order.
std::vector<std::string> actionsIn (const std::string& listed)
{
    // Three fields are read up to their tabs and the rest up to the line end, which leaves the
    // stream at the start of the next row. The loop ends at the first row that lacks one of them,
    // so the end of the text ends it too.
    std::vector<std::string> actions;
    std::istringstream lines (rowsOf (listed));
    std::string at, actor, action, rest;

    while (std::getline (lines, at, '\t') && std::getline (lines, actor, '\t') && std::getline (lines, action, '\t') &&
           std::getline (lines, rest))
        actions.push_back (action);

    return actions;
}

// An offer updated grants its new terms to purchases to come; a licence bought before keeps what it
// got, and the refund of an earlier order takes back what that order granted, not what the offer
// grants now.
TEST_P (StoreWebhooks, AnUpdatedOfferGrantsItsNewTermsOnlyToPurchasesToCome)
{
    EXPECT_EQ (deliverSigned ("generic", genericPurchase ("g-1", "o-1", "ann@example.com")), made);
    EXPECT_EQ (deliverSigned ("generic", genericPurchase ("g-2", "o-2", "ann@example.com")),
               R"(200 {"outcome":"machines-added"})");
    // Changes both terms, two machines to five and no expiry to 30 days, so the rows below tell
    // old terms from new in either column.
    auto updated =
        unlockd ({ "offer", "update", "--db", database.db, "--name", "synth-2", "--machines", "5", "--days", "30" });
    ASSERT_EQ (updated.status, 0) << updated.err;
    EXPECT_EQ (lineOf (licences(), "ann@example.com"), "ann@example.com\tGil\t0/4\tnever\twaiting");

    EXPECT_EQ (deliverSigned ("generic", genericPurchase ("g-3", "o-3", "bob@example.com")), made);
    EXPECT_EQ (lineOf (licences(), "bob@example.com"),
               "bob@example.com\tGil\t0/5\t" + daysFromToday (30) + "\twaiting");
    // Four machines and the new five make 9. The licence stays without an expiry: buying an offer
    // of 30 days must not shorten one that never ends.
    EXPECT_EQ (deliverSigned ("generic", genericPurchase ("g-4", "o-4", "ann@example.com")),
               R"(200 {"outcome":"machines-added"})");
    EXPECT_EQ (lineOf (licences(), "ann@example.com"), "ann@example.com\tGil\t0/9\tnever\twaiting");

    // o-2 added two machines; the offer's five are o-4's.
    EXPECT_EQ (deliverSigned ("generic", genericRefund ("g-r2", "o-2")), R"(200 {"outcome":"machines-taken-back"})");
    EXPECT_EQ (lineOf (licences(), "ann@example.com"), "ann@example.com\tGil\t0/7\tnever\twaiting");
    // Each refund takes what its own order granted: 9 - 2 = 7 after o-2, then 7 - 5 = 2 after o-4.
    // Reading the offer's present five for both would have gone wrong at the first.
    EXPECT_EQ (deliverSigned ("generic", genericRefund ("g-r4", "o-4")), R"(200 {"outcome":"machines-taken-back"})");
    EXPECT_EQ (lineOf (licences(), "ann@example.com"), "ann@example.com\tGil\t0/2\tnever\twaiting");

    // The shop's own name for the offer, moved to another, buys that one.
    ASSERT_EQ (
        unlockd ({ "offer", "update", "--db", database.db, "--name", "synth-2", "--stripe-payment-link", "" }).status,
        0);
    // The link had to be cleared from synth-2 first, since two offers may not have the same one.
    // After the move the same Stripe payload buys one machine for 365 days.
    ASSERT_EQ (unlockd ({ "offer", "update", "--db", database.db, "--name", "synth-year", "--stripe-payment-link",
                          "plink_synth2" })
                   .status,
               0);
    EXPECT_EQ (deliverSigned ("stripe", stripeCheckout ("evt_1", "cy@example.com", "pi_1")), made);
    EXPECT_EQ (lineOf (licences(), "cy@example.com"),
               "cy@example.com\tBea Buyer\t0/1\t" + daysFromToday (365) + "\twaiting");
    EXPECT_EQ (server->stop(), 0);
}

// A retired offer is sold no more, by any of its names, as an offer never added; its past purchases
// are refunded as ever.
TEST_P (StoreWebhooks, ARetiredOfferIsSoldNoMoreAndItsPurchasesAreStillRefunded)
{
    // The offer is bought once by its name and once by its Stripe link before it is retired, so
    // that both ways are tried again afterwards, both for new purchases and for refunds.
    EXPECT_EQ (deliverSigned ("generic", genericPurchase ("g-1", "o-1", "ann@example.com")), made);
    EXPECT_EQ (deliverSigned ("stripe", stripeCheckout ("evt_1", "bea@example.com", "pi_1")), made);
    auto retired = unlockd ({ "offer", "retire", "--db", database.db, "--name", "synth-2" });
    ASSERT_EQ (retired.status, 0) << retired.err;

    auto unknown = R"(422 {"error":{"code":"unknown-offer",)";
    EXPECT_EQ (refusal (deliverSigned ("generic", genericPurchase ("g-2", "o-2", "bob@example.com"))), unknown);
    EXPECT_EQ (refusal (deliverSigned ("stripe", stripeCheckout ("evt_2", "cy@example.com", "pi_2"))), unknown);
    // A customer who already has a licence from this offer cannot add to it either. The Lemon
    // Squeezy order after this one is for synth-year, which is still on sale, so the refusals are
    // the retired offer's alone.
    EXPECT_EQ (refusal (deliverSigned ("generic", genericPurchase ("g-3", "o-3", "ann@example.com"))), unknown);
    EXPECT_EQ (deliverSigned ("lemonsqueezy", lemonOrder ("order_created", "101", "paid", "lee@example.com")), made);

    EXPECT_EQ (deliverSigned ("generic", genericRefund ("g-r1", "o-1")), R"(200 {"outcome":"revoked"})");
    EXPECT_EQ (deliverSigned ("stripe", stripeRefund ("evt_r1", "pi_1")), R"(200 {"outcome":"revoked"})");
    auto listed = licences();
    EXPECT_EQ (lineOf (listed, "ann@example.com"), "ann@example.com\tGil\t0/2\tnever\trevoked");
    EXPECT_EQ (lineOf (listed, "bea@example.com"), "bea@example.com\tBea Buyer\t0/2\tnever\trevoked");
    EXPECT_EQ (lineOf (listed, "bob@example.com"), "none");
    EXPECT_EQ (lineOf (listed, "cy@example.com"), "none");
    EXPECT_EQ (server->stop(), 0);
}

// The commands that change offers, shops and products: what each prints, refuses and leaves, and the
// audit row of each change, which names no secret and no token.
TEST_P (StoreWebhooks, OfferShopAndProductCommandsAreRefusedOrDoneAndPutDown)
{
    auto& db = database.db;
    ASSERT_EQ (addLicence (db, "ann@example.com", 1).status, 0);
    // Made and revoked at once: it leaves its two rows in the audit trail and a token whose text
    // can be searched for there at the end.
    auto token = unlockd ({ "token", "add", "--db", db, "--name", "vendor" }).out;
    ASSERT_EQ (unlockd ({ "token", "revoke", "--db", db, "--name", "vendor" }).status, 0);

    // args leaves out the database and err leaves out the program's name; the loop puts both in,
    // so the table holds only what differs from case to case.
    struct Case
    {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    };

    // The cases run in this order on one database, and those that succeed change what later ones
    // see. synth-year loses its days and gets variant 4712, then is retired, which the first
    // listing shows; the product cannot go until its licence has gone, and takes both offers with
    // it, so the second listing is only a header.
    const Case cases[] = {
        { { "offer", "update", "--name", "nope", "--machines", "3" }, 1, "", "there is no offer nope\n" },
        { { "offer", "update", "--name", "synth-2" },
          1,
          "",
          "offer update changes --machines, --days, --stripe-payment-link, --lemonsqueezy-variant, --paddle-price,"
          " --fastspring-product, --woocommerce-product or --grace-days: give one\n" },
        { { "offer", "update", "--name", "synth-year", "--stripe-payment-link", "plink_synth2" },
          1,
          "",
          "another offer has that payment link, variant, price or product\n" },
        { { "offer", "update", "--name", "synth-2", "--lemonsqueezy-variant", "4711" },
          1,
          "",
          "another offer has that payment link, variant, price or product\n" },
        { { "offer", "update", "--name", "synth-year", "--days", "0" },
          1,
          "",
          "--days takes a whole number of days from 1 to 36500 or never, not '0'\n" },
        { { "offer", "update", "--name", "synth-year", "--machines", "0" },
          1,
          "",
          "--machines takes a whole number of machines from 1 up, not '0'\n" },
        { { "offer", "update", "--name", "synth-year", "--days", "never", "--lemonsqueezy-variant", "4712" },
          0,
          "",
          "" },
        { { "offer", "retire", "--name", "synth-year" }, 0, "", "" },
        { { "offer", "retire", "--name", "synth-year" }, 1, "", "there is no offer synth-year on sale\n" },
        { { "offer", "retire", "--name", "nope" }, 1, "", "there is no offer nope on sale\n" },
        { { "offer", "list" },
          0,
          "name\tproduct\tmachines\tdays\tstripe-payment-link\tlemonsqueezy-variant\tstate\tpaddle-price\t"
          "fastspring-product\twoocommerce-product\tgrace-days\n"
          "synth-2\tcom.example.synth\t2\t-\tplink_synth2\t-\ton-sale\t-\t-\t-\t-\n"
          "synth-year\tcom.example.synth\t1\t-\t-\t4712\tretired\t-\t-\t-\t-\n",
          "" },
        { { "product", "delete", "--product", "nope" }, 1, "", "there is no product nope\n" },
        { { "product", "delete", "--product", product },
          1,
          "",
          "the product " + std::string (product) + " has 1 licence: delete them first\n" },
        { { "licence", "delete", "--product", product, "--email", "ann@example.com" }, 0, "", "" },
        { { "product", "delete", "--product", product }, 0, "", "" },
        { { "offer", "list" },
          0,
          "name\tproduct\tmachines\tdays\tstripe-payment-link\tlemonsqueezy-variant\tstate\tpaddle-price\t"
          "fastspring-product\twoocommerce-product\tgrace-days\n",
          "" },
        { { "product", "list" }, 0, "product\tprivate-key\tname\tkey-file-days\ttrial-days\n", "" },
    };

    for (auto& c : cases)
    {
        auto args = c.args;
        // The options go in after the two words of the command, at index 2, on a copy because the
        // cases are const.
        args.insert (args.begin() + 2, { "--db", db });
        auto ran = unlockd (args);
        EXPECT_EQ (ran.status, c.status) << args[0] << " " << args[1] << " " << ran.err;
        EXPECT_EQ (ran.out, c.out) << args[0] << " " << args[1];
        EXPECT_EQ (ran.err, c.err.empty() ? "" : "rsahex-unlockd: " + c.err) << args[0] << " " << args[1];
    }

    // store list: when each secret was set, and the last event kept from each, before and after one.
    std::string time = "(\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ)";
    // Groups 1, 2 and 3 are the times at which the three secrets were set. Group 4 is the generic
    // shop's last event, either a dash or a time, and group 5 is the time within it, which stays
    // empty for a dash. The shops without a secret have dashes throughout.
    std::regex shops ("store\tsecret-set\tlast-event\tmode\nstripe\t" + time + "\t-\tlive\nlemonsqueezy\t" + time +
                      "\t-\tlive\ngeneric\t" + time + "\t(-|" + time + ")\tlive\npaddle\t-\t-\t-\nfastspring\t-\t-\t-\n"
                      "woocommerce\t-\t-\t-\n");
    std::smatch found;
    auto listed = unlockd ({ "store", "list", "--db", db }).out;
    ASSERT_TRUE (std::regex_match (listed, found, shops)) << listed;
    EXPECT_EQ (found[4], "-");
    // Copied out as strings because a match only points into the text it was made from, and listed
    // is overwritten further down.
    auto stripeSet = found[1].str(), genericSet = found[3].str();

    ASSERT_EQ (unlockd ({ "product", "add", "--db", db, "--product", product, "--private-key",
                          privateKeyIn (database.folder.path) })
                   .status,
               0);
    // The table above deleted the product and its offers, so they have to be there again before
    // the purchase below. The message gives the time at which the replaced secret was set, which
    // has to be the one listed before.
    ASSERT_EQ (addGenericShop (database), "rsahex-unlockd: replaced the secret of generic, set " + genericSet + "\n");
    EXPECT_EQ (deliverSigned ("generic", genericPurchase ("g-1", "o-1", "bob@example.com")), made);
    listed = unlockd ({ "store", "list", "--db", db }).out;
    ASSERT_TRUE (std::regex_match (listed, found, shops)) << listed;
    EXPECT_EQ (found[4], found[5]); // a time
    EXPECT_EQ (found[1], stripeSet);

    auto events = unlockd ({ "event", "list", "--db", db });
    ASSERT_EQ (events.status, 0) << events.err;
    // First come the rows that SetUp left: a product, two offers and three secrets. Of the
    // commands in the table only those that succeeded have a row, so there is one offer-update in
    // spite of the refused ones, and deleting the product puts down each of its two offers before
    // the product itself.
    const std::vector<std::string> actions = { "product-add",      "offer-add",        "offer-add",
                                               "store-secret-set", "store-secret-set", "store-secret-set",
                                               "licence-add",      "token-add",        "token-revoke",
                                               "offer-update",     "offer-retire",     "licence-delete",
                                               "offer-delete",     "offer-delete",     "product-delete",
                                               "product-add",      "offer-add",        "store-secret-replace",
                                               "store-purchase" };
    EXPECT_EQ (actionsIn (events.out), actions) << events.out;
    EXPECT_NE (events.out.find ("\tcommand:"), std::string::npos) << events.out;

    for (auto& secret : { stripeSecret, lemonSecret, genericSecret, token.substr (0, token.find ('\n')) })
        EXPECT_EQ (events.out.find (secret), std::string::npos) << secret;

    // The rows without an address are not an address's.
    auto bobs = unlockd ({ "event", "list", "--db", db, "--email", "BOB@example.com" });
    EXPECT_EQ (bobs.status, 0) << bobs.err;
    EXPECT_EQ (actionsIn (bobs.out), std::vector<std::string> { "store-purchase" }) << bobs.out;
    EXPECT_EQ (server->stop(), 0);
}

// A subscription-mode session (a payment link of a recurring price) names its invoice, not a payment;
// its refund names the payment alone, which Stripe's invoice_payment.paid links to the invoice. In
// every order of the three events the refund revokes the licence; and a charge that names its
// invoice itself, as Stripe's API versions before 2025-03-31 write it, needs no link.
TEST_P (StoreWebhooks, ASubscriptionsRefundFindsItsPurchaseInAnyOrder)
{
    // k is worked into each id, so that sessions made for different k share neither invoice nor
    // customer. payment_intent is null and there is no metadata: the invoice is the only thing
    // that can lead to this purchase.
    auto session = [] (int k)
    {
        auto n = std::to_string (k);
        return R"({"id": "evt_s)" + n +
               R"(", "object": "event", "livemode": true, "type": "checkout.session.completed", "data": {"object": )"
               R"({"id": "cs_)" +
               n +
               R"(", "object": "checkout.session", "mode": "subscription", "payment_status": "paid",)"
               R"( "payment_link": "plink_synth2", "payment_intent": null, "invoice": "in_)" +
               n + R"(", "subscription": "sub_)" + n + R"(", "customer_details": {"email": "sub)" + n +
               R"(@example.com", "name": "Sue Scriber"}}}})";
    };
    // The link between the other two events: it names invoice in_k of the session together with
    // payment pi_subk, which is all that the refund knows.
    auto paid = [] (int k)
    {
        auto n = std::to_string (k);
        return R"({"id": "evt_p)" + n +
               R"(", "object": "event", "livemode": true, "type": "invoice_payment.paid", "data": {"object": )"
               R"({"id": "inpay_)" +
               n + R"(", "object": "invoice_payment", "invoice": "in_)" + n +
               R"(", "status": "paid", "payment": {"type": "payment_intent", "payment_intent": "pi_sub)" + n +
               R"("}}}})";
    };
    auto refunded = [] (int k) { return stripeRefund ("evt_r" + std::to_string (k), "pi_sub" + std::to_string (k)); };

    // s: the session, p: the invoice's payment, r: the refund.
    const std::vector<std::string> orders { "spr", "srp", "psr", "prs", "rsp", "rps" };

    // Each order of events uses its own k, so nothing one round left behind can help the next.
    // Outcomes differ with the order, so only a success status is asked of each step, and the row
    // has to be revoked once all three have come.
    for (size_t k = 0; k < orders.size(); ++k)
    {
        for (auto step : orders[k])
        {
            auto payload = step == 's' ? session ((int) k) : step == 'p' ? paid ((int) k) : refunded ((int) k);
            auto answer = deliverSigned ("stripe", payload);
            EXPECT_EQ (answer.rfind ("200 ", 0), 0u) << orders[k] << " " << step << " " << answer;
        }

        EXPECT_NE (licences().find ("sub" + std::to_string (k) + "@example.com\tSue Scriber\t0/2\tnever\trevoked"),
                   std::string::npos)
            << orders[k] << "\n"
            << licences();
    }

    auto older = session (9);
    EXPECT_EQ (deliverSigned ("stripe", older), made);
    // The payment named here appears in no other event, and no invoice_payment.paid was sent for k
    // = 9. Only the charge's own invoice, in_9, can lead to the purchase.
    auto withInvoice = R"({"id": "evt_r9", "object": "event", "livemode": true, "type": "charge.refunded",)"
                       R"( "data": {"object": {"id": "ch_9", "object": "charge", "payment_intent": "pi_other9",)"
                       R"( "invoice": "in_9", "refunded": true}}})";
    EXPECT_EQ (deliverSigned ("stripe", withInvoice), R"(200 {"outcome":"revoked"})");
    EXPECT_NE (licences().find ("sub9@example.com\tSue Scriber\t0/2\tnever\trevoked"), std::string::npos) << licences();
    EXPECT_EQ (server->stop(), 0);
}

// Test-mode events (Stripe's livemode false, Lemon Squeezy's meta.test_mode true) make no licence
// while the shop's secret is live's; `store secret --test` says the vendor is testing the shop, whose
// test-mode orders are then acted on, as the shop's test mode's in the audit trail.
TEST_P (StoreWebhooks, TestModeOrdersAreRefusedUnlessTheShopIsBeingTested)
{
    auto stripeTest = stripeCheckout ("evt_t1", "tess@example.com", "pi_t1");
    // The numbers are the lengths of the text replaced: 16 for "livemode": true, and 18 below with
    // the comma and space after it, where the field is removed altogether; "test_mode": false has
    // 18 as well. Other spacing in the builders would need other numbers.
    stripeTest.replace (stripeTest.find ("\"livemode\": true"), 16, "\"livemode\": false");
    auto stripeUnsaid = stripeCheckout ("evt_t2", "una@example.com", "pi_t2");
    stripeUnsaid.replace (stripeUnsaid.find ("\"livemode\": true, "), 18, "");
    auto lemonTest = lemonOrder ("order_created", "201", "paid", "lou@example.com");
    lemonTest.replace (lemonTest.find ("\"test_mode\": false"), 18, "\"test_mode\": true");
    const std::string testMode = R"(422 {"error":{"code":"test-mode",)";

    // The second payload does not say which mode it is of, and is refused as a test: an event
    // counts as live only when it says so.
    for (auto& [shop, payload] : std::vector<std::pair<std::string, std::string>> {
             { "stripe", stripeTest }, { "stripe", stripeUnsaid }, { "lemonsqueezy", lemonTest } })
        EXPECT_EQ (refusal (deliverSigned (shop, payload)), testMode) << payload;

    EXPECT_EQ (licences(), "product\temail\tuser\tmachines\texpires\tstate\n");
    EXPECT_EQ (unlockd ({ "store", "secret", "--db", database.db, "--store", "generic", "--test" },
                        inputOf (genericSecret + "\n"))
                   .err,
               "rsahex-unlockd: --test is for stripe, lemonsqueezy, paddle and fastspring, which have a test mode\n");

    // Being tested, the shop's retries are acted on; its live orders are as ever.
    for (auto& [shop, secret] : { std::pair { "stripe", stripeSecret }, { "lemonsqueezy", lemonSecret } })
        ASSERT_EQ (
            unlockd ({ "store", "secret", "--db", database.db, "--store", shop, "--test" }, inputOf (secret + "\n"))
                .status,
            0);

    // The very payloads refused above are accepted now, so a refusal for test mode must not have
    // recorded their events. The live order after them shows that --test lets test orders in
    // without shutting live ones out.
    EXPECT_EQ (deliverSigned ("stripe", stripeTest), made);
    EXPECT_EQ (deliverSigned ("lemonsqueezy", lemonTest), made);
    EXPECT_EQ (deliverSigned ("stripe", stripeCheckout ("evt_l1", "liv@example.com", "pi_l1")), made);
    auto listed = rowsOf (unlockd ({ "store", "list", "--db", database.db }).out);
    EXPECT_NE (listed.find ("stripe\t"), std::string::npos);
    // The mode is the last column, so the name of the next shop right after the line end proves
    // that it is this shop's row that ends in test.
    EXPECT_NE (listed.find ("\ttest\nlemonsqueezy\t"), std::string::npos) << listed;
    EXPECT_NE (listed.find ("\ttest\ngeneric\t"), std::string::npos) << listed;

    auto trail = unlockd ({ "event", "list", "--db", database.db }).out;
    // The actor tells the modes apart: orders of the test mode are put down under the shop's name
    // with -test after it, while the live order made in the same period is under the plain name.
    EXPECT_NE (trail.find ("\tstore:stripe-test\tstore-purchase\tcom.example.synth\ttess@example.com"),
               std::string::npos)
        << trail;
    EXPECT_NE (trail.find ("\tstore:lemonsqueezy-test\tstore-purchase\tcom.example.synth\tlou@example.com"),
               std::string::npos)
        << trail;
    EXPECT_NE (trail.find ("\tstore:stripe\tstore-purchase\tcom.example.synth\tliv@example.com"), std::string::npos)
        << trail;

    // Live again: test-mode orders are refused again.
    ASSERT_EQ (
        unlockd ({ "store", "secret", "--db", database.db, "--store", "stripe" }, inputOf (stripeSecret + "\n")).status,
        0);
    // A new event id and payment, as evt_t1 has been acted on by now. Setting the secret again
    // without --test is what brought the shop back to live mode.
    auto again = stripeCheckout ("evt_t3", "tom@example.com", "pi_t3");
    again.replace (again.find ("\"livemode\": true"), 16, "\"livemode\": false");
    EXPECT_EQ (refusal (deliverSigned ("stripe", again)), testMode);
    EXPECT_EQ (licences().find ("tom@example.com"), std::string::npos);
    EXPECT_EQ (server->stop(), 0);
}

// Runs each test above once for each name. GetParam hands the name to TestDatabase, so both
// databases have to give the same answers and the same rows.
INSTANTIATE_TEST_SUITE_P (Databases, StoreWebhooks, testing::Values ("sqlite", "postgresql"));
} // namespace
