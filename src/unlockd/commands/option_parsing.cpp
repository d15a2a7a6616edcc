// The options and the operand in any order, as most tools take them.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "option_parsing.h"

#include "command_failure.h"

namespace rsahex
{
namespace commands
{
namespace
{
// The options that are flags, without a value.
const std::set<std::string> flags = { "no-password", "read-only", "metrics-public", "notify", "json",
                                      "mail",        "test",      "subscription",   "refund" };
} // namespace

// After "--", every word is an operand, so that a FILE may begin with "--".
Options readOptions (const Command& takes, int first, int argc, char* argv[])
{
    auto& command = takes.name;
    Options options;
    auto operandsOnly = false;

    for (auto i = first; i < argc; ++i)
    {
        std::string name = argv[i];

        if (name == "--" && ! operandsOnly)
        {
            operandsOnly = true;
            continue;
        }

        auto bare = ! operandsOnly && name.rfind ("--", 0) == 0 ? name.substr (2) : std::string();

        if (takes.takesFile && bare.empty() && ! options.count ("file"))
        {
            options["file"] = name;
            continue;
        }

        if (! takes.required.count (bare) && ! takes.optional.count (bare))
            fail ("rsahex-unlockd " + command + " takes no option " + name + "; see rsahex-unlockd --help");

        auto value = std::string ("yes");

        if (! flags.count (bare))
        {
            if (++i >= argc)
                fail (name + " needs a value");

            value = argv[i];
        }

        if (! options.emplace (bare, value).second)
            fail (name + " is given twice");
    }

    for (auto& option : takes.required)
        if (options[option].empty())
            fail ("rsahex-unlockd " + command + " needs --" + option + "; see rsahex-unlockd --help");

    if (takes.takesFile && options["file"].empty())
        fail ("rsahex-unlockd " + command + " needs a FILE; see rsahex-unlockd --help");

    return options;
}
} // namespace commands
} // namespace rsahex
