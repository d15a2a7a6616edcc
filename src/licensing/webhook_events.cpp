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

    if (! fits (event.payment, longest::storeId))
        return refused ("bad-payload");

    WebhookReading reading;
    reading.verdict = WebhookReading::Verdict::act;
    reading.event = std::move (event);
    return reading;
}

Checked stripeSigned (const std::string& secret, const std::string& header, const std::string& body, long long now)
{
    std::string time;
    std::vector<std::string> signatures;
    size_t start = 0;

    while (start <= header.size())
    {
        auto end = std::min (header.find (',', start), header.size());
        auto item = header.substr (start, end - start);
        start = end + 1;

        if (item.rfind ("t=", 0) == 0)
            time = item.substr (2);
        else if (item.rfind ("v1=", 0) == 0)
            signatures.push_back (item.substr (3));
    }

    if (time.empty() || time.size() > 12 || time.find_first_not_of ("0123456789") != std::string::npos ||
        signatures.empty())
        return Checked::refused ("bad-signature");

    auto expected = hmacHex (secret, time + "." + body);
    auto matches = false;

    for (auto& signature : signatures)
        matches = sameText (signature, expected) || matches;

    if (! matches)
        return Checked::refused ("bad-signature");

    if (std::llabs (now - std::stoll (time)) > stripeTolerance)
        return Checked::refused ("stale-signature");

    return {};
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

    return ignored ("event " + type.substr (0, 64));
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
    static const std::regex form (R"(^(\d{4})-(\d{2})-(\d{2})[Tt ](\d{2}):(\d{2}):(\d{2})(\.\d{1,9})?([Zz]|([+-])(\d{2}):(\d{2}))$)");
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

// A whole number of seconds at the path, or 0.
long long secondsAt (const Json& json, std::initializer_list<const char*> path)
{
    auto text = textAt (json, path);
    return ! text.empty() && text.size() < 16 && text.find_first_not_of ("-0123456789") == std::string::npos
               ? std::stoll (text)
               : 0;
}

Checked paddleSigned (const std::string& secret, const std::string& header, const std::string& body, long long now)
{
    std::string time;
    std::vector<std::string> signatures;
    size_t start = 0;

    // Paddle sends an h1 for each secret of a destination while a secret is being rotated.
    while (start <= header.size())
    {
        auto end = std::min (header.find (';', start), header.size());
        auto item = header.substr (start, end - start);
        start = end + 1;

        if (item.rfind ("ts=", 0) == 0)
            time = item.substr (3);
        else if (item.rfind ("h1=", 0) == 0)
            signatures.push_back (item.substr (3));
    }

    if (time.empty() || time.size() > 12 || time.find_first_not_of ("0123456789") != std::string::npos ||
        signatures.empty())
        return Checked::refused ("bad-signature");

    auto expected = hmacHex (secret, time + ":" + body);
    auto matches = false;

    for (auto& signature : signatures)
        matches = sameText (signature, expected) || matches;

    if (! matches)
        return Checked::refused ("bad-signature");

    if (std::llabs (now - std::stoll (time)) > stripeTolerance)
        return Checked::refused ("stale-signature");

    return {};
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

        // A subscription's later payments are its renewals; its first, and a one-off, a purchase.
        event.kind = textAt (data, { "origin" }) == "subscription_recurring" ? StoreEvent::Kind::renewal
                                                                             : StoreEvent::Kind::purchase;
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

    auto subscription = data.contains ("subscription") ? fastSpringSubscription (data["subscription"])
                                                        : textAt (data, { "id" });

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
        { "stripe", "stripe-signature", stripeSigned, fromBody<stripeEvent> },
        { "lemonsqueezy", "x-signature", lemonSqueezySigned, fromBody<lemonSqueezyEvent> },
        { "generic", "x-signature", genericSigned, fromBody<genericEvent> },
        { "paddle", "paddle-signature", paddleSigned, fromBody<paddleEvent> },
        { "fastspring", "x-fs-signature", base64Signed, fromBody<fastSpringEvents> },
        { "woocommerce", "x-wc-webhook-signature", base64Signed, fromBody<wooCommerceEvent> },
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
