// Subscriptions from Stripe's and Lemon Squeezy's webhooks, on both databases: renewals, cancellations,
// failed payments, ends and a period's refund, each in the licence's expiry, the mail and the audit
// trail, whatever order they come in. Stripe's events are signed by Stripe's own library.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "licence_days.h"
#include "smtp_server.h"
#include "unlock_server_process.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <ctime>

namespace
{
// SetUp stores this secret in the database under the shop "stripe" and deliver signs with it, so
// both uses must take the same constant or the signatures won't match what the server holds.
const std::string stripeSecret = "whsec_test_subscriptions";
// The same pairing for Lemon Squeezy. Here deliver computes the signature itself, as a keyed hash
// of the payload written in hex.
const std::string lemonSecret = "lemon-subscriptions";
using licenceDays::day;
using licenceDays::dayAfter;
using licenceDays::isoTime;

// Wraps an object's JSON in the envelope of a live event. The object is pasted in as it stands and
// nothing is escaped, so it must be complete JSON and the ids must hold no quotes. The id is what
// tells a repeat from a new event: the tests send the same invoice under a second id and expect it
// to be handled afresh.
std::string stripeEvent (const std::string& id, const std::string& type, const std::string& object)
{
    return R"({"id": ")" + id + R"(", "object": "event", "livemode": true, "type": ")" + type +
           R"(", "data": {"object": )" + object + "}}";
}

// A paid checkout of the offer synth-monthly, found by the payment link plink_sub that SetUp gives
// it. The payment intent is null, so the invoice and subscription ids are what ties later events
// to this purchase. The session id is cs_1 in each checkout, so two checkouts in one test differ
// by their event, invoice and subscription ids.
std::string checkout (const std::string& id, const std::string& email, const std::string& invoice,
                      const std::string& subscription)
{
    return stripeEvent (id, "checkout.session.completed",
                        R"({"id": "cs_1", "object": "checkout.session", "mode": "subscription", "payment_status":)"
                        R"( "paid", "payment_link": "plink_sub", "payment_intent": null, "invoice": ")" +
                            invoice + R"(", "subscription": ")" + subscription +
                            R"(", "metadata": {}, "customer_details": {"email": ")" + email +
                            R"(", "name": "Sue Scriber"}})");
}

// An invoice of the 2025-03-31 API form: its subscription under parent, no payment_intent.
std::string invoice (const std::string& id, const std::string& type, const std::string& invoiceId,
                     const std::string& subscription, const std::string& reason, long long periodEnd)
{
    // The one line item carries the period, and only its end is given by the caller. The start is
    // set 30 days before it, so an invoice to now + 30 days covers a period that starts now.
    return stripeEvent (id, type,
                        R"({"id": ")" + invoiceId + R"(", "object": "invoice", "billing_reason": ")" + reason +
                            R"(", "parent": {"type": "subscription_details", "subscription_details": )"
                            R"({"subscription": ")" +
                            subscription + R"("}}, "lines": {"object": "list", "data": [{"period": {"start": )" +
                            std::to_string (periodEnd - 30 * day) + R"(, "end": )" + std::to_string (periodEnd) +
                            "}}]}}");
}

// The fields are bare members without braces, and at least one is needed: the text before them
// ends in a comma, so an empty string would give invalid JSON.
std::string subscriptionObject (const std::string& id, const std::string& fields)
{
    return R"({"id": ")" + id + R"(", "object": "subscription", )" + fields + "}";
}

// Unlike stripeEvent this takes the bare members of the attributes, and the three closing braces
// end the attributes, the data and the whole. The envelope has no id for the event, so two
// tellings with the same name, id and attributes are the same text byte for byte.
std::string lemonEvent (const std::string& name, const std::string& type, const std::string& id,
                        const std::string& attributes)
{
    return R"({"meta": {"event_name": ")" + name + R"(", "test_mode": false}, "data": {"type": ")" + type +
           R"(", "id": ")" + id + R"(", "attributes": {)" + attributes + "}}}";
}

// Each test gets its own database, filled through the unlockd command line, and a running server
// on it. Deliver sends a signed webhook and returns the server's outcome word, and expiryOf,
// mailOf and trailOf then read the effect back through unlockd, so the tests see only what an
// operator could see. A test must deliver its events one after another, as each expected expiry
// builds on those before it.
class Subscriptions : public testing::TestWithParam<std::string>
{
protected:
    // The product must exist before the offers that name it, and offers and secrets are in place
    // before the server starts. A failed ASSERT here ends the set-up, and the test's body is then
    // not run.
    void SetUp() override
    {
        ASSERT_EQ (addProduct (database).status, 0);
        auto& db = database.db;
        // The Stripe offer has no --days, so the expected expiries come from the invoices' period
        // ends plus 7 days of grace.
        auto added =
            unlockd ({ "offer", "add", "--db", db, "--name", "synth-monthly", "--product", product, "--machines", "2",
                       "--stripe-payment-link", "plink_sub", "--subscription", "--grace-days", "7" });
        ASSERT_EQ (added.status, 0) << added.err;
        // The Lemon Squeezy offer has --days 30, which gives its order an expiry before any
        // subscription is told: 30 days plus 3 of grace is the now + 33 days the tests expect.
        ASSERT_EQ (
            unlockd ({ "offer", "add", "--db", db, "--name", "synth-lemon", "--product", product, "--machines", "1",
                       "--days", "30", "--lemonsqueezy-variant", "5150", "--subscription", "--grace-days", "3" })
                .status,
            0);

        // The secret goes in as the command's input, ended by a newline, and not among its
        // arguments.
        for (auto& [shop, secret] : { std::pair { "stripe", stripeSecret }, { "lemonsqueezy", lemonSecret } })
            ASSERT_EQ (unlockd ({ "store", "secret", "--db", db, "--store", shop }, inputOf (secret + "\n")).status, 0);

        // Port 0 lets the system pick a free port, so test runs side by side don't collide. The
        // port picked is read back from server->port, where 0 means the server did not come up.
        server = std::make_unique<UnlockServer> (std::vector<std::string> { "--db", db, "--listen", "127.0.0.1:0" });
        ASSERT_NE (server->port, 0) << server->log();
    }

