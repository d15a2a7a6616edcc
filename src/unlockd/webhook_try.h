// webhook try: an order made up, signed as its shop signs it and posted to a server's webhook.
// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include "webhook_events.h"

#include <string>

namespace rsahex
{
struct TryAnswer
{
    long status = 0;     // the server's HTTP status; 0 when none came
    std::string body;    // its answer
    std::string problem; // why nothing was sent or nothing came back
};

// The order's ID is the offer's and the address's own, so that --refund takes back the purchase tried
// before, and a purchase tried again shows that an order is acted on once.
TriedOrder triedOrder (const Offer& offer, const std::string& email, bool refund, bool testMode);

// The tried order's event, signed with the secret and posted to the URL.
TryAnswer tryWebhook (const Shop& shop, const TriedOrder& tried, const std::string& secret, const std::string& url,
                      long long now);
} // namespace rsahex
