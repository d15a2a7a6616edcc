// offer add, update, retire and list: what a purchase grants, each shop's name for it taken once.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "commands.h"

#include "command_failure.h"
#include "command_output.h"
#include "option_checks.h"

#include "field_bounds.h"

namespace rsahex
{
namespace commands
{
void addOffer (LicenceStore& store, const Options& options, long long now)
{
    Offer offer;
    offer.name = field (options, "name", longest::offerName);
    offer.product = options.at ("product");
    offer.machines = machineCount (options.at ("machines"));
    offer.stripePaymentLink = field (options, "stripe-payment-link", longest::storeId);
    offer.lemonSqueezyVariant = field (options, "lemonsqueezy-variant", longest::storeId);
    offer.paddlePrice = field (options, "paddle-price", longest::storeId);
    offer.fastSpringProduct = field (options, "fastspring-product", longest::storeId);
    offer.wooCommerceProduct = field (options, "woocommerce-product", longest::storeId);

    if (options.count ("days"))
        offer.days = offerDays (options.at ("days"), false);

    offer.subscription = options.count ("subscription") != 0;
    offer.graceDays = graceDays (options, offer.subscription);

    if (! store.licences.product (offer.product))
        fail ("there is no product " + offer.product);

    if (! store.orders.addOffer (offer, now))
        fail ("there is already an offer " + offer.name + ", or one with that payment link, variant, price or product");
}

// What future purchases of an offer grant; an empty link or variant takes it away.
void updateOffer (LicenceStore& store, const Options& options, long long now)
{
    OfferChange change;
    auto& name = options.at ("name");

    if (options.count ("machines"))
        change.machines = machineCount (options.at ("machines"));

    if (options.count ("days"))
        change.days = offerDays (options.at ("days"), true);

    if (options.count ("stripe-payment-link"))
        change.stripePaymentLink = field (options, "stripe-payment-link", longest::storeId);

    if (options.count ("lemonsqueezy-variant"))
        change.lemonSqueezyVariant = field (options, "lemonsqueezy-variant", longest::storeId);

    const std::pair<const char*, std::optional<std::string>*> shopNames[] = {
        { "paddle-price", &change.paddlePrice },
        { "fastspring-product", &change.fastSpringProduct },
        { "woocommerce-product", &change.wooCommerceProduct },
    };

    for (auto& [option, value] : shopNames)
        if (options.count (option))
            *value = field (options, option, longest::storeId);

    if (options.count ("grace-days"))
        change.graceDays = graceDays (options, true);

    if (! change.machines && ! change.days && ! change.stripePaymentLink && ! change.lemonSqueezyVariant &&
        ! change.paddlePrice && ! change.fastSpringProduct && ! change.wooCommerceProduct && ! change.graceDays)
        fail ("offer update changes --machines, --days, --stripe-payment-link, --lemonsqueezy-variant, --paddle-price,"
              " --fastspring-product, --woocommerce-product or --grace-days: give one");

    auto changed = store.orders.updateOffer (name, change, now);

    if (changed == OfferChanged::noOffer)
        fail ("there is no offer " + name);

    if (changed == OfferChanged::taken)
        fail ("another offer has that payment link, variant, price or product");
}

void retireOffer (LicenceStore& store, const Options& options, long long now)
{
    if (! store.orders.retireOffer (options.at ("name"), now))
        fail ("there is no offer " + options.at ("name") + " on sale");
}

void listOffers (LicenceStore& store, const Options& options, long long)
{
    auto orNone = [] (const std::string& text) { return text.empty() ? ListCell() : text; };
    auto number = ListColumn::Type::number;
    auto list = listOf (options, { { "name" },
                                   { "product" },
                                   { "machines", number },
                                   { "days", number },
                                   { "stripe-payment-link" },
                                   { "lemonsqueezy-variant" },
                                   { "state" },
                                   { "paddle-price" },
                                   { "fastspring-product" },
                                   { "woocommerce-product" },
                                   { "grace-days", number } });

    for (auto& offer : store.orders.offers())
        list.row ({ offer.name, offer.product, std::to_string (offer.machines),
                    offer.days == 0 ? ListCell() : std::to_string (offer.days), orNone (offer.stripePaymentLink),
                    orNone (offer.lemonSqueezyVariant), offer.retired ? "retired" : "on-sale",
                    orNone (offer.paddlePrice), orNone (offer.fastSpringProduct), orNone (offer.wooCommerceProduct),
                    offer.subscription ? std::to_string (offer.graceDays) : ListCell() });

    list.finish();
}
} // namespace commands
} // namespace rsahex
