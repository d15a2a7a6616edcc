// product add, update, list and delete, and trial list: the products and the trials of them.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "commands.h"

#include "command_failure.h"
#include "command_output.h"
#include "option_checks.h"

#include "field_bounds.h"
#include "key_loading.h"

#include <ctime>

namespace rsahex
{
namespace commands
{
void addProduct (LicenceStore& store, const Options& options, long long)
{
    auto id = field (options, "product", longest::product);
    Product product { id, keyFilePath (options), options.count ("name") ? displayName (options) : std::string() };

    if (! store.licences.addProduct (product, (long long) std::time (nullptr)))
        fail ("there is already a product " + id);
}

void updateProduct (LicenceStore& store, const Options& options, long long now)
{
    auto keyFileDays = daysOption (options, "key-file-days");
    auto trialDays = daysOption (options, "trial-days");

    if (! options.count ("private-key") && ! options.count ("name") && ! keyFileDays && ! trialDays)
        fail ("product update changes --private-key, --name, --key-file-days or --trial-days: give one");

    auto& id = options.at ("product");
    auto name = options.count ("name") ? displayName (options) : std::string();
    auto path = options.count ("private-key") ? keyFilePath (options) : std::string();

    if ((! path.empty() || ! name.empty()) && ! store.licences.updateProduct ({ id, path, name }, now))
        fail ("there is no product " + id);

    if ((keyFileDays || trialDays) && ! store.licences.updateProductDays (id, keyFileDays, trialDays, now))
        fail ("there is no product " + id);
}

void listProducts (LicenceStore& store, const Options& options, long long)
{
    auto list = listOf (options, { { "product" },
                                   { "private-key" },
                                   { "name" },
                                   { "key-file-days", ListColumn::Type::number },
                                   { "trial-days", ListColumn::Type::number } });

    for (auto& product : store.licences.products())
        list.row ({ product.id, product.keyPath, product.name.empty() ? ListCell() : ListCell (product.name),
                    std::to_string (product.keyFileDays), std::to_string (product.trialDays) });

    list.finish();
}

void deleteProduct (LicenceStore& store, const Options& options, long long now)
{
    auto& id = options.at ("product");
    auto licences = store.licences.deleteProduct (id, now);

    if (licences < 0)
        fail ("there is no product " + id);

    if (licences > 0)
        fail ("the product " + id + " has " + std::to_string (licences) + (licences == 1 ? " licence" : " licences") +
              ": delete them first");
}

void listTrials (LicenceStore& store, const Options& options, long long)
{
    auto list = listOf (options, { { "time" }, { "product" }, { "machines" }, { "client" }, { "expires" } });

    for (auto& trial : store.trials.trials (options.count ("product") ? options.at ("product") : std::string()))
        list.row ({ utcText (trial.at, isoTime), trial.product, trial.machines, trial.client,
                    utcText (trial.expires, isoTime) });

    list.finish();
}
} // namespace commands
} // namespace rsahex
