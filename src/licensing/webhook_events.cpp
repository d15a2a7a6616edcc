// Stripe signs "TIME.BODY" and sends Stripe-Signature: t=TIME,v1=HEX; Lemon Squeezy sends the body's
// HMAC-SHA256 as hex in X-Signature; the generic webhook, "sha256=HEX" there. Paddle signs "TIME:BODY"
// and sends Paddle-Signature: ts=TIME;h1=HEX; FastSpring and WooCommerce send the body's HMAC-SHA256 in
// base64, in X-FS-Signature and X-WC-Webhook-Signature. Every field read from
// a payload is bounded and plain text, as a vendor's command would take it.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "webhook_events.h"

#include "field_bounds.h"
#include "mail_address.h"
#include "plain_text.h"

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include <cstdio>
#include <ctime>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <ctime>
#include <regex>

namespace rsahex
{
namespace
{
using Json = nlohmann::json;

std::string hmacHex (const std::string& secret, const std::string& message)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    HMAC (EVP_sha256(), secret.data(), (int) secret.size(), (const unsigned char*) message.data(), message.size(),
          digest, &size);
    static const char digits[] = "0123456789abcdef";
    std::string hex;

    for (unsigned int i = 0; i < size; ++i)
        hex += { digits[digest[i] >> 4], digits[digest[i] & 15] };