    // The outcome word of the server's answer, or the status and body of another answer.
    std::string deliver (const std::string& shop, const std::string& payload)
    {
        // Signed anew at each delivery, over the exact bytes that are posted. A payload changed by
        // a test, such as one with another event id, therefore still carries a valid signature,
        // and a "replayed" answer comes from the event's content.
        auto signature =
            shop == "stripe"
                ? runProgram (RSAHEX_NODE, { std::string (RSAHEX_NPM_DIR) + "/sign-stripe-event.js", stripeSecret }, 60,
                              inputOf (payload))
                      .out
                : hmacHex (lemonSecret, payload);
        // A new client for each delivery, as the port differs between servers and one test
        // replaces its server midway.
        httplib::Client client ("127.0.0.1", server->port);
        auto reply = client.Post (("/webhooks/" + shop).c_str(),
                                  { { shop == "stripe" ? "Stripe-Signature" : "X-Signature", signature } }, payload,
                                  "application/json");

        // Without an answer there is no status or body to read. The words returned instead make
        // the comparison fail with a readable reason.
        if (! reply)
            return "no reply";

        auto word = std::string (R"({"outcome":")");
        // Cuts the word out by length: the body {"outcome":"renewed"} has 21 characters, the start
        // takes 12 and the closing quote and brace 2, which leaves the 7 of renewed. This holds
        // only while the outcome is the body's single member. Any other status or shape comes back
        // whole, as "400 ..." for example.
        return reply->status == 200 && reply->body.rfind (word, 0) == 0
                   ? reply->body.substr (word.size(), reply->body.size() - word.size() - 2)
                   : std::to_string (reply->status) + " " + reply->body;
    }

    // The expiry and state in licence list of the address's licence.
    std::string expiryOf (const std::string& email)
    {
        auto listed = unlockd ({ "licence", "list", "--db", database.db }).out;
        auto start = listed.find ("\t" + email + "\t");

        if (start == std::string::npos)
            return "none";

        // The line is taken from the address on, and three tabs are skipped: the address's own and
        // those of the two columns after it. What is left is the rest of the line, the expiry, a
        // tab and the state, which is why the expected values are written as a day + "\twaiting".
        auto line = listed.substr (start + 1, listed.find ('\n', start) - start - 1);
        auto fields = line.substr (line.find ('\t', line.find ('\t', line.find ('\t') + 1) + 1) + 1);
        return fields;
    }

    std::string mailOf (const std::string& email)
    {
        return unlockd ({ "mail", "list", "--db", database.db, "--email", email }).out;
    }

    std::string trailOf (const std::string& email)
    {
        return unlockd ({ "event", "list", "--db", database.db, "--email", email }).out;
    }

    // Declared before the server so that it is destroyed after it: members go in reverse order,
    // and the server must not outlive the database it has open. The parameter, sqlite or
    // postgresql, picks the kind.
    TestDatabase database { GetParam() };
    // A pointer, as the server can only start once SetUp has filled the database, and
    // EachChangeIsMailedToTheCustomer puts another in its place.
    std::unique_ptr<UnlockServer> server;
};

// Counts the places where the part starts. The search goes on one character after each find, so
// overlapping finds count too: "aa" is in "aaa" twice. The parts counted here start with a tab or
// a newline and can't overlap themselves unless they hold another at their end.
size_t count (const std::string& text, const std::string& part)
{
    size_t found = 0;

    for (auto at = text.find (part); at != std::string::npos; at = text.find (part, at + 1))
        ++found;

    return found;
}

