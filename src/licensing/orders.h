// Offers, the secrets that shops sign their webhooks with, and the shops' events: a purchase makes a
// licence or adds to one, a refund takes back what its order gave.
// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include "store_part.h"

#include <optional>
#include <string>
#include <vector>

namespace rsahex
{
// What a purchase in a shop grants: machines of a product, for ever or for a number of days. A shop's
// own name for it (a Stripe payment link, a Lemon Squeezy variant, a Paddle price, a FastSpring product's
// path, a WooCommerce product's ID) finds it too.
struct Offer
{
    std::string name, product;
    long long machines = 0, days = 0; // no days: a licence that does not expire
    std::string stripePaymentLink, lemonSqueezyVariant;
    std::string paddlePrice, fastSpringProduct, wooCommerceProduct;
    bool retired = false; // no new purchases; its past ones are refunded as ever
    // Sold by subscription: its licences expire with the paid period, plus graceDays for a late
    // renewal's payment.
    bool subscription = false;
    long long graceDays = 0;
};

// What offer update changes in what future purchases grant; each one given is set. Zero days: for ever.
struct OfferChange
{
    std::optional<long long> machines, days;
    std::optional<std::string> stripePaymentLink, lemonSqueezyVariant;
    std::optional<std::string> paddlePrice, fastSpringProduct, wooCommerceProduct;
    std::optional<bool> subscription;
    std::optional<long long> graceDays;
};

enum class OfferChanged
{
    done,
    noOffer,
    taken // the link or variant is another offer's
};

// A purchase, a refund or a subscription's news, as a shop's webhook told it.
struct StoreEvent
{
    enum class Kind
    {
        purchase,
        refund,
        payment, // the order was paid by the payment: a refund may name either
        renewal, // a subscription's period paid for: order is its invoice
        cancellation,
        paymentFailed,
        ended
    };

    Kind kind = Kind::purchase;
    std::string store, id; // the shop, and its event's own id: each is acted on once
    std::string lemonSqueezyVariant, stripePaymentLink, offer; // the first given names the offer
    std::string email, user, order;                            // the order that a refund names again
    std::string payment;                                       // a payment's, or a refund's that also names its order
    bool testMode = false;                                     // the shop's test mode made it: no money changed hands
    std::string subscription; // the shop's subscription ID: a subscription's events name it
    long long periodEnd = 0;  // Unix seconds: the paid period's end (a subscription's purchase or renewal,
                              // and the end a cancellation keeps the licence to)
    // Paddle's, FastSpring's and WooCommerce's names for the offer paid for, last so that the fields
    // above keep their places in an event written as a list.
    std::string paddlePrice, fastSpringProduct, wooCommerceProduct;
    long long periodStart = 0; // Unix seconds: when that period began, where the shop tells it
};

enum class StoreOutcome
{
    licenceMade,
    machinesAdded, // to the licence of the product the customer had
    revoked,       // the refunded order made the licence
    machinesTakenBack,
    replayed,     // the event was acted on before: nothing changes
    unknownOffer, // nothing changes and the event is not kept, so that the shop's retry may succeed
    noPurchase,   // a refund of an order whose licence the vendor has deleted since
    refundKept,   // a refund before its purchase, kept for it: that purchase then grants nothing
    refundedBefore,
    paymentKept, // the order's payment, kept for its refund
    // A subscription's: its licence's expiry follows the paid period.
    renewed,
    subscriptionLinked, // the purchase's order, acted on before, is the subscription's
    cancelled,          // the licence expires at the period's end
    paymentFailed,      // the licence expires once the grace after the paid period is over
    ended,
    periodTakenBack,  // a renewal's refund: the licence expires as if it had not been paid
    subscriptionKept, // news of a subscription whose purchase has not come, kept for it
    endedBefore       // news of a subscription that has ended: nothing changes
};

struct StoreResult
{
    StoreOutcome outcome;
    LicenceRecord licence;
};

class Orders : public StorePart
{
public:
    using StorePart::StorePart;

    // Offers, and the secrets that shops sign their webhooks with.
    bool addOffer (const Offer& offer, long long now); // false when a name, link or variant is taken
    std::vector<Offer> offers();
    OfferChanged updateOffer (const std::string& name, const OfferChange& change, long long now);
    // The offers of a product being deleted, each with its event, in the caller's transaction.
    void deleteOffersOf (const std::string& product, long long now);
    bool retireOffer (const std::string& name, long long now); // false when there is none on sale
    // The time the secret it replaced was set, if it replaced one. A secret for testing is the shop's
    // test mode's: its test-mode orders are acted on too, which are refused otherwise.
    std::optional<long long> setStoreSecret (const std::string& store, const std::string& secret, long long now,
                                             bool testing = false);
    std::optional<std::string> storeSecret (const std::string& store);
    // The key of a shop's API that tells what its events leave out (Paddle's buyer's address); the time
    // the key it replaced was set, if it replaced one.
    std::optional<long long> setStoreApiKey (const std::string& store, const std::string& key, long long now);
    std::optional<std::string> storeApiKey (const std::string& store);
    bool storeTesting (const std::string& store);
    std::optional<long long> storeSecretSet (const std::string& store);
    std::optional<long long> lastStoreEvent (const std::string& store); // of those kept, as retention keeps them

    // Whether the event, or its order, was acted on before: nothing is then to be asked of the shop.
    bool actedOn (const StoreEvent& event);

    // A shop's event, in one transaction with the keeping of its id.
    StoreResult act (const StoreEvent& event, long long now);

private:
    // The order that the shop knows by the ID given, itself or through its payment; empty when none.
    std::string orderNamed (const std::string& store, const std::string& id);
    StoreResult linkPayment (const StoreEvent& event, long long now);
    StoreResult refundOrder (const StoreEvent& event, long long now);
    StoreResult purchase (const StoreEvent& event, long long now);
    // The offer of the shop's own name for what was paid for, before any name the payload gives.
    std::optional<Offer> offerFor (const StoreEvent& event);

    // Subscriptions (subscriptions.cpp).
    StoreResult subscriptionNews (const StoreEvent& event, long long now);
    StoreResult renew (const StoreEvent& event, long long now);
    StoreResult refundPeriod (const StoreEvent& event, const std::string& order, long long now);
    // The expiry of a purchase of a subscription offer, and the subscription's link to its order.
    std::string subscriptionExpiry (const StoreEvent& event, const Offer& offer, long long now);
    void linkSubscription (const StoreEvent& event, const std::string& order, long long licenceId, const Offer& offer,
                           long long now);
    StoreResult linkToOrder (const StoreEvent& event, const std::string& order, long long now);
    // The licence's expiry set to target where it may be, in the audit trail as action, and mailed
    // to the customer as change.
    enum class Mail
    {
        always,
        ifMoved, // the expiry
        never
    };
    // The licence's expiry set to target, never shorter unless mayShorten, and then never shorter than
    // days bought outright or what the licence's other subscriptions keep; of is the subscription's event.
    StoreResult settle (long long licenceId, const StoreEvent& of, const std::string& target, bool mayShorten,
                        StoreOutcome outcome, const std::string& change, const std::string& action, Mail mail,
                        long long now);
};
} // namespace rsahex
