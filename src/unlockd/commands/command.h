// A command of rsahex-unlockd as its table names it: its words, its options, its usage and its handler.
// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include <map>
#include <set>
#include <string>

namespace rsahex
{
namespace commands
{
// The options given, by name without the "--"; a flag's value is "yes", and the operand is "file".
using Options = std::map<std::string, std::string>;

struct Command
{
    std::string name;
    std::set<std::string> required, optional;
    const char* synopsis;
    int (*run) (Options& options);
    bool takesFile = false; // one operand among the options
};
} // namespace commands
} // namespace rsahex