// A renewal extends to its period's end plus the grace and never shortens; a refund takes back its
// period only; a cancellation keeps the licence to the period's end; an end expires it, and nothing
// told after brings it back.
TEST_P (Subscriptions, StripeSubscriptionFollowsItsPeriods)
{
    auto now = (long long) std::time (nullptr);
    // Two periods in a row: the first ends in 30 days and an hour, the second 30 days after that.
    // With the grace the licence runs to 37 days and then to 67.
    auto first = now + 30 * day + 3600, second = first + 30 * day;
    auto email = "sue@example.com";

    EXPECT_EQ (deliver ("stripe", checkout ("evt_1", email, "in_1", "sub_1")), "licence-made");
    auto paid = invoice ("evt_2", "invoice.paid", "in_1", "sub_1", "subscription_create", first);
    EXPECT_EQ (deliver ("stripe", paid), "renewed");
    EXPECT_EQ (expiryOf (email), dayAfter (first + 7 * day) + "\twaiting");
    // The very same event, evt_2, is recognised and not applied a second time.
    EXPECT_EQ (deliver ("stripe", paid), "replayed");

    // A new invoice for the next period. The expiry is set from the period's end that the invoice
    // names, not by adding to the expiry held, so the grace of 7 days counts once: 60 + 7 days,
    // not 37 + 30 + 7.
    auto renewal = invoice ("evt_3", "invoice.paid", "in_2", "sub_1", "subscription_cycle", second);
    EXPECT_EQ (deliver ("stripe", renewal), "renewed");
    EXPECT_EQ (expiryOf (email), dayAfter (second + 7 * day) + "\twaiting");

    // The first invoice told again under another id, and a late one for an earlier period: no shorter.
    auto again = invoice ("evt_4", "invoice.paid", "in_1", "sub_1", "subscription_create", first);
    // Answered as renewed although nothing moves: the outcome word says that the invoice was taken
    // in, and only the expiry below shows whether it changed the licence.
    EXPECT_EQ (deliver ("stripe", again), "renewed");
    // This period ends 20 days before the first one does, so with the grace it reaches to day 17
    // while the licence already runs to day 67. The later date wins.
    auto late = invoice ("evt_5", "invoice.paid", "in_0", "sub_1", "subscription_cycle", first - 20 * day);
    EXPECT_EQ (deliver ("stripe", late), "renewed");
    EXPECT_EQ (expiryOf (email), dayAfter (second + 7 * day) + "\twaiting");

    // A renewal's charge refunded (API versions before 2025-03-31 name its invoice): back to the first.
    auto refund = stripeEvent ("evt_6", "charge.refunded",
                               R"({"id": "ch_2", "object": "charge", "payment_intent": "pi_2", "invoice": "in_2",)"
                               R"( "refunded": true})");
    // The charge names in_2, and only that invoice's period goes. The first invoice still pays to
    // day 30, so the expiry falls from day 67 to day 37, not to nothing.
    EXPECT_EQ (deliver ("stripe", refund), "period-taken-back");
    EXPECT_EQ (expiryOf (email), dayAfter (first + 7 * day) + "\twaiting");

    // The period's end stands in the subscription's items here. EachChangeIsMailedToTheCustomer
    // sends it on the subscription itself, so the server has to read both places.
    auto cancel = stripeEvent ("evt_7", "customer.subscription.updated",
                               subscriptionObject ("sub_1", R"("cancel_at_period_end": true, "items": {"data": [)"
                                                            R"({"current_period_end": )" +
                                                                std::to_string (first) + "}]}"));
    EXPECT_EQ (deliver ("stripe", cancel), "cancelled");
    // A cancelled subscription will see no further payment to wait for, so the grace falls away
    // and the expiry is the period's end itself.
    EXPECT_EQ (expiryOf (email), dayAfter (first) + "\twaiting");
    // An update that merely says the subscription is not being cancelled is no resumption. It
    // lacks the previous_attributes that would show a change, and it must not give the grace back.
    auto uncancelled = stripeEvent ("evt_8", "customer.subscription.updated",
                                    subscriptionObject ("sub_1", R"("cancel_at_period_end": false)"));
    EXPECT_EQ (deliver ("stripe", uncancelled), "ignored");

    // Taken up again within the period, the grace comes back; cancelled again, it goes.
    auto resumed = R"({"id": "evt_8r", "object": "event", "livemode": true, "type": "customer.subscription.updated",)"
                   R"( "data": {"object": {"id": "sub_1", "object": "subscription", "status": "active",)"
                   R"( "cancel_at_period_end": false, "items": {"data": [{"current_period_end": )" +
                   std::to_string (first) + R"(}]}}, "previous_attributes": {"cancel_at_period_end": true}}})";
    // Written out by hand above because stripeEvent can put nothing beside the object, and
    // previous_attributes belongs there. It says that cancel_at_period_end was true before, which
    // makes this a change back.
    EXPECT_EQ (deliver ("stripe", resumed), "renewed");
    EXPECT_EQ (expiryOf (email), dayAfter (first + 7 * day) + "\twaiting");
    // The same cancellation under a new event id. With evt_7 left in place it would be a replay,
    // and the grace given back by the resumption would stay.
    auto cancelAgain = cancel;
    cancelAgain.replace (cancelAgain.find ("evt_7"), 5, "evt_7b");
    EXPECT_EQ (deliver ("stripe", cancelAgain), "cancelled");
    EXPECT_EQ (expiryOf (email), dayAfter (first) + "\twaiting");

    auto ended =
        stripeEvent ("evt_9", "customer.subscription.deleted", subscriptionObject ("sub_1", R"("status": "canceled")"));
    EXPECT_EQ (deliver ("stripe", ended), "ended");
    // The end cuts off the rest of the period at once: the day expected is reckoned from now and
    // no longer from the first period's end.
    EXPECT_EQ (expiryOf (email), dayAfter (now - day + 1) + "\texpired");
    // Paid for a period well after the end, this invoice would carry the licence on if the end
    // were not remembered. It gets its own outcome word and leaves the expiry alone.
    auto afterEnd = invoice ("evt_10", "invoice.paid", "in_3", "sub_1", "subscription_cycle", second + 30 * day);
    EXPECT_EQ (deliver ("stripe", afterEnd), "ended-before");
    EXPECT_EQ (expiryOf (email), dayAfter (now - day + 1) + "\texpired");

    // The licence's mail, then one a change: the renewal, the refund, the cancellation, the resumption,
    // the second cancellation and the end.
    auto mail = mailOf (email);
    // Events that leave the expiry as it was, evt_4 and evt_5, bring no mail although they were
    // answered as renewed, and neither does the refused evt_10. The first invoice, evt_2, is not
    // counted either.
    EXPECT_EQ (count (mail, "\tset-password\t"), 1u) << mail;
    EXPECT_EQ (count (mail, "\tsubscription-changed\t"), 6u) << mail;
    auto trail = trailOf (email);

    // Each kind of change has its own action in the trail, with the shop as the one who did it.
    // The tabs on both sides keep an action from matching as part of a longer one.
    for (auto action : { "store-purchase", "store-subscription-renew", "store-subscription-refund",
                         "store-subscription-cancel", "store-subscription-resume", "store-subscription-end" })
        EXPECT_NE (trail.find (std::string ("\tstore:stripe\t") + action + "\t"), std::string::npos) << trail;

    EXPECT_EQ (server->stop(), 0);
}

