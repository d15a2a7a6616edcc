// webhook try: a purchase of an offer, or its refund, made up, signed and posted as its shop would.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "commands.h"

#include "command_failure.h"
#include "option_checks.h"
#include "secret_input.h"

#include "field_bounds.h"
#include "key_text.h"
#include "webhook_try.h"

#include <algorithm>
#include <cstdio>

namespace rsahex
{
namespace commands
{
// Signed with the secret given as store secret takes it; the server's status and answer printed.
void tryShop (LicenceStore& store, const Options& options, long long now)
{
    auto shop = findShop (shopName (options));
    auto offers = store.orders.offers();
    auto offer = std::find_if (offers.begin(), offers.end(), [&] (auto& o) { return o.name == options.at ("offer"); });

    if (offer == offers.end())
        fail ("there is no offer " + options.at ("offer"));

    if (options.count ("test") && saysNothingOfTestMode (shop->name))
        fail ("--test is for stripe, lemonsqueezy, paddle and fastspring, which have a test mode");

    auto tried = triedOrder (*offer, field (options, "email", longest::email), options.count ("refund") != 0,
                             options.count ("test") != 0);
    auto secret = readSecretLine ("secret", longest::storeSecret);
    auto answer = tryWebhook (*shop, tried, secret, options.at ("file"), now);
    clearText (secret);

    if (! answer.problem.empty())
        fail (answer.problem);

    std::printf ("%s %s: %ld\n%s\n", tried.refund ? "refund of" : "purchase", tried.order.c_str(), answer.status,
                 answer.body.c_str());

    if (answer.status < 200 || answer.status > 299)
        fail ("the server refused the event");
}
} // namespace commands
} // namespace rsahex