    OPENSSL_cleanse (digest, sizeof (digest));
    return hex;
}

std::string hmacBase64 (const std::string& secret, const std::string& message)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    HMAC (EVP_sha256(), secret.data(), (int) secret.size(), (const unsigned char*) message.data(), message.size(),
          digest, &size);
    unsigned char text[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
    auto length = EVP_EncodeBlock (text, digest, (int) size);
    OPENSSL_cleanse (digest, sizeof (digest));
    return std::string ((const char*) text, (size_t) length);
}

bool sameText (const std::string& a, const std::string& b)
{
    return a.size() == b.size() && CRYPTO_memcmp (a.data(), b.data(), a.size()) == 0;
}

WebhookReading refused (const std::string& problem, WebhookReading::Verdict verdict = WebhookReading::Verdict::refuse)
{
    WebhookReading reading;
    reading.verdict = verdict;
    reading.problem = problem;
    return reading;
}

WebhookReading incomplete (const std::string& problem)
{
    return refused (problem, WebhookReading::Verdict::incomplete);
}

WebhookReading ignored (const std::string& why)
{
    WebhookReading reading;
    reading.verdict = WebhookReading::Verdict::ignore;
    reading.problem = why;
    return reading;
}

// The text at a path of objects, or empty when any step is missing or not of its kind. A number
// is its decimal digits: Lemon Squeezy's ids are numbers.
std::string textAt (const Json& json, std::initializer_list<const char*> path)
{
    auto at = &json;

    for (auto step : path)
    {
        if (! at->is_object() || ! at->contains (step))
            return {};

        at = &(*at)[step];
    }

    if (at->is_number_integer())
        return std::to_string (at->get<long long>());

    return at->is_string() ? at->get<std::string>() : std::string();
}

// A whole number of seconds at the path, as a number or as its digits (FastSpring's), or 0.
long long secondsAt (const Json& json, std::initializer_list<const char*> path)
{
    auto text = textAt (json, path);
    auto digits = text.substr (text.rfind ('-', 0) == 0 ? 1 : 0);
    return ! digits.empty() && digits.size() < 16 && digits.find_first_not_of ("0123456789") == std::string::npos
               ? std::stoll (text)
               : 0;
}

// An ISO 8601 time in UTC, as Lemon Squeezy writes them ("2023-01-24T12:43:48.000000Z"), or 0.
long long secondsOfTime (const std::string& text)
{
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    char zone = 0;

    if (text.size() < 20 || text.size() > 32 ||
        std::sscanf (text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &year, &month, &day, &hour, &minute, &second) != 6)
        return 0;

    zone = text.back();

    if (zone != 'Z' || year < 1970 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 ||
        second > 60)
        return 0;

    std::tm parts {};
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    parts.tm_sec = second;
    return (long long) timegm (&parts);
}

bool fits (const std::string& text, size_t longestText)
{
    return text.size() <= longestText && isPlainText (text);
}

// The checks every event's fields meet, whichever shop sent it.
WebhookReading acted (StoreEvent event)
{
    if (event.id.empty() || ! fits (event.id, longest::storeId) || ! fits (event.order, longest::storeId) ||
        ! fits (event.offer, longest::offerName) || ! fits (event.stripePaymentLink, longest::storeId) ||
        ! fits (event.lemonSqueezyVariant, longest::storeId) || ! fits (event.user, longest::user) ||
        ! fits (event.paddlePrice, longest::storeId) || ! fits (event.fastSpringProduct, longest::storeId) ||
        ! fits (event.wooCommerceProduct, longest::storeId) || ! fits (event.subscription, longest::storeId))
        return refused ("bad-payload");

    // The address goes into the mail's envelope as it is written here.
    if (event.kind == StoreEvent::Kind::purchase && event.email.empty())
        return incomplete ("no-email");

    if (event.kind == StoreEvent::Kind::purchase && ! isMailbox (event.email))
        return incomplete ("bad-email");

    if (event.kind == StoreEvent::Kind::refund && event.order.empty())
        return incomplete ("no-order");

    auto ofSubscription = event.kind == StoreEvent::Kind::renewal || event.kind == StoreEvent::Kind::cancellation ||
                          event.kind == StoreEvent::Kind::paymentFailed || event.kind == StoreEvent::Kind::ended;

    if (ofSubscription && event.subscription.empty())
        return incomplete ("no-subscription");

    if (event.kind == StoreEvent::Kind::payment && (event.order.empty() || event.payment.empty()))
        return incomplete ("no-order");

    if (! fits (event.payment, longest::storeId) || ! fits (event.subscription, longest::storeId))
        return refused ("bad-payload");

    // A period's end past 9999-12-31 is no day that a licence can name.
    if (event.periodEnd < 0 || event.periodEnd > 253402214400LL || event.periodStart < 0 ||
        event.periodStart > 253402214400LL)
        return refused ("bad-payload");

    auto news = event.kind != StoreEvent::Kind::purchase && event.kind != StoreEvent::Kind::refund &&
                event.kind != StoreEvent::Kind::payment;

    if (news && event.subscription.empty())
        return incomplete ("no-subscription");

    // A renewal without an order is a cancelled subscription taken up again, within its period.
    if (event.kind == StoreEvent::Kind::renewal && event.order.empty() && event.periodEnd == 0)
        return incomplete ("no-order");

    WebhookReading reading;
    reading.verdict = WebhookReading::Verdict::act;
    reading.event = std::move (event);
    return reading;
}

// A header that carries the time signed and one signature or more of it (Stripe's `t=...,v1=...`,
// Paddle's `ts=...;h1=...`, each sending one for every secret while a secret is being rotated): an
// HMAC-SHA256 in hex of the time, the joiner and the body, then the time within stripeTolerance.
struct TimedSignature
{
    char separator;
    std::string timeKey, signatureKey, joiner;
};

Checked timedSigned (const TimedSignature& form, const std::string& secret, const std::string& header,
                     const std::string& body, long long now)
{
    std::string time;
    std::vector<std::string> signatures;
    size_t start = 0;

    while (start <= header.size())
    {
        auto end = std::min (header.find (form.separator, start), header.size());
        auto item = header.substr (start, end - start);
        start = end + 1;

        if (item.rfind (form.timeKey, 0) == 0)
            time = item.substr (form.timeKey.size());
        else if (item.rfind (form.signatureKey, 0) == 0)
            signatures.push_back (item.substr (form.signatureKey.size()));
    }

    if (time.empty() || time.size() > 12 || time.find_first_not_of ("0123456789") != std::string::npos ||
        signatures.empty())
        return Checked::refused ("bad-signature");

    auto expected = hmacHex (secret, time + form.joiner + body);
    auto matches = false;

    for (auto& signature : signatures)
        matches = sameText (signature, expected) || matches;

    if (! matches)
        return Checked::refused ("bad-signature");

    if (std::llabs (now - std::stoll (time)) > stripeTolerance)
        return Checked::refused ("stale-signature");

    return {};
}

Checked stripeSigned (const std::string& secret, const std::string& header, const std::string& body, long long now)
{
    return timedSigned ({ ',', "t=", "v1=", "." }, secret, header, body, now);
}

// The end of the latest period that an invoice's lines pay for.
long long invoicePeriodEnd (const Json& invoice)
{
    long long end = 0;

    if (invoice.contains ("lines") && invoice["lines"].is_object() && invoice["lines"].contains ("data") &&
        invoice["lines"]["data"].is_array())
        for (auto& line : invoice["lines"]["data"])
            end = std::max (end, secondsAt (line, { "period", "end" }));

    return end;
}

// A subscription's invoices and changes. Stripe's API versions from 2025-03-31 name an invoice's
// subscription under its parent, and a subscription's period under its items.
WebhookReading stripeSubscriptionEvent (const std::string& type, const Json& data, const Json& object, StoreEvent event)
{
    if (type == "invoice.paid" || type == "invoice.payment_failed")
    {
        auto reason = textAt (object, { "billing_reason" });

        // An invoice of no subscription, or one for a change of plan within a period paid for.
        if (reason != "subscription_create" && reason != "subscription_cycle")
            return ignored ("invoice " + reason.substr (0, 64));

        event.kind = type == "invoice.paid" ? StoreEvent::Kind::renewal : StoreEvent::Kind::paymentFailed;
        event.order = textAt (object, { "id" });
        event.subscription = textAt (object, { "subscription" });

        if (event.subscription.empty())
            event.subscription = textAt (object, { "parent", "subscription_details", "subscription" });

        event.periodEnd = invoicePeriodEnd (object);
        event.payment = textAt (object, { "payment_intent" });
        return acted (event);
    }

    event.subscription = textAt (object, { "id" });

    if (type == "customer.subscription.deleted")
    {
        event.kind = StoreEvent::Kind::ended;
        return acted (event);
    }

    if (type == "customer.subscription.updated")
    {
        event.periodEnd = secondsAt (object, { "current_period_end" });

        if (event.periodEnd == 0 && object.contains ("items") && object["items"].is_object() &&
            object["items"].contains ("data") && object["items"]["data"].is_array())
            for (auto& item : object["items"]["data"])
                event.periodEnd = std::max (event.periodEnd, secondsAt (item, { "current_period_end" }));

        // Cancelled at the period's end, or at a time of its own.
        if (object.contains ("cancel_at_period_end") && object["cancel_at_period_end"] == true)
            event.kind = StoreEvent::Kind::cancellation;
        else if (secondsAt (object, { "cancel_at" }) != 0)
        {
            event.kind = StoreEvent::Kind::cancellation;
            event.periodEnd = secondsAt (object, { "cancel_at" });
        }
        else if (secondsAt (data, { "previous_attributes", "cancel_at" }) != 0 ||
                 (data.contains ("previous_attributes") && data["previous_attributes"].is_object() &&
                  data["previous_attributes"].value ("cancel_at_period_end", false) == true))
            event.kind = StoreEvent::Kind::renewal; // cancelled no more
        else
            return ignored ("subscription-updated");

        return acted (event);
    }

    return ignored ("event " + type.substr (0, 64));
}

WebhookReading stripeEvent (const Json& json)
{
    StoreEvent event;
    event.store = "stripe";
    event.id = textAt (json, { "id" });
    auto type = textAt (json, { "type" });
    auto& object = json.contains ("data") && json["data"].is_object() && json["data"].contains ("object")
                       ? json["data"]["object"]
                       : json;

    // An event that does not say it is live is taken for one of the test mode.
    event.testMode = ! (json.contains ("livemode") && json["livemode"] == true);

    // A payment that clears later (a bank debit) completes its session unpaid, then succeeds.
    if (type == "checkout.session.completed" || type == "checkout.session.async_payment_succeeded")
    {
        if (textAt (object, { "payment_status" }) != "paid")
            return ignored ("unpaid");

        // A session's metadata is set by whoever made it with the vendor's secret key, never by the
        // buyer; a payment link's session is that link's offer, whatever the metadata says.
        event.offer = textAt (object, { "metadata", "offer" });
        event.stripePaymentLink = textAt (object, { "payment_link" });
        event.email = textAt (object, { "customer_details", "email" });
        event.user = textAt (object, { "customer_details", "name" });
        // A subscription's session has no payment of its own: its first invoice's pays it, and a
        // refund names that payment, which the invoice's payment event links to the invoice.
        event.order = textAt (object, { "payment_intent" });

        if (event.order.empty())
            event.order = textAt (object, { "invoice" });

        if (textAt (object, { "mode" }) == "subscription")
            event.subscription = textAt (object, { "subscription" });

        if (event.email.empty())
            event.email = textAt (object, { "customer_email" });

        return acted (event);
    }

    // Only a refund of the whole charge takes the licence back.
    if (type == "charge.refunded")
    {
        if (! object.contains ("refunded") || object["refunded"] != true)
            return ignored ("partial-refund");

        event.kind = StoreEvent::Kind::refund;
        event.order = textAt (object, { "payment_intent" });

        // Stripe's API versions before 2025-03-31 name the charge's invoice too.
        if (! textAt (object, { "invoice" }).empty() && ! event.order.empty())
        {
            event.payment = event.order;
            event.order = textAt (object, { "invoice" });
        }

        return acted (event);
    }

    // Which payment paid an invoice: a subscription's refund names the payment alone.
    if (type == "invoice_payment.paid")
    {
        event.kind = StoreEvent::Kind::payment;
        event.order = textAt (object, { "invoice" });
        event.payment = textAt (object, { "payment", "payment_intent" });

        if (event.payment.empty())
            event.payment = textAt (object, { "payment", "charge" });

        return acted (event);
    }

    if (type.rfind ("invoice.", 0) == 0 || type.rfind ("customer.subscription.", 0) == 0)
        return stripeSubscriptionEvent (type, json.contains ("data") ? json["data"] : json, object, event);

    return ignored ("event " + type.substr (0, 64));
}

// A subscription's events carry the subscription; its payments', an invoice of it. Invoices are
// orders of their own, apart from the shop's order numbers.
WebhookReading lemonSqueezySubscriptionEvent (const std::string& name, const Json& json, StoreEvent event)
{
    auto& attributes = json.contains ("data") && json["data"].is_object() && json["data"].contains ("attributes")
                           ? json["data"]["attributes"]
                           : json;
    auto id = textAt (json, { "data", "id" });
    auto status = textAt (attributes, { "status" });
    event.order.clear(); // data.id is the subscription's or the invoice's, no order's

    if (name == "subscription_created")
    {
        if (status != "active" && status != "on_trial")
            return ignored ("status " + status.substr (0, 32));

        event.order = textAt (attributes, { "order_id" });
        event.subscription = id;
        event.lemonSqueezyVariant = textAt (attributes, { "variant_id" });
        event.email = textAt (attributes, { "user_email" });
        event.user = textAt (attributes, { "user_name" });
        event.periodEnd = secondsOfTime (textAt (attributes, { "renews_at" }));
        event.periodStart = secondsOfTime (textAt (attributes, { "created_at" }));
        return acted (event);
    }

    if (name == "subscription_resumed")
    {
        event.kind = StoreEvent::Kind::renewal; // cancelled no more: no payment
        event.subscription = id;
        event.periodEnd = secondsOfTime (textAt (attributes, { "renews_at" }));
        event.id = name + ":" + id + ":" + textAt (attributes, { "renews_at" }).substr (0, 32) + ":" +
                   textAt (attributes, { "updated_at" }).substr (0, 32);
        return acted (event);
    }

    if (name == "subscription_cancelled" || name == "subscription_expired")
    {
        event.kind = name == "subscription_expired" ? StoreEvent::Kind::ended : StoreEvent::Kind::cancellation;
        event.subscription = id;
        event.periodEnd = secondsOfTime (textAt (attributes, { "ends_at" }));
        // Cancelled, resumed and cancelled again, to the same period's end, is a second cancellation:
        // the subscription's time of change tells it from a copy of the first.
        event.id = name + ":" + id + ":" + textAt (attributes, { "ends_at" }).substr (0, 32) + ":" +
                   textAt (attributes, { "updated_at" }).substr (0, 32);
        return acted (event);
    }

    if (name != "subscription_payment_success" && name != "subscription_payment_failed" &&
        name != "subscription_payment_refunded")
        return ignored ("event " + name.substr (0, 64));

    // The first payment is the subscription's order, which order_refunded refunds.
    if (textAt (attributes, { "billing_reason" }) == "initial")
        return ignored ("initial-payment");

    event.subscription = textAt (attributes, { "subscription_id" });
    event.order = "invoice-" + id;

    if (name == "subscription_payment_failed")
        event.kind = StoreEvent::Kind::paymentFailed;
    else if (name == "subscription_payment_refunded")
    {
        if (status != "refunded")
            return ignored ("partial-refund");

        event.kind = StoreEvent::Kind::refund;
    }
    else
    {
        if (status != "paid")
            return ignored ("unpaid");

        event.kind = StoreEvent::Kind::renewal;
    }

    return acted (event);
}

WebhookReading lemonSqueezyEvent (const Json& json)
{
    StoreEvent event;
    event.store = "lemonsqueezy";
    auto name = textAt (json, { "meta", "event_name" });
    event.order = textAt (json, { "data", "id" });
    // Lemon Squeezy's events have no id of their own; an order is made and refunded once each.
    event.id = name + ":" + event.order;
    auto status = textAt (json, { "data", "attributes", "status" });
    auto& meta = json.contains ("meta") ? json["meta"] : json;
    event.testMode = ! (meta.is_object() && meta.contains ("test_mode") && meta["test_mode"] == false);

    if (name == "order_created")
    {
        if (status != "paid")
            return ignored ("unpaid");

        // Only the variant paid for: a checkout link fills custom_data from its query string, as the
        // buyer may type it.
        event.lemonSqueezyVariant = textAt (json, { "data", "attributes", "first_order_item", "variant_id" });
        event.email = textAt (json, { "data", "attributes", "user_email" });
        event.user = textAt (json, { "data", "attributes", "user_name" });
        return acted (event);
    }

    if (name.rfind ("subscription_", 0) == 0)
        return lemonSqueezySubscriptionEvent (name, json, event);

    if (name == "order_refunded")
    {
        if (status != "refunded")
            return ignored ("partial-refund");

        event.kind = StoreEvent::Kind::refund;
        return acted (event);
    }

    return ignored ("event " + name.substr (0, 64));
}

WebhookReading genericEvent (const Json& json)
{
    StoreEvent event;
    event.store = "generic";
    auto kind = textAt (json, { "event" });
    event.id = textAt (json, { "id" });
    event.order = textAt (json, { "order" });

    if (kind == "refund")
    {
        event.kind = StoreEvent::Kind::refund;
        return acted (event);
    }

    if (kind != "purchase")
        return refused ("bad-payload");

    event.offer = textAt (json, { "offer" });
    event.email = textAt (json, { "email" });
    event.user = textAt (json, { "user" });

    if (event.offer.empty())
        return refused ("bad-payload");

    return acted (event);
}

// Unix seconds of an RFC 3339 time ("2024-10-12T07:20:50.52Z", "...+01:00"); 0 when it is not one.
long long rfc3339Time (const std::string& text)
{
    static const std::regex form (
        R"(^(\d{4})-(\d{2})-(\d{2})[Tt ](\d{2}):(\d{2}):(\d{2})(\.\d{1,9})?([Zz]|([+-])(\d{2}):(\d{2}))$)");
    std::smatch parts;

    if (text.size() > 40 || ! std::regex_match (text, parts, form))
        return 0;

    std::tm time {};
    time.tm_year = std::stoi (parts[1]) - 1900;
    time.tm_mon = std::stoi (parts[2]) - 1;
    time.tm_mday = std::stoi (parts[3]);
    time.tm_hour = std::stoi (parts[4]);
    time.tm_min = std::stoi (parts[5]);
    time.tm_sec = std::stoi (parts[6]);

    if (time.tm_mon > 11 || time.tm_mday < 1 || time.tm_mday > 31 || time.tm_hour > 23 || time.tm_min > 59 ||
        time.tm_sec > 60)
        return 0;

    long long seconds = timegm (&time);

    if (parts[9].matched)
        seconds -= (parts[9] == "+" ? 1 : -1) * (std::stoll (parts[10]) * 3600 + std::stoll (parts[11]) * 60);

    return seconds;
}

Checked paddleSigned (const std::string& secret, const std::string& header, const std::string& body, long long now)
{
    return timedSigned ({ ';', "ts=", "h1=", ":" }, secret, header, body, now);
}

Checked base64Signed (const std::string& secret, const std::string& header, const std::string& body, long long)
{
    return sameText (header, hmacBase64 (secret, body)) ? Checked() : Checked::refused ("bad-signature");
}

WebhookReading paddleEvent (const Json& json)
{
    StoreEvent event;
    event.store = "paddle";
    event.id = textAt (json, { "event_id" });
    auto type = textAt (json, { "event_type" });
    auto& data = json.contains ("data") && json["data"].is_object() ? json["data"] : json;
    event.subscription = textAt (data, { "subscription_id" });

    if (type == "transaction.completed")
    {
        if (textAt (data, { "status" }) != "completed")
            return ignored ("unpaid");

        // A subscription's later payments are its renewals; its first, and a one-off, a purchase. Paddle
        // also completes transactions of a subscription that buy nothing new (a card changed, a plan
        // changed, a one-off charge): each would grant the offer's machines again.
        auto origin = textAt (data, { "origin" });

        if (origin != "subscription_recurring" && origin.rfind ("subscription_", 0) == 0)
            return ignored ("not-a-purchase");

        event.kind = origin == "subscription_recurring" ? StoreEvent::Kind::renewal : StoreEvent::Kind::purchase;
        event.order = textAt (data, { "id" });
        event.periodEnd = rfc3339Time (textAt (data, { "billing_period", "ends_at" }));

        if (data.contains ("items") && data["items"].is_array() && ! data["items"].empty())
            event.paddlePrice = textAt (data["items"][0], { "price", "id" });

        if (event.paddlePrice.empty() && event.kind == StoreEvent::Kind::purchase)
            return refused ("bad-payload");

        auto reading = acted (event);
        auto customer = textAt (data, { "customer_id" });

        // The transaction names its buyer; Paddle's API tells the address.
        if (event.kind == StoreEvent::Kind::purchase && reading.verdict == WebhookReading::Verdict::incomplete &&
            reading.problem == "no-email" && ! customer.empty())
        {
            reading.verdict = WebhookReading::Verdict::act;
            reading.event = event;
            reading.customer = customer;
            reading.problem.clear();

            if (! fits (customer, longest::storeId))
                return refused ("bad-payload");
        }

        return reading;
    }

    // A refund waits for Paddle's approval: the adjustment is made pending, then updated. Only a
    // refund of the whole transaction takes the licence back.
    if (type == "adjustment.created" || type == "adjustment.updated")
    {
        if (textAt (data, { "action" }) != "refund" || textAt (data, { "status" }) != "approved")
            return ignored ("not-refunded");

        if (textAt (data, { "type" }) != "full")
            return ignored ("partial-refund");

        event.kind = StoreEvent::Kind::refund;
        event.order = textAt (data, { "transaction_id" });
        return acted (event);
    }

    if (type == "subscription.canceled")
    {
        event.kind = StoreEvent::Kind::ended;
        event.subscription = textAt (data, { "id" });
        return acted (event);
    }

    // A cancellation is a change scheduled for the period's end; the subscription ends then.
    if (type == "subscription.updated")
    {
        if (textAt (data, { "scheduled_change", "action" }) != "cancel")
            return ignored ("event " + type);

        event.kind = StoreEvent::Kind::cancellation;
        event.subscription = textAt (data, { "id" });
        event.periodEnd = rfc3339Time (textAt (data, { "scheduled_change", "effective_at" }));
        return acted (event);
    }

    if (type == "subscription.past_due")
    {
        event.kind = StoreEvent::Kind::paymentFailed;
        event.subscription = textAt (data, { "id" });
        return acted (event);
    }

    if (type == "transaction.payment_failed" && ! event.subscription.empty())
    {
        event.kind = StoreEvent::Kind::paymentFailed;
        event.order = textAt (data, { "id" });
        return acted (event);
    }

    return ignored ("event " + type.substr (0, 64));
}

// A subscription in a FastSpring payload: its ID, or its object when the webhooks are expanded.
std::string fastSpringSubscription (const Json& at)
{
    return at.is_string() ? at.get<std::string>() : at.is_object() ? textAt (at, { "id" }) : std::string();
}

long long fastSpringPeriodEnd (const Json& subscription)
{
    return subscription.is_object() ? secondsAt (subscription, { "nextInSeconds" }) : 0;
}

// One of FastSpring's events: {"id", "live", "type", "data"}.
WebhookReading fastSpringEvent (const Json& json)
{
    StoreEvent event;
    event.store = "fastspring";
    event.id = textAt (json, { "id" });
    auto type = textAt (json, { "type" });
    const Json none = Json::object();
    auto& data = json.contains ("data") && json["data"].is_object() ? json["data"] : none;
    auto named = [&event] (WebhookReading reading)
    {
        reading.event.id = event.id;
        return reading;
    };

    // An event that does not say it is live is taken for one of the test mode.
    event.testMode = ! (json.contains ("live") && json["live"] == true);

    if (type == "order.completed")
    {
        if (! data.contains ("completed") || data["completed"] != true)
            return named (ignored ("unpaid"));

        event.order = textAt (data, { "order" });
        event.email = textAt (data, { "customer", "email" });
        event.user = textAt (data, { "customer", "first" });

        if (! textAt (data, { "customer", "last" }).empty())
            event.user += (event.user.empty() ? "" : " ") + textAt (data, { "customer", "last" });

        if (event.email.empty())
            event.email = textAt (data, { "account", "contact", "email" });

        if (data.contains ("items") && data["items"].is_array() && ! data["items"].empty() &&
            data["items"][0].is_object())
        {
            auto& item = data["items"][0];
            event.fastSpringProduct = textAt (item, { "product" });

            if (item.contains ("subscription"))
            {
                event.subscription = fastSpringSubscription (item["subscription"]);
                event.periodEnd = fastSpringPeriodEnd (item["subscription"]);
            }
        }

        if (event.fastSpringProduct.empty())
            return named (refused ("bad-payload"));

        return named (acted (event));
    }

    if (type == "return.created")
    {
        if (! data.contains ("completed") || data["completed"] != true)
            return named (ignored ("not-refunded"));

        event.kind = StoreEvent::Kind::refund;
        event.order = textAt (data, { "original", "order" });

        if (event.order.empty())
            event.order = textAt (data, { "original", "id" });

        return named (acted (event));
    }

    auto subscription =
        data.contains ("subscription") ? fastSpringSubscription (data["subscription"]) : textAt (data, { "id" });

    if (type == "subscription.charge.completed")
    {
        if (textAt (data, { "status" }) != "successful")
            return named (ignored ("unpaid"));

        event.kind = StoreEvent::Kind::renewal;
        event.subscription = subscription;
        event.order = textAt (data, { "order", "order" });

        if (event.order.empty())
            event.order = textAt (data, { "order", "id" });

        if (data.contains ("subscription"))
            event.periodEnd = fastSpringPeriodEnd (data["subscription"]);

        return named (acted (event));
    }

    // A subscription canceled runs to its next charge's date, then is deactivated.
    if (type == "subscription.canceled")
    {
        event.kind = StoreEvent::Kind::cancellation;
        event.subscription = textAt (data, { "id" });
        event.periodEnd = secondsAt (data, { "nextInSeconds" });
        return named (acted (event));
    }

    if (type == "subscription.deactivated")
    {
        event.kind = StoreEvent::Kind::ended;
        event.subscription = textAt (data, { "id" });
        return named (acted (event));
    }

    if (type == "subscription.charge.failed" || type == "subscription.payment.overdue")
    {
        event.kind = StoreEvent::Kind::paymentFailed;
        event.subscription = subscription;
        return named (acted (event));
    }

    return named (ignored ("event " + type.substr (0, 64)));
}

// FastSpring posts {"events": [...]}: each event is read, and acted on, alone.
WebhookReading fastSpringEvents (const Json& json)
{
    if (! json.contains ("events") || ! json["events"].is_array() || json["events"].empty())
        return refused ("bad-payload");

    WebhookReading reading;
    reading.verdict = WebhookReading::Verdict::act;

    for (auto& one : json["events"])
        reading.events.push_back (one.is_object() ? fastSpringEvent (one) : refused ("bad-payload"));

    return reading;
}

// WooCommerce posts the order itself, as its REST API shows it, at each change of it.
WebhookReading wooCommerceEvent (const Json& json)
{
    StoreEvent event;
    event.store = "woocommerce";
    event.order = textAt (json, { "id" });
    auto status = textAt (json, { "status" });
    // The order's own events have no id: each status is acted on once.
    event.id = "order:" + event.order + ":" + status;

    if (event.order.empty())
        return refused ("bad-payload");

    // Processing: paid, and waiting to be fulfilled; an order of downloads only is completed at once.
    if (status == "processing" || status == "completed")
    {
        event.email = textAt (json, { "billing", "email" });
        event.user = textAt (json, { "billing", "first_name" });

        if (! textAt (json, { "billing", "last_name" }).empty())
            event.user += (event.user.empty() ? "" : " ") + textAt (json, { "billing", "last_name" });

        if (json.contains ("line_items") && json["line_items"].is_array() && ! json["line_items"].empty())
            event.wooCommerceProduct = textAt (json["line_items"][0], { "product_id" });

        if (event.wooCommerceProduct.empty() || event.wooCommerceProduct == "0")
            return refused ("bad-payload");

        // Processing then completed is one order: the second grants nothing.
        event.id = "order:" + event.order + ":paid";
        return acted (event);
    }

    // An order is refunded, as a status, when all of it is; a part refunded leaves its status.
    if (status == "refunded")
    {
        event.kind = StoreEvent::Kind::refund;
        return acted (event);
    }

    return ignored ("status " + status.substr (0, 64));
}

Checked lemonSqueezySigned (const std::string& secret, const std::string& header, const std::string& body, long long)
{
    return sameText (header, hmacHex (secret, body)) ? Checked() : Checked::refused ("bad-signature");
}

Checked genericSigned (const std::string& secret, const std::string& header, const std::string& body, long long)
{
    return sameText (header, "sha256=" + hmacHex (secret, body)) ? Checked() : Checked::refused ("bad-signature");
}

std::string stripeSign (const std::string& secret, const std::string& body, long long now)
{
    auto time = std::to_string (now);
    return "t=" + time + ",v1=" + hmacHex (secret, time + "." + body);
}

std::string lemonSqueezySign (const std::string& secret, const std::string& body, long long)
{
    return hmacHex (secret, body);
}

std::string genericSign (const std::string& secret, const std::string& body, long long)
{
    return "sha256=" + hmacHex (secret, body);
}

Json orNullJson (const std::string& text)
{
    return text.empty() ? Json() : Json (text);
}

// A payment link's checkout, or a session made with the offer in its metadata.
std::string stripeTry (const TriedOrder& tried, std::string&)
{
    Json object;

    if (tried.refund)
        object = { { "id", "ch_" + tried.order },
                   { "object", "charge" },
                   { "payment_intent", tried.order },
                   { "refunded", true } };
    else
        object = { { "id", "cs_" + tried.order },
                   { "object", "checkout.session" },
                   { "mode", "payment" },
                   { "payment_status", "paid" },
                   { "payment_link", orNullJson (tried.offer.stripePaymentLink) },
                   { "payment_intent", tried.order },
                   { "metadata",
                     tried.offer.stripePaymentLink.empty() ? Json { { "offer", tried.offer.name } } : Json::object() },
                   { "customer_details", { { "email", tried.email }, { "name", nullptr } } } };

    return Json {
        { "id", tried.eventId },
        { "object", "event" },
        { "livemode", ! tried.testMode },
        { "type", tried.refund ? "charge.refunded" : "checkout.session.completed" },
        { "data", { { "object", object } } }
    }.dump();
}

std::string lemonSqueezyTry (const TriedOrder& tried, std::string& problem)
{
    auto& variant = tried.offer.lemonSqueezyVariant;

    if (variant.empty())
        return problem = "the offer has no --lemonsqueezy-variant", std::string();

    // Lemon Squeezy's ids are numbers.
    auto digits = variant.size() < 16 && variant.find_first_not_of ("0123456789") == std::string::npos;
    Json attributes = { { "status", tried.refund ? "refunded" : "paid" },
                        { "user_email", tried.email },
                        { "user_name", "" },
                        { "first_order_item",
                          { { "variant_id", digits ? Json (std::stoll (variant)) : Json (variant) } } } };
    return Json {
        { "meta",
          { { "event_name", tried.refund ? "order_refunded" : "order_created" }, { "test_mode", tried.testMode } } },
        { "data", { { "type", "orders" }, { "id", tried.order }, { "attributes", attributes } } }
    }.dump();
}

std::string genericTry (const TriedOrder& tried, std::string&)
{
    if (tried.refund)
        return Json { { "event", "refund" }, { "id", tried.eventId }, { "order", tried.order } }.dump();

    return Json {
        { "event", "purchase" },
        { "id", tried.eventId },
        { "offer", tried.offer.name },
        { "email", tried.email },
        { "order", tried.order }
    }.dump();
}

std::string paddleSign (const std::string& secret, const std::string& body, long long now)
{
    auto time = std::to_string (now);
    return "ts=" + time + ";h1=" + hmacHex (secret, time + ":" + body);
}

std::string base64Sign (const std::string& secret, const std::string& body, long long)
{
    return hmacBase64 (secret, body);
}

// A transaction completed, or its whole refund approved. Paddle's transactions name their buyer by a
// customer ID, whose address the server asks of Paddle's API: the tried one is made up from the order.
std::string paddleTry (const TriedOrder& tried, std::string& problem)
{
    if (tried.offer.paddlePrice.empty())
        return problem = "the offer has no --paddle-price", std::string();

    Json data;

    if (tried.refund)
        data = { { "id", "adj_" + tried.order },
                 { "action", "refund" },
                 { "type", "full" },
                 { "status", "approved" },
                 { "transaction_id", "txn_" + tried.order } };
    else
        data = { { "id", "txn_" + tried.order },
                 { "status", "completed" },
                 { "origin", "web" },
                 { "customer_id", "ctm_" + tried.order },
                 { "subscription_id", nullptr },
                 { "billing_period", nullptr },
                 { "items",
                   Json::array ({ { { "price", { { "id", tried.offer.paddlePrice } } }, { "quantity", 1 } } }) } };

    return Json {
        { "event_id", tried.eventId },
        { "event_type", tried.refund ? "adjustment.updated" : "transaction.completed" },
        { "notification_id", "ntf_" + tried.eventId },
        { "data", data }
    }.dump();
}

// One event in FastSpring's envelope: an order completed, or its return.
std::string fastSpringTry (const TriedOrder& tried, std::string& problem)
{
    if (tried.offer.fastSpringProduct.empty())
        return problem = "the offer has no --fastspring-product", std::string();

    Json data;

    if (tried.refund)
        data = { { "return", "ret_" + tried.order },
                 { "completed", true },
                 { "live", ! tried.testMode },
                 { "original", { { "id", tried.order }, { "order", tried.order } } } };
    else
        data = { { "order", tried.order },
                 { "id", tried.order },
                 { "completed", true },
                 { "live", ! tried.testMode },
                 { "customer", { { "email", tried.email } } },
                 { "items", Json::array ({ { { "product", tried.offer.fastSpringProduct }, { "quantity", 1 } } }) } };

    Json event { { "id", tried.eventId },
                 { "live", ! tried.testMode },
                 { "processed", false },
                 { "type", tried.refund ? "return.created" : "order.completed" },
                 { "data", data } };
    return Json { { "events", Json::array ({ event }) } }.dump();
}

// The order as WooCommerce posts it, processing or refunded. Its IDs are numbers: the tried one is
// the order's own hex digits read as one.
std::string wooCommerceTry (const TriedOrder& tried, std::string& problem)
{
    auto& product = tried.offer.wooCommerceProduct;

    if (product.empty() || product.size() > 15 || product.find_first_not_of ("0123456789") != std::string::npos)
        return problem = "the offer has no --woocommerce-product of digits", std::string();

    auto digits = tried.order.substr (tried.order.size() - std::min<size_t> (tried.order.size(), 12));
    auto id = digits.find_first_not_of ("0123456789abcdef") == std::string::npos && ! digits.empty()
                  ? std::stoll (digits, nullptr, 16)
                  : 1LL;
    return Json {
        { "id", id },
        { "status", tried.refund ? "refunded" : "processing" },
        { "billing", { { "email", tried.email } } },
        { "line_items", Json::array ({ { { "product_id", std::stoll (product) }, { "quantity", 1 } } }) }
    }.dump();
}

// A shop's reader of the body's JSON object.
template <WebhookReading (*readObject) (const Json&)>
WebhookReading fromBody (const std::string& body)
{
    auto json = Json::parse (body, nullptr, false);
    return json.is_object() ? readObject (json) : refused ("bad-payload");
}
} // namespace