// Events before their purchase are kept for it; a failed payment leaves no more than the grace after
// the period paid, and past it the licence has expired.
TEST_P (Subscriptions, FailedPaymentsLeaveTheGraceOnly)
{
    auto now = (long long) std::time (nullptr);
    auto ahead = now + 30 * day;

    // Stripe may send the first invoice before the checkout's session.
    EXPECT_EQ (deliver ("stripe", invoice ("evt_1", "invoice.paid", "in_1", "sub_1", "subscription_create", ahead)),
               "subscription-kept");
    // The kept invoice is applied as the licence is made. No invoice is sent after this line, yet
    // the expiry below already has the period's end and the grace.
    EXPECT_EQ (deliver ("stripe", checkout ("evt_2", "ann@example.com", "in_1", "sub_1")), "licence-made");
    EXPECT_EQ (expiryOf ("ann@example.com"), dayAfter (ahead + 7 * day) + "\twaiting");

    // Paid to two days ago: within the grace. Paid to ten days ago: past it.
    const struct
    {
        std::string email, subscription;
        long long paidTo;
        std::string state;
    } cases[] = { { "bo@example.com", "sub_2", now - 2 * day, "waiting" },
                  { "cy@example.com", "sub_3", now - 10 * day, "expired" } };

    for (auto& at : cases)
    {
        // The subscription's id goes into the event and invoice ids, so that the two cases don't
        // replay each other's events: evt_csub_2 and evt_csub_3.
        auto id = at.subscription;
        EXPECT_EQ (deliver ("stripe", checkout ("evt_c" + id, at.email, "in_c" + id, id)), "licence-made");
        EXPECT_EQ (deliver ("stripe",
                            invoice ("evt_p" + id, "invoice.paid", "in_c" + id, id, "subscription_create", at.paidTo)),
                   "renewed");
        // The failed invoice names a period 30 days further on. Nothing was paid for it, so the
        // expiry must stay at the paid period's end plus 7 days: 5 days from now for the first
        // case, 3 days ago for the second.
        EXPECT_EQ (deliver ("stripe", invoice ("evt_f" + id, "invoice.payment_failed", "in_f" + id, id,
                                               "subscription_cycle", at.paidTo + 30 * day)),
                   "payment-failed");
        EXPECT_EQ (expiryOf (at.email), dayAfter (at.paidTo + 7 * day) + "\t" + at.state);
        // One mail for the two events that follow the purchase, the paid first invoice and the
        // failed payment.
        EXPECT_EQ (count (mailOf (at.email), "\tsubscription-changed\t"), 1u) << mailOf (at.email);
        EXPECT_NE (trailOf (at.email).find ("\tstore-subscription-payment-failed\t"), std::string::npos);

        // The product unlocks within the grace, and past it is told why not.
        ASSERT_EQ (unlockd ({ "licence", "password", "--db", database.db, "--product", product, "--email", at.email },
                            inputOf ("pw-secret\n"))
                       .status,
                   0);
        // Tried with the password just set for the address, on a machine the licence has not seen.
        auto answer = post (server->port, form (at.email, "pw-secret", "M1"));
        // The refusal names the day on which the grace ended, the same that licence list shows,
        // and not the end of the period paid for. Only the start of the answer is compared, as the
        // key after it is not known here.
        auto expected = at.state == "waiting"
                            ? "200 <MESSAGE message=\"This machine is now unlocked.\"><KEY>"
                            : "200 <ERROR error=\"This licence expired on " + dayAfter (at.paidTo + 7 * day) + ".\"";
        EXPECT_EQ (answer.rfind (expected, 0), 0u) << answer;
    }

    EXPECT_EQ (server->stop(), 0);
}

