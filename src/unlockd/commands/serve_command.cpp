// serve: the settings as the command line gives them, each checked, then the server.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "commands.h"

#include "command_failure.h"
#include "in_store.h"
#include "option_checks.h"

#include "server.h"
#include "shop_api.h"

namespace rsahex
{
namespace commands
{
int serveUnlocks (Options& options)
{
    requireDatabase (options.at ("db"));
    ServeSettings settings;
    settings.proxies = proxies (options);
    settings.database = options.at ("db");
    settings.listen = options.at ("listen");
    settings.tlsCert = options["tls-cert"];
    settings.tlsKey = options["tls-key"];

    // Numbers are read only when given; otherwise the field keeps the default that ServeSettings
    // gives it.
    if (options.count ("self-service-frees"))
        settings.selfServiceFrees = wholeNumber (options, wholeNumbers::selfServiceFrees);

    if (options.count ("deactivations"))
        settings.deactivations = wholeNumber (options, wholeNumbers::deactivations);

    if (options.count ("keep-days"))
        settings.keepDays = wholeNumber (options, wholeNumbers::keepDays);

    if (options.count ("keep-audit-days"))
        settings.keepAuditDays = wholeNumber (options, wholeNumbers::keepAuditDays);

    settings.log = options["log"];
    settings.networkUser = options["network-user"];
    settings.keys = options["keys"];
    settings.metricsListen = options["metrics-listen"];
    // A bare flag: its presence counts, not a value.
    settings.metricsPublic = options.count ("metrics-public") > 0;
    settings.paddleApi = options["paddle-api"];

    // checkShopApi answers with what is wrong, or with empty text when the address will do, and
    // its answer becomes the middle of the message. An address not given is not checked, so the
    // option can be left out.
    if (! settings.paddleApi.empty() && ! checkShopApi (settings.paddleApi).empty())
        fail ("--paddle-api " + checkShopApi (settings.paddleApi) + ", not '" + settings.paddleApi + "'");

    // Checked once both options are read, so their order on the command line does not matter. The
    // flag alone is refused, since there would be no metrics address for it to apply to.
    if (settings.metricsPublic && settings.metricsListen.empty())
        fail ("--metrics-public goes with --metrics-listen HOST:PORT");

    // Filled by position: these must stay in the order in which the mail settings declare their
    // members, or one option's text lands in another's field. The last three start out empty.
    settings.mail = { options["smtp"],
                      options["mail-from"],
                      options["public-url"],
                      options["smtp-credentials"],
                      options["smtp-ca"],
                      options["templates"],
                      {},
                      {},
                      {} };
    // What serve returns is this command's own result.
    return serve (settings);
}
} // namespace commands
} // namespace rsahex
