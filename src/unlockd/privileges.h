// The network side's own user: started by root, the process that faces the network gives up root, its
// groups and every capability for good, so that it cannot open the key files the signer reads.
// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include <string>
#include <sys/types.h>

namespace rsahex
{
// The user that the network side runs as when the server starts as root, unless --network-user
// names another: the Debian package makes it.
constexpr const char* defaultNetworkUser = "rsahex-unlockd";

struct NetworkUser
{
    std::string name, home;
    uid_t uid = 0;
    gid_t gid = 0;
};

// The user named, refused when there is none, or when it is root or of root's group; the problem,
// or empty.
std::string findNetworkUser (const std::string& name, NetworkUser& user);

// This process as the user alone, for good: its bounding set of capabilities emptied, its groups
// the user's own group alone, then its group and its user, no new privileges by running a program,
// and root checked to be out of reach. The problem, or empty; a process that could not give it all
// up must stop.
std::string becomeNetworkUser (const NetworkUser& user);

// The signer, as root, with only the capabilities that reading the keys and the network side's
// database needs (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, and CAP_CHOWN for SQLite to give that user
// the files it makes), and CAP_KILL to pass its SIGHUP on to the network side, in every set and in
// the bounding set. The problem, or empty.
std::string keepOnlyFileCapabilities();

// What a start by a user other than root cannot separate, said once in the log.
std::string unseparatedWarning();
} // namespace rsahex
