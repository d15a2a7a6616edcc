// The shops' webhooks: each signature checked exactly as its shop signs it, and the purchases and
// refunds read from its payload.
// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include "checked.h"
#include "licence_store.h"

#include <string>
#include <vector>

namespace rsahex
{
struct WebhookReading
{
    enum class Verdict
    {
        act,       // event holds a purchase or a refund
        ignore,    // signed, but nothing to do: another type of event, an unpaid order, a partial refund
        refuse,    // not signed with the secret, stale, or not of the shop's form; nothing changes
        incomplete // signed and read, but without what the change needs (an address, an order); nothing changes
    };

    Verdict verdict = Verdict::refuse;
    std::string problem; // for the log: a word, never a secret
    StoreEvent event;
    std::string customer; // the shop's buyer, whose address its API tells (Paddle's); event.email is empty

    // A body of several events (FastSpring's), each read alone, its id in event.id whatever its verdict.
    std::vector<WebhookReading> events;
};

// An order that webhook try makes up, to be sent as its shop would send it.
struct TriedOrder
{
    std::string eventId, order, email;
    Offer offer;
    bool refund = false, testMode = false;
};

// A shop that sends its purchases and refunds as webhooks, to /webhooks/NAME: one row of shops()
// each, so that a new shop is a row.
struct Shop
{
    const char* name;            // as /webhooks/NAME and store secret --store NAME write it
    const char* signatureHeader; // in lower case, as a request's header lines are kept

    // Whether the body is signed with the secret as the header's value says; else refused with why.
    Checked (*isSigned) (const std::string& secret, const std::string& signature, const std::string& body,
                         long long now);

    // The purchase or the refund in a signed body, or why there is none.
    WebhookReading (*readEvent) (const std::string& body);

    // The signature header's value for the body, as the shop signs it at that time.
    std::string (*sign) (const std::string& secret, const std::string& body, long long now);

    // The tried order's purchase or refund as the shop's webhook carries it, or empty with why not.
    std::string (*tryEvent) (const TriedOrder& tried, std::string& problem);
};

const std::vector<Shop>& shops();

// The shop of that name, or nullptr.
const Shop* findShop (const std::string& name);

// The shops' names for a person: "a, b or c".
std::string shopNames();

// The seconds a Stripe signature's time may be from now, as Stripe's own libraries allow.
constexpr long long stripeTolerance = 300;

// Whether the body is the request a shop sends when its webhook is made (WooCommerce's "webhook_id=N"),
// unsigned, to be answered 200 with nothing done.
bool isWebhookPing (const Shop& shop, const std::string& body);

// Whether the shop's events say nothing of a test mode (generic, WooCommerce): --test is not for them.
bool saysNothingOfTestMode (const std::string& shop);

// Whether a shop's events are all of the test mode its secret is set for (Paddle's sandbox, whose
// events do not say so, has secrets of its own).
bool testModeBySecret (const std::string& shop);

// signature is the value of the shop's signature header.
WebhookReading readWebhook (const Shop& shop, const std::string& secret, const std::string& signature,
                            const std::string& body, long long now);
} // namespace rsahex
