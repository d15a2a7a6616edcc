// A subscription's news acted on: its licence expires with the last period paid for, plus the offer's
// grace while it is not cancelled, whatever order the shop's events come in.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "orders.h"

#include "audit_trail.h"
#include "key_loading.h"
#include "licences.h"
#include "mail_queue.h"
#include "store_rows.h"

#include <nlohmann/json.hpp>

namespace rsahex
{
namespace
{
constexpr long long day = 86400;

// A licence expires at the start of its day (UTC): one paid to a second expires on the day after
// it, the first midnight at or after it, so that no second paid for is lost.
std::string dayAfter (long long seconds)
{
    return utcText ((seconds + day - 1) / day * day, "%Y-%m-%d");
}

// The day that expires a licence now.
std::string today (long long now)
{
    return utcText (now - now % day, "%Y-%m-%d");
}

// A subscription as the store keeps it: licence is 0 until its purchase has come.
struct Subscription
{
    bool found = false;
    long long licence = 0, graceDays = 0, period = 0, periodEnd = 0;
    std::optional<long long> cancelled, ended; // the period's end that a cancellation keeps to; the end's time
};

Subscription subscriptionOf (Database& db, const std::string& store, const std::string& id)
{
    Subscription subscription;
    auto rows = db.query ("SELECT licence, grace_days, period, period_end, cancelled, ended FROM subscriptions"
                          " WHERE store = $1 AND subscription_id = $2",
                          { store, id });

    if (rows.empty())
        return subscription;

    auto& row = rows[0];
    subscription.found = true;
    subscription.licence = number (row[0]);
    subscription.graceDays = number (row[1]);
    subscription.period = number (row[2]);
    subscription.periodEnd = number (row[3]);

    if (row[4])
        subscription.cancelled = number (row[4]);

    if (row[5])
        subscription.ended = number (row[5]);

    return subscription;
}

// The end of the last period that the subscription's orders paid for and that is not refunded, or 0.
long long paidThrough (Database& db, const std::string& store, const std::string& id)
{
    return number (db.query ("SELECT MAX(period_end) FROM orders WHERE store = $1 AND subscription_id = $2 AND"
                             " refunded IS NULL",
                             { store, id })[0][0]);
}

// The day the subscription's licence expires on: the end of the period paid, and the grace after it
// for a late payment unless the subscription is cancelled; empty when no period's end is known.
std::string expiryOf (const Subscription& subscription, long long paid, long long now)
{
    if (subscription.ended)
        return today (now);

    if (subscription.cancelled)
        return dayAfter (paid != 0 ? paid : *subscription.cancelled);

    return paid == 0 ? std::string() : dayAfter (paid + subscription.graceDays * day);
}

// The latest day that the licence's other subscriptions, not ended, keep it to; empty when none does.
std::string othersExpiryIn (Database& db, long long licenceId, const std::string& store, const std::string& id,
                            long long now)
{
    std::string latest;
    auto rows = db.query ("SELECT store, subscription_id FROM subscriptions WHERE licence = $1 AND ended IS NULL AND"
                          " NOT (store = $2 AND subscription_id = $3)",
                          { licenceId, store, id });

    for (auto& row : rows)
    {
        auto other = subscriptionOf (db, textOf (row[0]), textOf (row[1]));
        latest = std::max (latest, expiryOf (other, paidThrough (db, textOf (row[0]), textOf (row[1])), now));
    }

    return latest;
}

// A subscription the shop tells of before its purchase: a row without a licence, which keeps what
// it is told until the purchase links it.
void keepBeforeItsPurchase (Database& db, const StoreEvent& event, long long now)
{
    db.query ("INSERT INTO subscriptions (store, subscription_id, grace_days, period, period_end, at) VALUES ($1, $2,"
              " 0, 0, 0, $3) ON CONFLICT DO NOTHING",
              { event.store, event.subscription, now });
}

Value orNull (long long number)
{
    return number == 0 ? Value() : Value (number);
}
} // namespace

std::string Orders::subscriptionExpiry (const StoreEvent& event, const Offer& offer, long long now)
{
    auto subscription = subscriptionOf (db, event.store, event.subscription);
    subscription.graceDays = offer.graceDays;
    auto paid = std::max (event.periodEnd, subscription.periodEnd);

    // Until the shop tells the period's end (Stripe's checkout does not), the offer's days and grace.
    if (paid == 0 && ! subscription.ended && ! subscription.cancelled)
        return dayAfter (now + (offer.days + offer.graceDays) * day);

    return expiryOf (subscription, paid, now);
}

// The order paid for the subscription's first period; what the shop told of the subscription before
// its purchase came (a period's end, a cancellation, its end) stays with it.
void Orders::linkSubscription (const StoreEvent& event, const std::string& order, long long licenceId,
                               const Offer& offer, long long now)
{
    auto told = subscriptionOf (db, event.store, event.subscription);
    // Measured from the period's own start where the shop tells it: the event may come late.
    auto start = event.periodStart != 0 && event.periodStart < event.periodEnd ? event.periodStart : now;
    db.query ("INSERT INTO subscriptions (store, subscription_id, grace_days, period, period_end, at) VALUES ($1, $2,"
              " 0, 0, 0, $3) ON CONFLICT DO NOTHING",
              { event.store, event.subscription, now });
    db.query ("UPDATE subscriptions SET licence = $3, grace_days = $4, period = $5 WHERE store = $1 AND"
              " subscription_id = $2",
              { event.store, event.subscription, licenceId, offer.graceDays,
                event.periodEnd > start ? event.periodEnd - start : 0LL });
    db.query ("UPDATE orders SET subscription_id = $3, period_end = $4 WHERE store = $1 AND order_id = $2",
              { event.store, order, event.subscription, orNull (std::max (event.periodEnd, told.periodEnd)) });
}

// Lemon Squeezy tells a subscription's order as an order, then as the subscription's creation.
StoreResult Orders::linkToOrder (const StoreEvent& event, const std::string& order, long long now)
{
    auto rows = db.query ("SELECT licence, subscription_id, at FROM orders WHERE store = $1 AND order_id = $2",
                          { event.store, order });
    auto offer = offerFor (event);

    if (event.subscription.empty() || rows[0][1] || ! offer || ! offer->subscription)
        return { StoreOutcome::replayed, {} };

    auto licenceId = number (rows[0][0]);
    // The period told now corrects only the expiry that the order gave until it was known (the offer's
    // days and grace), never time that the licence held already, bought apart.
    auto held = part<Licences>().licenceById (licenceId);
    auto mayShorten = held && held->expires == dayAfter (number (rows[0][2]) + (offer->days + offer->graceDays) * day);
    linkSubscription (event, order, licenceId, *offer, now);
    auto subscription = subscriptionOf (db, event.store, event.subscription);
    return settle (licenceId, event, expiryOf (subscription, paidThrough (db, event.store, event.subscription), now),
                   mayShorten, StoreOutcome::subscriptionLinked, "renewed", "store-subscription-link", Mail::never,
                   now);
}

StoreResult Orders::settle (long long licenceId, const StoreEvent& of, const std::string& wanted, bool mayShorten,
                            StoreOutcome outcome, const std::string& change, const std::string& action, Mail mail,
                            long long now)
{
    // Locks the licence as an activation does; one the vendor has deleted has nothing to change.
    if (db.query ("UPDATE licences SET machines = machines WHERE id = $1 RETURNING id", { licenceId }).empty())
        return { StoreOutcome::noPurchase, {} };

    auto before = *part<Licences>().licenceById (licenceId);
    auto after = before;
    auto target = wanted;

    // Days bought outright on the same licence, and not refunded, are not the subscription's to take.
    auto apart = number (db.query ("SELECT MAX(period_end) FROM orders WHERE licence = $1 AND subscription_id IS NULL"
                                   " AND refunded IS NULL",
                                   { licenceId })[0][0]);

    if (mayShorten && ! target.empty() && apart != 0 && dayAfter (apart) > target)
        target = std::min (dayAfter (apart), before.expires);

    // Nor is what another subscription of the same licence has paid for.
    if (mayShorten && ! target.empty())
    {
        auto others = othersExpiryIn (db, licenceId, of.store, of.subscription, now);

        if (others > target)
            target = std::min (others, before.expires);
    }

    // A licence that does not expire (bought for ever besides) is not the subscription's to end. Days
    // compare as text.
    if (! before.expires.empty() && ! target.empty() &&
        (target > before.expires || (mayShorten && target < before.expires)))
    {
        after.expires = target;
        db.query ("UPDATE licences SET expires = $2 WHERE id = $1", { licenceId, target });
    }

    part<AuditTrail>().record (action, after, stateOf (before), stateOf (after), now);

    if (! after.revoked && (mail == Mail::always || (mail == Mail::ifMoved && after.expires != before.expires)))
        part<MailQueue>().queueMail (
            mailKind::subscription, after.id, after.email, now,
            nlohmann::json { { "change", change }, { "expires_before", before.expires }, { "expires", after.expires } }
                .dump());

    return { outcome, after };
}

StoreResult Orders::subscriptionNews (const StoreEvent& event, long long now)
{
    if (event.kind == StoreEvent::Kind::renewal)
        return renew (event, now);

    auto subscription = subscriptionOf (db, event.store, event.subscription);

    if (subscription.ended)
        return { StoreOutcome::endedBefore, {} };

    // News before the purchase: kept for it. A failed payment then changes nothing.
    if (subscription.licence == 0)
    {
        keepBeforeItsPurchase (db, event, now);

        if (event.kind == StoreEvent::Kind::cancellation)
            db.query ("UPDATE subscriptions SET cancelled = $3 WHERE store = $1 AND subscription_id = $2",
                      { event.store, event.subscription,
                        std::max (subscription.cancelled.value_or (0), event.periodEnd == 0 ? now : event.periodEnd) });
        else if (event.kind == StoreEvent::Kind::ended)
            db.query ("UPDATE subscriptions SET ended = $3 WHERE store = $1 AND subscription_id = $2",
                      { event.store, event.subscription, now });

        return { StoreOutcome::subscriptionKept, {} };
    }

    auto paid = paidThrough (db, event.store, event.subscription);

    if (event.kind == StoreEvent::Kind::cancellation)
    {
        auto keptTo = std::max (subscription.cancelled.value_or (0), event.periodEnd == 0 ? now : event.periodEnd);
        auto news = subscription.cancelled != keptTo;
        subscription.cancelled = keptTo;
        db.query ("UPDATE subscriptions SET cancelled = $3 WHERE store = $1 AND subscription_id = $2",
                  { event.store, event.subscription, keptTo });
        return settle (subscription.licence, event, expiryOf (subscription, paid, now), true, StoreOutcome::cancelled,
                       "cancelled", "store-subscription-cancel", news ? Mail::always : Mail::never, now);
    }

    if (event.kind == StoreEvent::Kind::ended)
    {
        subscription.ended = now;
        db.query ("UPDATE subscriptions SET ended = $3 WHERE store = $1 AND subscription_id = $2",
                  { event.store, event.subscription, now });
        return settle (subscription.licence, event, today (now), true, StoreOutcome::ended, "ended",
                       "store-subscription-end", Mail::always, now);
    }

    // A failed payment: the licence keeps no more than the grace after the period paid for.
    return settle (subscription.licence, event, expiryOf (subscription, paid, now), true, StoreOutcome::paymentFailed,
                   "payment-failed", "store-subscription-payment-failed", Mail::always, now);
}

// Each renewal is an order of its own, which its refund names; the first period's invoice is the
// purchase's order. A renewal never shortens the licence, so that one told late changes nothing.
StoreResult Orders::renew (const StoreEvent& event, long long now)
{
    auto subscription = subscriptionOf (db, event.store, event.subscription);

    if (subscription.ended)
        return { StoreOutcome::endedBefore, {} };

    if (subscription.licence == 0)
    {
        keepBeforeItsPurchase (db, event, now);
        db.query ("UPDATE subscriptions SET period_end = $3 WHERE store = $1 AND subscription_id = $2 AND"
                  " period_end < $3",
                  { event.store, event.subscription, event.periodEnd });

        if (event.order.empty())
            db.query ("UPDATE subscriptions SET cancelled = NULL WHERE store = $1 AND subscription_id = $2 AND"
                      " cancelled <= $3",
                      { event.store, event.subscription, event.periodEnd });

        return { StoreOutcome::subscriptionKept, {} };
    }

    // Taken up again before its period's end: no payment, and the grace comes back.
    if (event.order.empty())
    {
        if (subscription.cancelled && event.periodEnd >= *subscription.cancelled)
        {
            subscription.cancelled.reset();
            db.query ("UPDATE subscriptions SET cancelled = NULL WHERE store = $1 AND subscription_id = $2",
                      { event.store, event.subscription });
        }

        return settle (subscription.licence, event,
                       expiryOf (subscription, paidThrough (db, event.store, event.subscription), now), false,
                       StoreOutcome::renewed, "renewed", "store-subscription-resume", Mail::ifMoved, now);
    }

    auto paid = paidThrough (db, event.store, event.subscription);
    auto existing = db.query ("SELECT subscription_id FROM orders WHERE store = $1 AND order_id = $2",
                              { event.store, event.order });
    auto first = ! existing.empty();

    if (first && textOf (existing[0][0]) != event.subscription)
        return { StoreOutcome::replayed, {} };

    if (first)
        db.query ("UPDATE orders SET period_end = $3 WHERE store = $1 AND order_id = $2 AND (period_end IS NULL OR"
                  " period_end < $3)",
                  { event.store, event.order, event.periodEnd });
    else
    {
        // A renewal that names no period's end (Lemon Squeezy's invoices) pays for the one after the
        // last paid, as long as the first.
        auto end = event.periodEnd != 0                    ? event.periodEnd
                   : paid != 0 && subscription.period != 0 ? paid + subscription.period
                                                           : 0;
        auto refunded = ! db.query ("DELETE FROM waiting_refunds WHERE store = $1 AND (order_id = $2 OR order_id = $3)"
                                    " RETURNING at",
                                    { event.store, event.order, event.payment.empty() ? event.order : event.payment })
                              .empty();
        db.query ("INSERT INTO orders (store, order_id, licence, machines, made_licence, refunded, at, subscription_id,"
                  " period_end) VALUES ($1, $2, $3, 0, 0, $4, $5, $6, $7)",
                  { event.store, event.order, subscription.licence, refunded ? Value (now) : Value(), now,
                    event.subscription, orNull (end) });

        if (! event.payment.empty())
            db.query (
                "INSERT INTO order_payments (store, payment, order_id) VALUES ($1, $2, $3) ON CONFLICT DO NOTHING",
                { event.store, event.payment, event.order });
    }

    // Paid for past the end a cancellation kept to: the subscription was taken up again.
    if (subscription.cancelled && event.periodEnd > *subscription.cancelled)
    {
        subscription.cancelled.reset();
        db.query ("UPDATE subscriptions SET cancelled = NULL WHERE store = $1 AND subscription_id = $2",
                  { event.store, event.subscription });
    }

    return settle (
        subscription.licence, event, expiryOf (subscription, paidThrough (db, event.store, event.subscription), now),
        false, StoreOutcome::renewed, "renewed", "store-subscription-renew", first ? Mail::never : Mail::ifMoved, now);
}

// The licence then expires as if the period had not been paid for: at the end of the last period
// still paid, or now when none is.
StoreResult Orders::refundPeriod (const StoreEvent& event, const std::string& order, long long now)
{
    auto id = textOf (db.query ("SELECT subscription_id FROM orders WHERE store = $1 AND order_id = $2",
                                { event.store, order })[0][0]);
    db.query ("UPDATE orders SET refunded = $3 WHERE store = $1 AND order_id = $2", { event.store, order, now });
    auto subscription = subscriptionOf (db, event.store, id);
    auto paid = paidThrough (db, event.store, id);
    auto target = paid == 0 ? today (now) : expiryOf (subscription, paid, now);
    auto licenceId = number (
        db.query ("SELECT licence FROM orders WHERE store = $1 AND order_id = $2", { event.store, order })[0][0]);
    auto of = event;
    of.subscription = id;
    return settle (licenceId, of, target, true, StoreOutcome::periodTakenBack, "period-refunded",
                   "store-subscription-refund", Mail::always, now);
}
} // namespace rsahex