// Lemon Squeezy tells a subscription's order as an order and as the subscription; its invoices name
// no period, and each renewal pays for one more as long as the first.
TEST_P (Subscriptions, LemonSqueezySubscriptionFollowsItsInvoices)
{
    auto now = (long long) std::time (nullptr);
    auto renews = now + 30 * day + 7200;
    auto email = "lee@example.com";
    auto order = lemonEvent ("order_created", "orders", "401",
                             R"("status": "paid", "user_email": "lee@example.com", "user_name": "Lee Lemon",)"
                             R"( "first_order_item": {"variant_id": 5150})");
    EXPECT_EQ (deliver ("lemonsqueezy", order), "licence-made");
    // Nothing is known of the subscription yet, so this comes from the offer alone: 30 days and 3
    // of grace.
    EXPECT_EQ (expiryOf (email), dayAfter (now + 33 * day) + "\twaiting");

    // The order_id ties the subscription to order 401, and renews_at replaces the offer's
    // reckoning by the real end of the period. Later events name only the subscription, 77, so
    // they depend on this link.
    auto created = lemonEvent ("subscription_created", "subscriptions", "77",
                               R"("order_id": 401, "variant_id": 5150, "user_email": "lee@example.com",)"
                               R"( "user_name": "Lee Lemon", "status": "active", "renews_at": ")" +
                                   isoTime (renews) + R"(")");
    EXPECT_EQ (deliver ("lemonsqueezy", created), "subscription-linked");
    EXPECT_EQ (expiryOf (email), dayAfter (renews + 3 * day) + "\twaiting");

    auto payment =
        [] (const std::string& name, const std::string& id, const std::string& reason, const std::string& status)
    {
        return lemonEvent (name, "subscription-invoices", id,
                           R"("subscription_id": 77, "billing_reason": ")" + reason + R"(", "status": ")" + status +
                               R"(")");
    };
    // The first payment is the one the order and subscription_created have already accounted for.
    // Counted again, it would give a second period for one payment.
    EXPECT_EQ (deliver ("lemonsqueezy", payment ("subscription_payment_success", "900", "initial", "paid")), "ignored");
    EXPECT_EQ (deliver ("lemonsqueezy", payment ("subscription_payment_success", "901", "renewal", "paid")), "renewed");
    // One more period as long as the first, which the server measured from its own clock.
    auto renewed = expiryOf (email);
    auto twice = renews + (renews - now);
    // The subscription was told without created_at, so the server takes the period's length from
    // the time at which it heard of it, some moments after now was read here. Its period is then
    // slightly shorter, and near midnight the expiry may fall a day earlier. A minute's leeway
    // allows for that: at other times both dates are the same.
    EXPECT_TRUE (renewed == dayAfter (twice + 3 * day) + "\twaiting" ||
                 renewed == dayAfter (twice - 60 + 3 * day) + "\twaiting")
        << renewed;
    EXPECT_EQ (deliver ("lemonsqueezy", payment ("subscription_payment_success", "901", "renewal", "paid")),
               "replayed");

    // Part of the money back leaves the period paid for. Only the full refund that follows, of the
    // same invoice 901, takes the renewal away and brings the expiry back to renews_at and the
    // grace.
    EXPECT_EQ (deliver ("lemonsqueezy", payment ("subscription_payment_refunded", "901", "renewal", "partial_refund")),
               "ignored");
    EXPECT_EQ (deliver ("lemonsqueezy", payment ("subscription_payment_refunded", "901", "renewal", "refunded")),
               "period-taken-back");
    EXPECT_EQ (expiryOf (email), dayAfter (renews + 3 * day) + "\twaiting");
    EXPECT_EQ (deliver ("lemonsqueezy", payment ("subscription_payment_failed", "902", "renewal", "void")),
               "payment-failed");
    // The failed payment changes nothing here, as the licence stood at the paid period's end plus
    // the grace already.
    EXPECT_EQ (expiryOf (email), dayAfter (renews + 3 * day) + "\twaiting");

    // A cancellation gives its date in ends_at where the others use renews_at. Both are the same
    // moment here, so the 3 days between the expiries are the grace alone.
    auto cancelled =
        lemonEvent ("subscription_cancelled", "subscriptions", "77",
                    R"("status": "cancelled", "cancelled": true, "ends_at": ")" + isoTime (renews) + R"(")");
    EXPECT_EQ (deliver ("lemonsqueezy", cancelled), "cancelled");
    EXPECT_EQ (expiryOf (email), dayAfter (renews) + "\twaiting");
    auto resumed = lemonEvent ("subscription_resumed", "subscriptions", "77",
                               R"("status": "active", "cancelled": false, "renews_at": ")" + isoTime (renews) + R"(")");
    EXPECT_EQ (deliver ("lemonsqueezy", resumed), "renewed");
    EXPECT_EQ (expiryOf (email), dayAfter (renews + 3 * day) + "\twaiting");
    auto expired = lemonEvent ("subscription_expired", "subscriptions", "77", R"("status": "expired")");
    EXPECT_EQ (deliver ("lemonsqueezy", expired), "ended");
    EXPECT_EQ (expiryOf (email), dayAfter (now - day + 1) + "\texpired");
    // The six are the renewal, its refund, the failed payment, the cancellation, the resumption
    // and the end. The linking, the first payment and the partial refund are no news, nor is the
    // replay.
    EXPECT_EQ (count (mailOf (email), "\tsubscription-changed\t"), 6u) << mailOf (email);
    EXPECT_EQ (server->stop(), 0);
}

