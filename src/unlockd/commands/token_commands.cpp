// token add, list and revoke: the vendor's API tokens, each printed once and kept as its hash.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "commands.h"

#include "command_failure.h"
#include "command_output.h"
#include "option_checks.h"

#include "api_tokens.h"
#include "field_bounds.h"
#include "key_loading.h"
#include "key_text.h"

namespace rsahex
{
namespace commands
{
void addToken (LicenceStore& store, const Options& options, long long now)
{
    auto name = field (options, "name", longest::tokenName);
    auto token = makeToken();

    // The store is given the hash, never the token itself, so the print below is the one chance to
    // note it. Printing waits until the store has accepted the name: a name already taken ends the
    // command with no token shown.
    if (! store.tokens.addToken (name, tokenHash (token), options.count ("read-only") != 0, now))
        fail ("there is already a token " + name);

    print (token + "\n");
    clearText (token);
}

void listTokens (LicenceStore& store, const Options& options, long long)
{
    // Each row below must give its cells in the order of these headings.
    auto list = listOf (options, { { "name" }, { "access" }, { "made" }, { "state" } });

    // Revoked tokens are listed too, told apart by their state.
    for (auto& token : store.tokens.tokens())
        list.row ({ token.name, token.readOnly ? "read-only" : "read-write", utcText (token.created, isoTime),
                    token.revoked ? "revoked" : "active" });

    list.finish();
}

void revokeToken (LicenceStore& store, const Options& options, long long now)
{
    // False from the store becomes an error, so a mistyped name does not pass for a revocation.
    if (! store.tokens.revokeToken (options.at ("name"), now))
        fail ("there is no active token " + options.at ("name"));
}
} // namespace commands
} // namespace rsahex
