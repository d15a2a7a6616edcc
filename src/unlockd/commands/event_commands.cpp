// event list: the audit trail, a page at a time.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "commands.h"

#include "command_output.h"
#include "option_checks.h"

#include "key_loading.h"
#include "progress.h"

#include <unistd.h>

namespace rsahex
{
namespace commands
{
void listEvents (LicenceStore& store, const Options& options, long long)
{
    auto since = sinceOption (options);

    auto email = options.count ("email") ? options.at ("email") : std::string();
    auto orNone = [] (const std::string& text) { return text.empty() ? ListCell() : text; };
    auto json = ListColumn::Type::json;
    auto list = listOf (
        options,
        { { "time" }, { "actor" }, { "action" }, { "product" }, { "email" }, { "before", json }, { "after", json } });

    // Shown only when the list goes elsewhere than the terminal, which the line would mix into.
    Progress progress ("events listed", 0, isatty (STDOUT_FILENO) != 1);

    if (progress.shown() && email.empty() && since == 0)
        progress.setTotal (store.auditTrail.eventsAbout());
    long long listed = 0;

    for (long long after = 0;;)
    {
        auto events = store.auditTrail.events (email, since, after, 1000);

        for (auto& event : events)
            list.row ({ utcText (event.at, isoTime), event.actor, event.action, event.product, event.email,
                        orNone (event.before), orNone (event.after) });

        listed += (long long) events.size();
        progress.update (listed);

        if (events.size() < 1000)
            break;

        after = events.back().id;
    }

    list.finish();
    progress.finish();
}
} // namespace commands
} // namespace rsahex