// Lemon Squeezy tells each change of a subscription with its time: cancelled, taken up again and
// cancelled once more, to the same period's end, is a second cancellation and keeps no grace.
TEST_P (Subscriptions, LemonSqueezyCancelledAgainIsACancellation)
{
    auto now = (long long) std::time (nullptr);
    auto renews = now + 30 * day + 7200;
    auto email = "lou@example.com";
    EXPECT_EQ (deliver ("lemonsqueezy", lemonEvent ("order_created", "orders", "501",
                                                    R"("status": "paid", "user_email": "lou@example.com",)"
                                                    R"( "first_order_item": {"variant_id": 5150})")),
               "licence-made");
    EXPECT_EQ (deliver ("lemonsqueezy", lemonEvent ("subscription_created", "subscriptions", "78",
                                                    R"("order_id": 501, "variant_id": 5150, "status": "active",)"
                                                    R"( "user_email": "lou@example.com", "renews_at": ")" +
                                                        isoTime (renews) + R"(")")),
               "subscription-linked");
    // Makes a cancellation or a resumption told a number of seconds after now. The first and the
    // second cancellation differ only in updated_at: without it they would be the same text, and
    // the second could not be told from a replay of the first.
    auto change = [&] (const std::string& name, const std::string& at)
    {
        auto cancelling = name == "subscription_cancelled";
        return lemonEvent (name, "subscriptions", "78",
                           std::string (R"("status": ")") + (cancelling ? "cancelled" : "active") +
                               R"(", "updated_at": ")" + isoTime (now + std::stoll (at)) + R"(", ")" +
                               (cancelling ? "ends_at" : "renews_at") + R"(": ")" + isoTime (renews) + R"(")");
    };
    EXPECT_EQ (deliver ("lemonsqueezy", change ("subscription_cancelled", "60")), "cancelled");
    EXPECT_EQ (deliver ("lemonsqueezy", change ("subscription_resumed", "120")), "renewed");
    EXPECT_EQ (expiryOf (email), dayAfter (renews + 3 * day) + "\twaiting");
    // Were this taken for a repeat of the first cancellation, the licence would keep the 3 days of
    // grace that the resumption gave back.
    EXPECT_EQ (deliver ("lemonsqueezy", change ("subscription_cancelled", "180")), "cancelled");
    EXPECT_EQ (expiryOf (email), dayAfter (renews) + "\twaiting");
    // The same change with the same time is the shop sending it again, and is not applied twice.
    EXPECT_EQ (deliver ("lemonsqueezy", change ("subscription_cancelled", "180")), "replayed");
    EXPECT_EQ (server->stop(), 0);
}

// A subscription's creation told late (the server was down, and Lemon Squeezy sent it again) measures
// its period from the subscription's own start, not from when it came, so that each renewal still pays
// a whole period.
TEST_P (Subscriptions, LemonSqueezyPeriodIsMeasuredFromTheSubscriptionsStart)
{
    auto now = (long long) std::time (nullptr);
    // The subscription began two days ago, so only 28 days are left of its period of 30 when it is
    // told.
    auto created = now - 2 * day, renews = created + 30 * day;
    auto email = "lina@example.com";
    EXPECT_EQ (deliver ("lemonsqueezy", lemonEvent ("order_created", "orders", "601",
                                                    R"("status": "paid", "user_email": "lina@example.com",)"
                                                    R"( "first_order_item": {"variant_id": 5150})")),
               "licence-made");
    EXPECT_EQ (deliver ("lemonsqueezy",
                        lemonEvent ("subscription_created", "subscriptions", "79",
                                    R"("order_id": 601, "variant_id": 5150, "status": "active",)"
                                    R"( "user_email": "lina@example.com", "created_at": ")" +
                                        isoTime (created) + R"(", "renews_at": ")" + isoTime (renews) + R"(")")),
               "subscription-linked");
    EXPECT_EQ (deliver ("lemonsqueezy",
                        lemonEvent ("subscription_payment_success", "subscription-invoices", "951",
                                    R"("subscription_id": 79, "billing_reason": "renewal", "status": "paid")")),
               "renewed");
    // Measured from created_at, the renewal adds 30 days: 28 + 30 + 3 is 61 days from now.
    // Measured from the arrival it would add 28 and end at 59. Both ends of the period come from
    // the payload, so no leeway for the server's clock is needed.
    EXPECT_EQ (expiryOf (email), dayAfter (renews + 30 * day + 3 * day) + "\twaiting");
    EXPECT_EQ (server->stop(), 0);
}

// A year bought outright, then a subscription of the same product: the subscription's period, told by
// subscription_created, corrects the expiry its own order gave, never the year already held.
TEST_P (Subscriptions, ASubscriptionKeepsTheTimeBoughtBeforeIt)
{
    auto now = (long long) std::time (nullptr);
    auto renews = now + 30 * day + 7200;
    auto email = "ola@example.com";
    // Added while the server runs, as a plain offer without --subscription: its 365 days are
    // bought once and have no grace.
    ASSERT_EQ (unlockd ({ "offer", "add", "--db", database.db, "--name", "synth-year", "--product", product,
                          "--machines", "1", "--days", "365", "--lemonsqueezy-variant", "6000" })
                   .status,
               0);
    EXPECT_EQ (deliver ("lemonsqueezy", lemonEvent ("order_created", "orders", "801",
                                                    R"("status": "paid", "user_email": "ola@example.com",)"
                                                    R"( "first_order_item": {"variant_id": 6000})")),
               "licence-made");
    // Takes the time of day off now, so the year is counted from the midnight, in UTC, that began
    // today.
    auto year = dayAfter (now - now % day + 365 * day);
    EXPECT_EQ (expiryOf (email), year + "\twaiting");
    // Same address and same product, so the order joins the licence already there and adds its
    // machines instead of making another.
    EXPECT_EQ (deliver ("lemonsqueezy", lemonEvent ("order_created", "orders", "802",
                                                    R"("status": "paid", "user_email": "ola@example.com",)"
                                                    R"( "first_order_item": {"variant_id": 5150})")),
               "machines-added");
    EXPECT_EQ (deliver ("lemonsqueezy", lemonEvent ("subscription_created", "subscriptions", "80",
                                                    R"("order_id": 802, "variant_id": 5150, "status": "active",)"
                                                    R"( "user_email": "ola@example.com", "renews_at": ")" +
                                                        isoTime (renews) + R"(")")),
               "subscription-linked");
    // The subscription reaches to about day 33 and the year to day 365, so the later one stands.
    EXPECT_EQ (expiryOf (email), year + "\twaiting");

    // Without a year before it, the order's own expiry is brought to the period told, sooner.
    EXPECT_EQ (deliver ("lemonsqueezy", lemonEvent ("order_created", "orders", "803",
                                                    R"("status": "paid", "user_email": "oda@example.com",)"
                                                    R"( "first_order_item": {"variant_id": 5150})")),
               "licence-made");
    // The order gave 33 days, but the period told ends in 10, so the expiry comes down to 13 with
    // the grace. Here the licence may get shorter, since the time it loses came from this
    // subscription's own order.
    EXPECT_EQ (deliver ("lemonsqueezy", lemonEvent ("subscription_created", "subscriptions", "81",
                                                    R"("order_id": 803, "variant_id": 5150, "status": "active",)"
                                                    R"( "user_email": "oda@example.com", "renews_at": ")" +
                                                        isoTime (now + 10 * day) + R"(")")),
               "subscription-linked");
    EXPECT_EQ (expiryOf ("oda@example.com"), dayAfter (now + 13 * day) + "\twaiting");
    EXPECT_EQ (server->stop(), 0);
}

