// store secret, store api-key and store list: the shops' webhook secrets and API keys, set from standard input and
// never shown.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "commands.h"

#include "command_failure.h"
#include "command_output.h"
#include "option_checks.h"
#include "secret_input.h"

#include "field_bounds.h"
#include "key_loading.h"
#include "key_text.h"
#include "settings_actions.h"
#include "webhook_events.h"

#include <cstdio>

namespace rsahex
{
namespace commands
{
// Each shop: when its secret was set and the last of its events kept, or "-"; never the secret.
void listShops (LicenceStore& store, const Options& options, long long)
{
    auto timeOrNone = [] (std::optional<long long> at) { return at ? utcText (*at, isoTime) : ListCell(); };
    auto list = listOf (options, { { "store" }, { "secret-set" }, { "last-event" }, { "mode" } });

    for (auto& shop : shops())
    {
        auto set = store.orders.storeSecretSet (shop.name);
        list.row ({ shop.name, timeOrNone (set), timeOrNone (store.orders.lastStoreEvent (shop.name)),
                    ! set                                   ? ListCell()
                    : store.orders.storeTesting (shop.name) ? ListCell ("test")
                                                            : ListCell ("live") });
    }

    list.finish();
}

void setStoreSecret (LicenceStore& store, const Options& options, long long now)
{
    auto shop = shopName (options);

    // The generic webhook's events, and WooCommerce's, say nothing of a test mode; a Paddle secret set
    // with --test is its sandbox's.
    auto testing = options.count ("test") != 0;

    if (testing && saysNothingOfTestMode (shop))
        fail ("--test is for stripe, lemonsqueezy, paddle and fastspring, which have a test mode");

    auto secret = readSecretLine ("secret", longest::storeSecret);

    if (! isStoreSecret (secret))
    {
        clearText (secret);
        fail ("the secret is not UTF-8 text without control characters");
    }

    auto replaced = store.orders.setStoreSecret (shop, secret, now, testing);
    clearText (secret);

    // Vendors rotate their secrets, so a second one replaces the first, as it always has; but not
    // unseen.
    if (replaced)
        std::fprintf (stderr, "rsahex-unlockd: replaced the secret of %s, set %s\n", shop.c_str(),
                      utcText (*replaced, isoTime).c_str());
}

// The key of a shop's API, read as a secret is; Paddle's tells the buyer's address of a transaction.
void setStoreApiKey (LicenceStore& store, const Options& options, long long now)
{
    auto& shop = options.at ("store");

    if (shop != "paddle")
        fail ("--store takes paddle, the shop whose API the server asks, not '" + shop + "'");

    auto key = readSecretLine ("API key", longest::storeSecret);

    if (! isStoreSecret (key))
    {
        clearText (key);
        fail ("the key is not UTF-8 text without control characters");
    }

    auto replaced = store.orders.setStoreApiKey (shop, key, now);
    clearText (key);

    if (replaced)
        std::fprintf (stderr, "rsahex-unlockd: replaced the API key of %s, set %s\n", shop.c_str(),
                      utcText (*replaced, isoTime).c_str());
}
} // namespace commands
} // namespace rsahex
