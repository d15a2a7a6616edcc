// Offers and the shops' events: a purchase makes a licence or adds to one, a refund takes back what
// its order gave, each event once, with its changes in the audit trail.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "orders.h"

#include "audit_trail.h"
#include "key_loading.h"
#include "licences.h"
#include "mail_queue.h"
#include "sessions.h"
#include "store_rows.h"

#include <nlohmann/json.hpp>

namespace rsahex
{
namespace
{
constexpr long long day = 86400;

// What an order's made_licence says: the order added to a licence (0), made it (1), or brought it back
// from a revocation and added to it (2).
constexpr long long madeLicence = 1;
constexpr long long broughtBackLicence = 2;

Offer offerOf (const Row& row)
{
    Offer offer { textOf (row[0]), textOf (row[1]), number (row[2]), number (row[3]), textOf (row[4]), textOf (row[5]) };
    offer.retired = row[6].has_value();
    offer.paddlePrice = textOf (row[7]);
    offer.fastSpringProduct = textOf (row[8]);
    offer.wooCommerceProduct = textOf (row[9]);
    offer.subscription = row[10].has_value();
    offer.graceDays = number (row[11]);
    return offer;
}

constexpr const char* offerColumns = "SELECT name, product, machines, days, stripe_payment_link, lemonsqueezy_variant,"
                                     " retired, paddle_price, fastspring_product, woocommerce_product, subscription,"
                                     " grace_days FROM offers ";

// Each shop's name for an offer: its column, and the offer's field.
struct ShopName
{
    const char* column;
    std::string Offer::*field;
};

const ShopName shopNames[] = { { "stripe_payment_link", &Offer::stripePaymentLink },
                               { "lemonsqueezy_variant", &Offer::lemonSqueezyVariant },
                               { "paddle_price", &Offer::paddlePrice },
                               { "fastspring_product", &Offer::fastSpringProduct },
                               { "woocommerce_product", &Offer::wooCommerceProduct } };

// Whether another offer than the one named (none: any) has one of the offer's shop names.
bool namesTaken (Database& db, const Offer& offer, const std::string& other)
{
    std::string where;
    std::vector<Value> values { other };

    for (auto& name : shopNames)
        if (! (offer.*name.field).empty())
        {
            values.push_back (offer.*name.field);
            where += std::string (where.empty() ? "" : " OR ") + name.column + " = $" + std::to_string (values.size());
        }

    return ! where.empty() && ! db.query ("SELECT 1 FROM offers WHERE name <> $1 AND (" + where + ")", values).empty();
}

Value orNull (const std::string& text)
{
    return text.empty() ? Value() : Value (text);
}

// An offer as the audit trail shows it.
std::string stateOf (const Offer& offer)
{
    auto orNullJson = [] (const std::string& text) { return text.empty() ? nlohmann::json() : nlohmann::json (text); };
    return nlohmann::json {
        { "offer", offer.name },
        { "machines", offer.machines },
        { "days", offer.days == 0 ? nlohmann::json() : nlohmann::json (offer.days) },
        { "stripe_payment_link", orNullJson (offer.stripePaymentLink) },
        { "lemonsqueezy_variant", orNullJson (offer.lemonSqueezyVariant) },
        { "paddle_price", orNullJson (offer.paddlePrice) },
        { "fastspring_product", orNullJson (offer.fastSpringProduct) },
        { "woocommerce_product", orNullJson (offer.wooCommerceProduct) },
        { "retired", offer.retired },
        { "subscription", offer.subscription },
        { "grace_days", offer.graceDays }
    }.dump();
}

LicenceRecord ofProduct (const std::string& product)
{
    LicenceRecord none;
    none.product = product;
    return none;
}

// The last day that a date of four digits, which every reader of a licence takes, can name.
constexpr const char* lastDay = "9999-12-31";

// The day that a licence of the offer bought now expires on: its days from today, or from the day
// the licence expires already when that is later. The shop has taken the money: a day past the last
// one is the last one, which is for ever in all but name.
std::string expiryAfter (const Offer& offer, const std::string& expires, long long now)
{
    auto from = now - now % day;
    juce::Time current, last;
    readDay (lastDay, last);

    if (! expires.empty() && readDay (expires, current) && current.toMilliseconds() / 1000 > from)
        from = current.toMilliseconds() / 1000;

    auto until = from + offer.days * day;
    return until >= last.toMilliseconds() / 1000 ? lastDay : utcText (until, "%Y-%m-%d");
}
} // namespace

bool Orders::addOffer (const Offer& offer, long long now)
{
    Transaction transaction (db);
    if (! db.query ("SELECT 1 FROM offers WHERE name = $1", { offer.name }).empty() || namesTaken (db, offer, {}))
        return false;

    db.query ("INSERT INTO offers (name, product, machines, days, stripe_payment_link, lemonsqueezy_variant, created,"
              " paddle_price, fastspring_product, woocommerce_product, subscription, grace_days) VALUES ($1, $2, $3,"
              " $4, $5, $6, $7, $8, $9, $10, $11, $12)",
              { offer.name, offer.product, offer.machines, offer.days == 0 ? Value() : Value (offer.days),
                orNull (offer.stripePaymentLink), orNull (offer.lemonSqueezyVariant), now, orNull (offer.paddlePrice),
                orNull (offer.fastSpringProduct), orNull (offer.wooCommerceProduct),
                offer.subscription ? Value (1LL) : Value(), offer.graceDays });
    part<AuditTrail>().record ("offer-add", ofProduct (offer.product), {}, stateOf (offer), now);
    transaction.commit();
    return true;
}

std::vector<Offer> Orders::offers()
{
    std::vector<Offer> result;

    for (auto& row : db.query (std::string (offerColumns) + "ORDER BY name"))
        result.push_back (offerOf (row));

    return result;
}

// Only purchases to come read the offer: each order keeps the machines it granted, which its refund
// takes back.
OfferChanged Orders::updateOffer (const std::string& name, const OfferChange& change, long long now)
{
    Transaction transaction (db);
    auto rows = db.query (std::string (offerColumns) + "WHERE name = $1", { name });

    if (rows.empty())
        return OfferChanged::noOffer;

    auto before = offerOf (rows[0]);
    auto after = before;
    after.machines = change.machines.value_or (before.machines);
    after.days = change.days.value_or (before.days);
    after.stripePaymentLink = change.stripePaymentLink.value_or (before.stripePaymentLink);
    after.lemonSqueezyVariant = change.lemonSqueezyVariant.value_or (before.lemonSqueezyVariant);
    after.paddlePrice = change.paddlePrice.value_or (before.paddlePrice);
    after.fastSpringProduct = change.fastSpringProduct.value_or (before.fastSpringProduct);
    after.wooCommerceProduct = change.wooCommerceProduct.value_or (before.wooCommerceProduct);
    after.subscription = change.subscription.value_or (before.subscription);
    after.graceDays = change.graceDays.value_or (before.graceDays);

    if (namesTaken (db, after, name))
        return OfferChanged::taken;

    db.query ("UPDATE offers SET machines = $2, days = $3, stripe_payment_link = $4, lemonsqueezy_variant = $5,"
              " paddle_price = $6, fastspring_product = $7, woocommerce_product = $8, subscription = $9,"
              " grace_days = $10 WHERE name = $1",
              { name, after.machines, after.days == 0 ? Value() : Value (after.days), orNull (after.stripePaymentLink),
                orNull (after.lemonSqueezyVariant), orNull (after.paddlePrice), orNull (after.fastSpringProduct),
                orNull (after.wooCommerceProduct), after.subscription ? Value (1LL) : Value(), after.graceDays });
    part<AuditTrail>().record ("offer-update", ofProduct (after.product), stateOf (before), stateOf (after), now);
    transaction.commit();
    return OfferChanged::done;
}

void Orders::deleteOffersOf (const std::string& product, long long now)
{
    for (auto& offer : db.query ("DELETE FROM offers WHERE product = $1 RETURNING name", { product }))
        part<AuditTrail>().record ("offer-delete", ofProduct (product),
                                   nlohmann::json { { "offer", textOf (offer[0]) } }.dump(), {}, now);
}

bool Orders::retireOffer (const std::string& name, long long now)
{
    Transaction transaction (db);
    auto rows = db.query (std::string (offerColumns) + "WHERE name = $1 AND retired IS NULL", { name });

    if (rows.empty())
        return false;

    auto before = offerOf (rows[0]);
    auto after = before;
    after.retired = true;
    db.query ("UPDATE offers SET retired = $2 WHERE name = $1", { name, now });
    part<AuditTrail>().record ("offer-retire", ofProduct (after.product), stateOf (before), stateOf (after), now);
    transaction.commit();
    return true;
}

// The audit trail says which shop's secret was set and when, never the secret.
std::optional<long long> Orders::setStoreSecret (const std::string& store, const std::string& secret, long long now,
                                                 bool testing)
{
    Transaction transaction (db);
    auto replaced = storeSecretSet (store);
    auto before = nlohmann::json { { "store", store } };

    if (replaced)
    {
        before["set"] = utcText (*replaced, isoTime);
        before["test"] = storeTesting (store);
    }

    db.query ("DELETE FROM store_secrets WHERE store = $1", { store });
    db.query ("INSERT INTO store_secrets (store, secret, set_at, test) VALUES ($1, $2, $3, $4)",
              { store, secret, now, testing ? Value (now) : Value() });
    part<AuditTrail>().record (
        replaced ? "store-secret-replace" : "store-secret-set", {}, replaced ? before.dump() : std::string(),
        nlohmann::json { { "store", store }, { "set", utcText (now, isoTime) }, { "test", testing } }.dump(), now);
    transaction.commit();
    return replaced;
}

bool Orders::storeTesting (const std::string& store)
{
    auto rows = db.query ("SELECT test FROM store_secrets WHERE store = $1", { store });
    return ! rows.empty() && rows[0][0];
}

std::optional<long long> Orders::storeSecretSet (const std::string& store)
{
    auto rows = db.query ("SELECT set_at FROM store_secrets WHERE store = $1", { store });
    return rows.empty() ? std::nullopt : std::optional<long long> (number (rows[0][0]));
}

std::optional<long long> Orders::lastStoreEvent (const std::string& store)
{
    auto rows = db.query ("SELECT MAX(at) FROM store_events WHERE store = $1", { store });
    return rows.empty() || ! rows[0][0] ? std::nullopt : std::optional<long long> (number (rows[0][0]));
}

// As the secrets: the audit trail says which shop's key was set and when, never the key.
std::optional<long long> Orders::setStoreApiKey (const std::string& store, const std::string& key, long long now)
{
    Transaction transaction (db);
    auto rows = db.query ("SELECT set_at FROM store_api_keys WHERE store = $1", { store });
    std::optional<long long> replaced;

    if (! rows.empty())
        replaced = number (rows[0][0]);

    db.query ("DELETE FROM store_api_keys WHERE store = $1", { store });
    db.query ("INSERT INTO store_api_keys (store, api_key, set_at) VALUES ($1, $2, $3)", { store, key, now });
    part<AuditTrail>().record (replaced ? "store-api-key-replace" : "store-api-key-set", {},
            replaced ? nlohmann::json { { "store", store }, { "set", utcText (*replaced, isoTime) } }.dump()
                     : std::string(),
            nlohmann::json { { "store", store }, { "set", utcText (now, isoTime) } }.dump(), now);
    transaction.commit();
    return replaced;
}

std::optional<std::string> Orders::storeApiKey (const std::string& store)
{
    auto rows = db.query ("SELECT api_key FROM store_api_keys WHERE store = $1", { store });
    return rows.empty() ? std::nullopt : rows[0][0];
}

std::optional<std::string> Orders::storeSecret (const std::string& store)
{
    auto rows = db.query ("SELECT secret FROM store_secrets WHERE store = $1", { store });
    return rows.empty() ? std::nullopt : rows[0][0];
}

bool Orders::actedOn (const StoreEvent& event)
{
    return ! db.query ("SELECT 1 FROM store_events WHERE store = $1 AND event_id = $2 UNION ALL SELECT 1 FROM orders"
                       " WHERE store = $1 AND order_id = $3",
                       { event.store, event.id, event.order.empty() ? event.id : event.order })
                 .empty();
}

StoreResult Orders::act (const StoreEvent& event, long long now)
{
    Transaction transaction (db);

    // One shop's event at a time, as SQLite takes its writers anyway: a copy sent while the first is
    // acted on finds it kept, and a refund and its purchase sent together never miss each other.
    if (db.isPostgres())
        db.query ("SELECT pg_advisory_xact_lock (7294362)");

    if (! db.query ("SELECT 1 FROM store_events WHERE store = $1 AND event_id = $2", { event.store, event.id }).empty())
        return { StoreOutcome::replayed, {} };

    auto result = event.kind == StoreEvent::Kind::refund     ? refundOrder (event, now)
                  : event.kind == StoreEvent::Kind::payment  ? linkPayment (event, now)
                  : event.kind == StoreEvent::Kind::purchase ? purchase (event, now)
                                                             : subscriptionNews (event, now);

    // An offer not known yet leaves the event unkept, so that the shop's retry is acted on.
    if (result.outcome == StoreOutcome::unknownOffer)
        return result;

    db.query ("INSERT INTO store_events (store, event_id, at) VALUES ($1, $2, $3)", { event.store, event.id, now });
    transaction.commit();
    return result;
}

std::string Orders::orderNamed (const std::string& store, const std::string& id)
{
    auto rows = db.query ("SELECT order_id FROM orders WHERE store = $1 AND (order_id = $2 OR order_id IN (SELECT"
                          " order_id FROM order_payments WHERE store = $1 AND payment = $2))",
                          { store, id });
    return rows.empty() ? std::string() : textOf (rows[0][0]);
}

// Kept whether the order has come or not; a refund of the payment that waits for its order is acted on
// once both are here.
StoreResult Orders::linkPayment (const StoreEvent& event, long long now)
{
    db.query ("INSERT INTO order_payments (store, payment, order_id) VALUES ($1, $2, $3) ON CONFLICT DO NOTHING",
              { event.store, event.payment, event.order });

    if (orderNamed (event.store, event.order).empty() ||
        db.query ("DELETE FROM waiting_refunds WHERE store = $1 AND order_id = $2 RETURNING at",
                  { event.store, event.payment })
            .empty())
        return { StoreOutcome::paymentKept, {} };

    auto refund = event;
    refund.kind = StoreEvent::Kind::refund;
    return refundOrder (refund, now);
}

StoreResult Orders::refundOrder (const StoreEvent& event, long long now)
{
    // A refund that names the order beside its payment tells what a payment's event would.
    if (! event.payment.empty())
        db.query ("INSERT INTO order_payments (store, payment, order_id) VALUES ($1, $2, $3) ON CONFLICT DO NOTHING",
                  { event.store, event.payment, event.order });

    auto order = orderNamed (event.store, event.payment.empty() ? event.order : event.payment);
    auto rows = db.query ("SELECT licence, machines, made_licence, refunded, subscription_id FROM orders WHERE"
                          " store = $1 AND order_id = $2",
                          { event.store, order });

    // The shops do not promise the order of their events: a refund before its purchase waits for it,
    // under the payment it names.
    if (rows.empty())
    {
        db.query ("INSERT INTO waiting_refunds (store, order_id, at) VALUES ($1, $2, $3) ON CONFLICT DO NOTHING",
                  { event.store, event.payment.empty() ? event.order : event.payment, now });
        return { StoreOutcome::refundKept, {} };
    }

    // Locks the licence as an activation does, so that the machines it counts stay as counted; an
    // order whose licence the vendor has deleted since has nothing to take back.
    auto id = number (rows[0][0]);

    if (db.query ("UPDATE licences SET machines = machines WHERE id = $1 RETURNING id", { id }).empty())
        return { StoreOutcome::noPurchase, {} };

    auto before = *part<Licences>().licenceById (id);

    if (rows[0][3])
        return { StoreOutcome::refundedBefore, before };

    // A subscription's renewal granted time alone, which its refund takes back.
    if (rows[0][4] && number (rows[0][1]) == 0)
        return refundPeriod (event, order, now);

    auto after = before;
    auto made = number (rows[0][2]);

    // The order that made the licence takes it all back, and one that brought it back from a
    // revocation, that; one that added to it, what it added, but never a machine in use: the licence
    // allows no fewer than it records, as licence update says. While another of its orders is still
    // paid for, the order that made it takes back its machines alone, and the last paid for of a
    // licence that an order made takes it all back.
    auto stillPaid = ! db.query ("SELECT 1 FROM orders WHERE licence = $1 AND refunded IS NULL AND machines > 0"
                                 " AND NOT (store = $2 AND order_id = $3)",
                                 { id, event.store, order })
                           .empty();
    auto shopMade =
        ! db.query ("SELECT 1 FROM orders WHERE licence = $1 AND made_licence = $2", { id, madeLicence }).empty();
    auto madeIt = made == broughtBackLicence || (shopMade && ! stillPaid);

    if (madeIt)
    {
        after.revoked = true;
        db.query ("UPDATE licences SET revoked = $2 WHERE id = $1 AND revoked IS NULL", { before.id, now });
        part<Sessions>().endSessions (before.email);
    }

    if (made == broughtBackLicence || ! madeIt)
    {
        after.machines = std::max (before.used, before.machines - number (rows[0][1]));
        db.query ("UPDATE licences SET machines = $2 WHERE id = $1", { before.id, after.machines });
    }

    db.query ("UPDATE orders SET refunded = $3 WHERE store = $1 AND order_id = $2", { event.store, order, now });
    part<AuditTrail>().record (madeIt ? "store-refund-revoke" : "store-refund-machines", after, stateOf (before),
                               stateOf (after), now);
    part<MailQueue>().queueMail (
        mailKind::refunded, after.id, after.email, now,
        nlohmann::json { { "revoked", madeIt }, { "machines_before", before.machines }, { "machines", after.machines } }
            .dump());
    return { madeIt ? StoreOutcome::revoked : StoreOutcome::machinesTakenBack, after };
}

// What was paid for decides: the shop's own name for it before any name the payload gives.
std::optional<Offer> Orders::offerFor (const StoreEvent& event)
{
    const std::pair<const char*, const std::string*> names[] = {
        { "lemonsqueezy_variant", &event.lemonSqueezyVariant }, { "stripe_payment_link", &event.stripePaymentLink },
        { "paddle_price", &event.paddlePrice },                  { "fastspring_product", &event.fastSpringProduct },
        { "woocommerce_product", &event.wooCommerceProduct },    { "name", &event.offer }
    };

    for (auto& [column, name] : names)
        if (! name->empty())
        {
            auto offers = db.query (std::string (offerColumns) + "WHERE " + column + " = $1", { *name });
            return offers.empty() ? std::nullopt : std::optional<Offer> (offerOf (offers[0]));
        }

    return std::nullopt;
}

StoreResult Orders::purchase (const StoreEvent& event, long long now)
{
    // An order without a number of its own (nothing paid, so nothing to refund) is kept by its event's.
    auto order = event.order.empty() ? event.id : event.order;

    // The same order told again, under another event's id, grants nothing more; a subscription's
    // purchase may name the order that made its licence already.
    if (! db.query ("SELECT 1 FROM orders WHERE store = $1 AND order_id = $2", { event.store, order }).empty())
        return linkToOrder (event, order, now);

    // A retired offer is sold no more, as one never added.
    auto found = offerFor (event);

    if (! found || found->retired)
        return { StoreOutcome::unknownOffer, {} };

    auto offer = *found;
    auto had = part<Licences>().licence (offer.product, event.email);
    auto expires = offer.subscription ? subscriptionExpiry (event, offer, now)
                   : offer.days == 0  ? std::string()
                                      : expiryAfter (offer, had ? had->expires : std::string(), now);
    auto refunded = ! db.query ("DELETE FROM waiting_refunds WHERE store = $1 AND (order_id = $2 OR order_id IN"
                                " (SELECT payment FROM order_payments WHERE store = $1 AND order_id = $2))"
                                " RETURNING at",
                                { event.store, order })
                          .empty();
    LicenceRecord after;

    if (refunded && had)
    {
        // Refunded before it came: the licence stays as it was.
        after = *had;
        part<AuditTrail>().record ("store-purchase-refunded", after, stateOf (after), stateOf (after), now);
    }
    else if (! had)
    {
        // Refunded before it came, the licence is made as its refund would leave it: revoked.
        db.query ("INSERT INTO licences (product, email, email_key, user_name, machines, expires, password_hash,"
                  " revoked, created, by_account) VALUES ($1, $2, $3, $4, $5, $6, '', $7, $8, " +
                      std::string (accountMark) + ")",
                  { offer.product, event.email, emailKey (event.email), event.user, offer.machines,
                    expires.empty() ? Value() : Value (expires), refunded ? Value (now) : Value(), now });
        after = *part<Licences>().licence (offer.product, event.email);
        part<AuditTrail>().record (refunded ? "store-purchase-refunded" : "store-purchase", after, {}, stateOf (after),
                                   now);
    }
    else
    {
        // A second purchase adds its machines, brings back a licence refunded before, and extends one
        // that expires; a licence for ever stays so.
        after = *had;
        after.machines += offer.machines;
        after.revoked = false;

        if (! expires.empty() && ! had->expires.empty() && expires > had->expires)
            after.expires = expires;

        db.query ("UPDATE licences SET machines = $2, expires = $3, revoked = NULL WHERE id = $1",
                  { after.id, after.machines, after.expires.empty() ? Value() : Value (after.expires) });
        part<AuditTrail>().record ("store-purchase-add", after, stateOf (*had), stateOf (after), now);
    }

    // The customer sets a password from a link in the mail, which is queued with the licence.
    if (after.passwordHash.empty() && ! refunded)
        part<MailQueue>().queueMail (mailKind::setPassword, after.id, after.email, now);
    else if (had && ! refunded)
        part<MailQueue>().queueChangeMail (*had, after, now);

    // An order of days outright keeps the day it paid up to, below which no subscription of the same
    // licence takes it.
    juce::Time paidTo;
    auto paidToDay = ! offer.subscription && ! expires.empty() && readDay (expires, paidTo)
                         ? Value ((long long) (paidTo.toMilliseconds() / 1000))
                         : Value();
    db.query ("INSERT INTO orders (store, order_id, licence, machines, made_licence, refunded, at, period_end) VALUES"
              " ($1, $2, $3, $4, $5, $6, $7, $8)",
              { event.store, order, after.id, offer.machines,
                had ? (had->revoked ? broughtBackLicence : 0LL) : madeLicence, refunded ? Value (now) : Value(), now,
                paidToDay });

    if (offer.subscription && ! event.subscription.empty())
        linkSubscription (event, order, after.id, offer, now);

    if (refunded)
        return { StoreOutcome::refundedBefore, after };

    return { had ? StoreOutcome::machinesAdded : StoreOutcome::licenceMade, after };
}
} // namespace rsahex