// A year bought outright, then a subscription of the same product by Stripe: a failed payment, a
// period's refund and the subscription's end take back the subscription's time, never the year.
TEST_P (Subscriptions, TheSubscriptionsEndLeavesTimeBoughtApart)
{
    auto now = (long long) std::time (nullptr);
    auto first = now + 30 * day + 3600;
    auto email = "ona@example.com";
    ASSERT_EQ (unlockd ({ "offer", "add", "--db", database.db, "--name", "synth-year", "--product", product,
                          "--machines", "1", "--days", "365", "--lemonsqueezy-variant", "6000" })
                   .status,
               0);
    EXPECT_EQ (deliver ("lemonsqueezy", lemonEvent ("order_created", "orders", "701",
                                                    R"("status": "paid", "user_email": "ona@example.com",)"
                                                    R"( "first_order_item": {"variant_id": 6000})")),
               "licence-made");
    auto year = dayAfter (now - now % day + 365 * day) + "\twaiting";
    // The year came from one shop and the subscription from the other. They still meet in one
    // licence, as the address and the product are the same.
    EXPECT_EQ (deliver ("stripe", checkout ("evt_y1", email, "in_y1", "sub_y1")), "machines-added");
    EXPECT_EQ (deliver ("stripe", invoice ("evt_y2", "invoice.paid", "in_y1", "sub_y1", "subscription_create", first)),
               "renewed");
    EXPECT_EQ (deliver ("stripe", invoice ("evt_y3", "invoice.payment_failed", "in_y2", "sub_y1", "subscription_cycle",
                                           first + 30 * day)),
               "payment-failed");
    // The failed payment limits the subscription to day 37, its paid period and the grace. The
    // year reaches further and is not cut to that.
    EXPECT_EQ (expiryOf (email), year);
    auto refund = stripeEvent ("evt_y4", "charge.refunded",
                               R"({"id": "ch_y1", "object": "charge", "payment_intent": "pi_y1", "invoice": "in_y1",)"
                               R"( "refunded": true})");
    // The refunded invoice in_y1 is the one the checkout itself named, so the machines that this
    // purchase added go back too. In StripeSubscriptionFollowsItsPeriods the refund is of a later
    // renewal, and only its period is taken.
    EXPECT_EQ (deliver ("stripe", refund), "machines-taken-back");
    auto ended = stripeEvent ("evt_y5", "customer.subscription.deleted",
                              subscriptionObject ("sub_y1", R"("status": "canceled")"));
    // The subscription is still known after its purchase was refunded, so its end is taken in as
    // usual.
    EXPECT_EQ (deliver ("stripe", ended), "ended");
    EXPECT_EQ (expiryOf (email), year);

    // Refunded, the year no longer holds the licence up.
    EXPECT_EQ (deliver ("lemonsqueezy", lemonEvent ("order_refunded", "orders", "701", R"("status": "refunded")")),
               "revoked");
    EXPECT_EQ (server->stop(), 0);
}

// Two subscriptions to one product for one address make one licence: the end, a failed payment or the
// refund of one takes nothing the other has paid for.
TEST_P (Subscriptions, OneSubscriptionsEndLeavesAnothersPeriod)
{
    auto now = (long long) std::time (nullptr);
    // The first subscription pays for 20 days and the second for 50, so the licence follows the
    // second, to day 57 with the grace.
    auto shorter = now + 20 * day + 3600, longer = now + 50 * day + 3600;
    auto email = "tim@example.com";
    EXPECT_EQ (deliver ("stripe", checkout ("evt_t1", email, "in_t1", "sub_t1")), "licence-made");
    EXPECT_EQ (
        deliver ("stripe", invoice ("evt_t2", "invoice.paid", "in_t1", "sub_t1", "subscription_create", shorter)),
        "renewed");
    // The second purchase needs its own invoice and subscription ids: the server has to keep the
    // two periods apart although they share a licence.
    EXPECT_EQ (deliver ("stripe", checkout ("evt_t3", email, "in_t2", "sub_t2")), "machines-added");
    EXPECT_EQ (deliver ("stripe", invoice ("evt_t4", "invoice.paid", "in_t2", "sub_t2", "subscription_create", longer)),
               "renewed");
    auto paid = dayAfter (longer + 7 * day) + "\twaiting";
    EXPECT_EQ (expiryOf (email), paid);

    // On its own, this failure would leave the first subscription its grace to day 27. The
    // second's paid period holds the licence at day 57.
    EXPECT_EQ (deliver ("stripe", invoice ("evt_t5", "invoice.payment_failed", "in_t3", "sub_t1", "subscription_cycle",
                                           shorter + 30 * day)),
               "payment-failed");
    EXPECT_EQ (expiryOf (email), paid);
    EXPECT_EQ (deliver ("stripe", stripeEvent ("evt_t6", "customer.subscription.deleted",
                                               subscriptionObject ("sub_t1", R"("status": "canceled")"))),
               "ended");
    EXPECT_EQ (expiryOf (email), paid);

    // The other's end takes the rest.
    EXPECT_EQ (deliver ("stripe", stripeEvent ("evt_t7", "customer.subscription.deleted",
                                               subscriptionObject ("sub_t2", R"("status": "canceled")"))),
               "ended");
    // Skips the ten characters of the date and compares the state only.
    EXPECT_EQ (expiryOf (email).substr (10), "\texpired");
    EXPECT_EQ (server->stop(), 0);
}

