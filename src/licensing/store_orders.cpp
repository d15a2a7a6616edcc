// Offers and the shops' events: a purchase makes a licence or adds to one, a refund takes back what
// its order gave, each event once, with its changes in the audit trail.
#include "key_loading.h"
#include "licence_store.h"
#include "store_rows.h"

namespace rsahex
{
namespace
{
constexpr long long day = 86400;

Offer offerOf (const Row& row)
{
    return { textOf (row[0]), textOf (row[1]), number (row[2]), number (row[3]), textOf (row[4]), textOf (row[5]) };
}

constexpr const char* offerColumns =
    "SELECT name, product, machines, days, stripe_payment_link, lemonsqueezy_variant FROM offers ";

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

bool LicenceStore::addOffer (const Offer& offer, long long now)
{
    Transaction transaction (db);
    auto taken = db.query ("SELECT 1 FROM offers WHERE name = $1 OR stripe_payment_link = $2 OR"
                           " lemonsqueezy_variant = $3",
                           { offer.name, offer.stripePaymentLink.empty() ? Value() : Value (offer.stripePaymentLink),
                             offer.lemonSqueezyVariant.empty() ? Value() : Value (offer.lemonSqueezyVariant) });

    if (! taken.empty())
        return false;

    db.query ("INSERT INTO offers (name, product, machines, days, stripe_payment_link, lemonsqueezy_variant, created)"
              " VALUES ($1, $2, $3, $4, $5, $6, $7)",
              { offer.name, offer.product, offer.machines, offer.days == 0 ? Value() : Value (offer.days),
                offer.stripePaymentLink.empty() ? Value() : Value (offer.stripePaymentLink),
                offer.lemonSqueezyVariant.empty() ? Value() : Value (offer.lemonSqueezyVariant), now });
    transaction.commit();
    return true;
}

std::vector<Offer> LicenceStore::offers()
{
    std::vector<Offer> result;

    for (auto& row : db.query (std::string (offerColumns) + "ORDER BY name"))
        result.push_back (offerOf (row));

    return result;
}

void LicenceStore::setStoreSecret (const std::string& store, const std::string& secret, long long now)
{
    Transaction transaction (db);
    db.query ("DELETE FROM store_secrets WHERE store = $1", { store });
    db.query ("INSERT INTO store_secrets (store, secret, set_at) VALUES ($1, $2, $3)", { store, secret, now });
    transaction.commit();
}

std::optional<std::string> LicenceStore::storeSecret (const std::string& store)
{
    auto rows = db.query ("SELECT secret FROM store_secrets WHERE store = $1", { store });
    return rows.empty() ? std::nullopt : rows[0][0];
}

StoreResult LicenceStore::act (const StoreEvent& event, long long now)
{
    Transaction transaction (db);

    if (! db.query ("SELECT 1 FROM store_events WHERE store = $1 AND event_id = $2", { event.store, event.id }).empty())
        return { StoreOutcome::replayed, {} };

    auto keep = [&] {
        db.query ("INSERT INTO store_events (store, event_id, at) VALUES ($1, $2, $3)", { event.store, event.id, now });
    };

    if (event.kind == StoreEvent::Kind::refund)
    {
        auto rows = db.query ("SELECT licence, machines, made_licence, refunded FROM orders WHERE store = $1 AND"
                              " order_id = $2",
                              { event.store, event.order });
        keep();

        // An order never seen here, or one whose licence the vendor has deleted since.
        if (rows.empty() || ! licenceById (number (rows[0][0])))
        {
            transaction.commit();
            return { StoreOutcome::noPurchase, {} };
        }

        auto before = *licenceById (number (rows[0][0]));

        if (rows[0][3])
        {
            transaction.commit();
            return { StoreOutcome::refundedBefore, before };
        }

        auto after = before;
        auto madeIt = number (rows[0][2]) != 0;

        // The order that made the licence takes it all back; one that added to it, what it added.
        if (madeIt)
        {
            after.revoked = true;
            db.query ("UPDATE licences SET revoked = $2 WHERE id = $1 AND revoked IS NULL", { before.id, now });
        }
        else
        {
            after.machines = std::max (0LL, before.machines - number (rows[0][1]));
            db.query ("UPDATE licences SET machines = $2 WHERE id = $1", { before.id, after.machines });
        }

        db.query ("UPDATE orders SET refunded = $3 WHERE store = $1 AND order_id = $2",
                  { event.store, event.order, now });
        record (madeIt ? "store-refund-revoke" : "store-refund-machines", after, stateOf (before), stateOf (after),
                now);
        transaction.commit();
        return { madeIt ? StoreOutcome::revoked : StoreOutcome::machinesTakenBack, after };
    }

    auto offers =
        ! event.offer.empty() ? db.query (std::string (offerColumns) + "WHERE name = $1", { event.offer })
        : ! event.stripePaymentLink.empty()
            ? db.query (std::string (offerColumns) + "WHERE stripe_payment_link = $1", { event.stripePaymentLink })
        : ! event.lemonSqueezyVariant.empty()
            ? db.query (std::string (offerColumns) + "WHERE lemonsqueezy_variant = $1", { event.lemonSqueezyVariant })
            : std::vector<Row>();

    if (offers.empty())
        return { StoreOutcome::unknownOffer, {} };

    auto offer = offerOf (offers[0]);
    keep();
    auto had = licence (offer.product, event.email);
    LicenceRecord after;

    if (! had)
    {
        db.query ("INSERT INTO licences (product, email, email_key, user_name, machines, expires, password_hash,"
                  " created) VALUES ($1, $2, $3, $4, $5, $6, '', $7)",
                  { offer.product, event.email, emailKey (event.email), event.user, offer.machines,
                    offer.days == 0 ? Value() : Value (expiryAfter (offer, {}, now)), now });
        after = *licence (offer.product, event.email);
        record ("store-purchase", after, {}, stateOf (after), now);
    }
    else
    {
        // A second purchase adds its machines, brings back a licence refunded before, and extends one
        // that expires; a licence for ever stays so.
        after = *had;
        after.machines += offer.machines;
        after.revoked = false;

        if (offer.days != 0 && ! had->expires.empty())
            after.expires = expiryAfter (offer, had->expires, now);

        db.query ("UPDATE licences SET machines = $2, expires = $3, revoked = NULL WHERE id = $1",
                  { after.id, after.machines, after.expires.empty() ? Value() : Value (after.expires) });
        record ("store-purchase-add", after, stateOf (*had), stateOf (after), now);
    }

    // The customer sets a password from a link in the mail, which is queued with the licence.
    if (after.passwordHash.empty())
        queueMail ("set-password", after.id, after.email, now);

    // An order without a number of its own (nothing paid, so nothing to refund) is kept by its event's.
    db.query (
        "INSERT INTO orders (store, order_id, licence, machines, made_licence, at) VALUES ($1, $2, $3, $4, $5,"
        " $6)",
        { event.store, event.order.empty() ? event.id : event.order, after.id, offer.machines, had ? 0LL : 1LL, now });
    transaction.commit();
    return { had ? StoreOutcome::machinesAdded : StoreOutcome::licenceMade, after };
}
} // namespace rsahex
