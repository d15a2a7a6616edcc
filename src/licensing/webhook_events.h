// The shops' webhooks: each signature checked exactly as its shop signs it, and the purchases and
// refunds read from its payload.
#pragma once

#include "licence_store.h"

#include <string>

namespace rsahex
{
struct WebhookReading
{
    enum class Verdict
    {
        act,    // event holds a purchase or a refund
        ignore, // signed, but nothing to do: another type of event, an unpaid order, a partial refund
        refuse  // status and problem say why; nothing changes
    };

    Verdict verdict = Verdict::refuse;
    int status = 400;
    std::string problem; // for the log: a word, never a secret
    StoreEvent event;
};

// The seconds a Stripe signature's time may be from now, as Stripe's own libraries allow.
constexpr long long stripeTolerance = 300;

// store is "stripe", "lemonsqueezy" or "generic"; signature is the value of its signature header
// (Stripe-Signature or X-Signature).
WebhookReading readWebhook (const std::string& store, const std::string& secret, const std::string& signature,
                            const std::string& body, long long now);
} // namespace rsahex