const std::vector<Shop>& shops()
{
    static const std::vector<Shop> table {
        { "stripe", "stripe-signature", stripeSigned, fromBody<stripeEvent>, stripeSign, stripeTry },
        { "lemonsqueezy", "x-signature", lemonSqueezySigned, fromBody<lemonSqueezyEvent>, lemonSqueezySign,
          lemonSqueezyTry },
        { "generic", "x-signature", genericSigned, fromBody<genericEvent>, genericSign, genericTry },
        { "paddle", "paddle-signature", paddleSigned, fromBody<paddleEvent>, paddleSign, paddleTry },
        { "fastspring", "x-fs-signature", base64Signed, fromBody<fastSpringEvents>, base64Sign, fastSpringTry },
        { "woocommerce", "x-wc-webhook-signature", base64Signed, fromBody<wooCommerceEvent>, base64Sign,
          wooCommerceTry },
    };
    return table;
}

const Shop* findShop (const std::string& name)
{
    for (auto& shop : shops())
        if (name == shop.name)
            return &shop;

    return nullptr;
}

std::string shopNames()
{
    std::string names;

    for (size_t i = 0; i < shops().size(); ++i)
        names += (i == 0 ? "" : i + 1 == shops().size() ? " or " : ", ") + std::string (shops()[i].name);

    return names;
}

bool isWebhookPing (const Shop& shop, const std::string& body)
{
    static const std::regex ping ("webhook_id=[0-9]{1,20}");
    return std::string (shop.name) == "woocommerce" && body.size() < 64 && std::regex_match (body, ping);
}

bool saysNothingOfTestMode (const std::string& shop)
{
    return shop == "generic" || shop == "woocommerce";
}

bool testModeBySecret (const std::string& shop)
{
    return shop == "paddle";
}

WebhookReading readWebhook (const Shop& shop, const std::string& secret, const std::string& signature,
                            const std::string& body, long long now)
{
    if (auto signedBy = shop.isSigned (secret, signature, body, now); ! signedBy)
        return refused (signedBy.reason());

    return shop.readEvent (body);
}
} // namespace rsahex