// What the customer reads of each change, through a real relay: the first period's invoice, which only
// makes the purchase's expiry exact, is not news.
TEST_P (Subscriptions, EachChangeIsMailedToTheCustomer)
{
    // The server from SetUp was started without a mail relay. It is stopped before another starts
    // on the same database, which still holds the offers and the shops' secrets.
    EXPECT_EQ (server->stop(), 0);
    SmtpServer smtp { database.folder.path };
    ASSERT_TRUE (smtp.start());
    server = std::make_unique<UnlockServer> (std::vector<std::string> {
        "--db", database.db, "--listen", "127.0.0.1:0", "--smtp", smtp.url(), "--mail-from", "shop@example.com",
        "--public-url", "https://licences.example.com", "--smtp-ca", smtp.cert() });
    ASSERT_NE (server->port, 0) << server->log();
    auto now = (long long) std::time (nullptr);
    auto first = now + 30 * day, second = first + 30 * day;
    EXPECT_EQ (deliver ("stripe", checkout ("evt_1", "mo@example.com", "in_1", "sub_1")), "licence-made");
    EXPECT_EQ (deliver ("stripe", invoice ("evt_2", "invoice.paid", "in_1", "sub_1", "subscription_create", first)),
               "renewed");
    EXPECT_EQ (deliver ("stripe", invoice ("evt_3", "invoice.paid", "in_2", "sub_1", "subscription_cycle", second)),
               "renewed");
    // Sent before the next change: a mail whose news no longer holds is dropped.
    ASSERT_EQ (smtp.awaitMessages (2).size(), 2u) << server->log();
    // Here current_period_end stands on the subscription itself and not in its items.
    auto cancel = stripeEvent ("evt_4", "customer.subscription.updated",
                               subscriptionObject ("sub_1", R"("cancel_at_period_end": true, "current_period_end": )" +
                                                                std::to_string (second)));
    EXPECT_EQ (deliver ("stripe", cancel), "cancelled");
    auto mail = smtp.awaitMessages (3);
    // Has to be an ASSERT, as the next line reads three messages by index.
    ASSERT_EQ (mail.size(), 3u) << server->log();
    // Joined into one text, so the checks below don't depend on the order in which the mails
    // arrive.
    auto all = mail[0] + mail[1] + mail[2];

    // Two of the three mails are about the subscription, the renewal and the cancellation. The
    // third is the one sent when the licence was made.
    EXPECT_EQ (count (all, "\nSubject: Your subscription to com.example.synth\n"), 2u) << all;
    // The mail names both dates, with the grace in each: day 37 before and day 67 now. The earlier
    // date also shows that the first invoice had taken effect, though it was not mailed.
    EXPECT_NE (all.find ("- is renewed: the licence now expires " + dayAfter (second + 7 * day) +
                         " (before: " + dayAfter (first + 7 * day) + ")."),
               std::string::npos)
        << all;
    // The date is the period's end without the grace, the same rule that expiryOf shows after a
    // cancellation in the other tests.
    EXPECT_NE (all.find ("- is cancelled: the licence goes on unlocking until " + dayAfter (second) +
                         ", the end of the period paid for."),
               std::string::npos)
        << all;
    EXPECT_EQ (server->stop(), 0);
}

// The command refuses a grace without --subscription and says why. The offer from SetUp, which has
// both, lists its 2 machines and, in the last column compared, its grace of 7 days.
TEST_P (Subscriptions, AGraceIsForASubscription)
{
    auto refused = unlockd ({ "offer", "add", "--db", database.db, "--name", "once", "--product", product, "--machines",
                              "1", "--grace-days", "3" });
    EXPECT_NE (refused.status, 0);
    EXPECT_NE (refused.err.find ("--grace-days is for an offer sold by --subscription"), std::string::npos)
        << refused.err;
    auto listed = unlockd ({ "offer", "list", "--db", database.db }).out;
    EXPECT_NE (listed.find ("synth-monthly\t" + std::string (product) + "\t2\t-\tplink_sub\t-\ton-sale\t-\t-\t-\t7"),
               std::string::npos)
        << listed;
    EXPECT_EQ (server->stop(), 0);
}

// Runs each test once on each database, with a new fixture every time. Ids such as evt_1 and sub_1
// recur from test to test, so each fixture has to start with a database that has seen none of
// them, or they would be answered as replays.
INSTANTIATE_TEST_SUITE_P (Databases, Subscriptions, testing::Values ("sqlite", "postgresql"));
} // namespace
