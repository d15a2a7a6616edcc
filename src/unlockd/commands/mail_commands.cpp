// mail list, resend and cancel: the mail owed to customers, as the vendor sees and mends it.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "commands.h"

#include "command_failure.h"
#include "command_output.h"
#include "option_checks.h"

#include "key_loading.h"

namespace rsahex
{
namespace commands
{
void listMail (LicenceStore& store, const Options& options, long long)
{
    auto state = mailState (options);
    auto mail = store.mail.mailList (options.count ("email") ? options.at ("email") : std::string(), state);
    auto list = listOf (options, { { "id", ListColumn::Type::number },
                                   { "made" },
                                   { "kind" },
                                   { "to" },
                                   { "licence", ListColumn::Type::number },
                                   { "state" },
                                   { "tries", ListColumn::Type::number },
                                   { "problem" } });

    // A relay's answer may hold anything; the list keeps it one field on one line.
    for (auto& row : mail)
        list.row ({ std::to_string (row.id), utcText (row.made, isoTime), row.kind, row.to,
                    std::to_string (row.licence), row.state, std::to_string (row.tries),
                    row.problem.empty() ? ListCell() : ListCell (row.problem) });

    list.finish();
}

void resendMail (LicenceStore& store, const Options& options, long long now)
{
    auto id = wholeNumber (options, wholeNumbers::mailId);
    long long resent = 0;
    auto outcome = store.mail.resend (id, now, resent);

    if (outcome == MailResent::noMail)
        fail ("there is no mail " + std::to_string (id));

    if (outcome == MailResent::hasPassword)
        fail ("mail " + std::to_string (id) +
              " asks the customer to set a password, and the licence has one now:"
              " not sent again");

    print ("queued mail " + std::to_string (resent) + "\n");
}

void cancelMail (LicenceStore& store, const Options& options, long long now)
{
    auto id = wholeNumber (options, wholeNumbers::mailId);
    auto outcome = store.mail.cancel (id, now);

    if (outcome == MailCancelled::noMail)
        fail ("there is no mail " + std::to_string (id));

    if (outcome == MailCancelled::notQueued)
        fail ("mail " + std::to_string (id) + " is " + store.mail.mailById (id)->state +
              ", not queued: only a queued"
              " mail can be cancelled");
}
} // namespace commands
} // namespace rsahex
