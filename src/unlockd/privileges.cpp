// Giving up root in the network side: setgroups, setgid and setuid in that order, the capabilities
// gone from every set, and a check that none of it can be taken back; and the few capabilities that
// the signer keeps.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "privileges.h"

#include <cerrno>
#include <cstring>
#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace rsahex
{
namespace
{
std::string failed (const std::string& what)
{
    return "cannot give up privileges: " + what + ": " + std::strerror (errno);
}

// Every capability this kernel knows but those kept, out of the bounding set, so that no program run
// later could bring one back even without PR_SET_NO_NEW_PRIVS. Needs CAP_SETPCAP, so it comes before
// setuid or capset.
std::string emptyBoundingSet (unsigned long long kept = 0)
{
    for (int capability = 0;; ++capability)
    {
        auto held = prctl (PR_CAPBSET_READ, capability, 0, 0, 0);

        if (held < 0)
            return errno == EINVAL ? std::string() : failed ("PR_CAPBSET_READ");

        if (held == 1 && (kept & (1ull << capability)) == 0 && prctl (PR_CAPBSET_DROP, capability, 0, 0, 0) != 0)
            return failed ("PR_CAPBSET_DROP of capability " + std::to_string (capability));
    }
}

// The capabilities left in the permitted, effective and inheritable sets: none after setuid from
// root, unless something kept them.
bool holdsCapabilities()
{
    __user_cap_header_struct header { _LINUX_CAPABILITY_VERSION_3, 0 };
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] {};

    if (syscall (SYS_capget, &header, data) != 0)
        return true;

    for (auto& word : data)
        if (word.effective != 0 || word.permitted != 0 || word.inheritable != 0)
            return true;

    return false;
}
} // namespace

std::string findNetworkUser (const std::string& name, NetworkUser& user)
{
    errno = 0;
    auto entry = getpwnam (name.c_str());

    if (entry == nullptr)
        return "there is no user " + name +
               " to run the network side as: make it (the Debian package makes rsahex-unlockd), or name another"
               " with --network-user USER";

    if (entry->pw_uid == 0 || entry->pw_gid == 0)
        return "--network-user " + name + " is root, or of root's group: name a user of its own";

    user.name = entry->pw_name;
    user.home = entry->pw_dir != nullptr ? entry->pw_dir : "/";
    user.uid = entry->pw_uid;
    user.gid = entry->pw_gid;
    return {};
}

std::string becomeNetworkUser (const NetworkUser& user)
{
    auto problem = emptyBoundingSet();

    if (! problem.empty())
        return problem;

    if (setgroups (1, &user.gid) != 0)
        return failed ("setgroups");

    if (setresgid (user.gid, user.gid, user.gid) != 0)
        return failed ("setgid");

    if (setresuid (user.uid, user.uid, user.uid) != 0)
        return failed ("setuid");

    if (prctl (PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL)
        return failed ("PR_CAP_AMBIENT_CLEAR_ALL");

    if (prctl (PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return failed ("PR_SET_NO_NEW_PRIVS");

    // A change of user makes the process dumpable again where the system allows it.
    prctl (PR_SET_DUMPABLE, 0);

    // None of it can be undone: a process that could become root again has not given it up.
    if (setuid (0) == 0 || setgid (0) == 0 || geteuid() != user.uid || getegid() != user.gid || holdsCapabilities())
    {
        errno = EPERM;
        return failed ("root can still be had back");
    }

    return {};
}

std::string keepOnlyFileCapabilities()
{
    // CAP_KILL: the signer's SIGHUP, once the keys are loaded, goes on to the network side, another
    // user's process, which opens its log again and logs what the load came to.
    constexpr auto kept =
        (1ull << CAP_CHOWN) | (1ull << CAP_DAC_OVERRIDE) | (1ull << CAP_DAC_READ_SEARCH) | (1ull << CAP_KILL);
    auto problem = emptyBoundingSet (kept);

    if (! problem.empty())
        return problem;

    __user_cap_header_struct header { _LINUX_CAPABILITY_VERSION_3, 0 };
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] {};

    if (syscall (SYS_capget, &header, data) != 0)
        return failed ("capget");

    // Those kept that the process has: a service manager may have given it fewer.
    data[0].permitted &= (__u32) kept;
    data[0].effective = data[0].permitted;
    data[0].inheritable = 0;
    data[1] = {};

    if (syscall (SYS_capset, &header, data) != 0)
        return failed ("capset");

    if (prctl (PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL)
        return failed ("PR_CAP_AMBIENT_CLEAR_ALL");

    return {};
}

std::string unseparatedWarning()
{
    auto entry = getpwuid (geteuid());
    auto name = entry != nullptr ? std::string (entry->pw_name) : std::to_string (geteuid());
    return "rsahex-unlockd: started by " + name + ", not root: the network side and the signer both run as " + name +
           ", so the network side could open every key file " + name +
           " can read; start it as root to run the network side as a user of its own";
}
} // namespace rsahex
