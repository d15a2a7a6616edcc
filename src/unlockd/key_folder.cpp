// Opening the key folder at the start and reading the products' keys within it.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "key_folder.h"

#include "key_loading.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace rsahex
{
namespace
{
// Whether root alone may change what the folder holds.
std::string notRootsAlone (int fd, const std::string& named)
{
    // The checks read the open descriptor, not the path, so the folder judged is the very one the
    // caller goes on to use, even if another is renamed into its place meanwhile.
    struct stat info;

    if (fstat (fd, &info) != 0)
        return "cannot read " + named + ": " + std::strerror (errno);

    if (info.st_uid != 0)
        return named + " is owned by user " + std::to_string (info.st_uid) +
               ", not root, who alone gives the signer its keys: chown root " + named;

    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return named + " may be written by its group or others, who could put a key in it: chmod go-w " + named;

    return {};
}

// The parts of the path below the folder: none empty, "." or "..".
bool partsBelow (const std::string& rest, std::vector<std::string>& parts)
{
    // "a/b.pem" gives "a" and "b.pem". "a//b.pem" stops at its empty second part, and "a/" at the
    // empty part after its slash.
    size_t start = 0;

    for (;;)
    {
        auto end = rest.find ('/', start);
        auto part = rest.substr (start, end == std::string::npos ? std::string::npos : end - start);

        if (part.empty() || part == "." || part == "..")
            return false;

        parts.push_back (part);

        if (end == std::string::npos)
            return true;

        start = end + 1;
    }
}

// Why a part of the path could not be opened: a symbolic link is named as one.
std::string notOpened (int at, const std::string& part, const std::string& named, const std::string& below)
{
    // Taken first, since fstatat below may set errno itself and the message must give the reason
    // that the open failed.
    auto error = errno;
    struct stat info;

    // AT_SYMLINK_NOFOLLOW looks at the link itself; without it the call would describe the link's
    // target and no link would ever be named.
    if (fstatat (at, part.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK (info.st_mode))
        return named + " is a symbolic link" +
               (below.empty() ? ": name the key file itself" : " on the way to " + below);

    return "cannot read " + named + ": " + std::strerror (error);
}

// Judges a part that the walk has just opened, by its descriptor. A folder must pass
// notRootsAlone; for the key file itself only the owner is looked at here. Not started by root,
// neither is checked.
std::string opened (int fd, const std::string& named, bool byRoot, bool isFolder)
{
    if (! byRoot)
        return {};

    if (isFolder)
        return notRootsAlone (fd, named);

    struct stat info;

    if (fstat (fd, &info) != 0)
        return "cannot read " + named + ": " + std::strerror (errno);

    return info.st_uid == 0 ? std::string()
                            : named + " is owned by user " + std::to_string (info.st_uid) +
                                  ", not root, who alone gives the signer its keys: chown root " + named;
}
} // namespace

std::string openKeyFolder (const std::string& given, bool byRoot, KeyFolder& folder)
{
    char* resolved = realpath (given.c_str(), nullptr);

    if (resolved == nullptr)
        return "--keys " + given + ": " + std::strerror (errno);

    folder.path = resolved;
    std::free (resolved);
    // The path is already resolved, so O_NOFOLLOW matters only if its last part became a link
    // since realpath. The descriptor then stands for the folder from here on, whatever its path
    // later leads to.
    folder.fd = open (folder.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);

    if (folder.fd < 0)
        return "--keys " + given + ": " + std::strerror (errno);

    auto problem = byRoot ? notRootsAlone (folder.fd, folder.path) : std::string();

    if (! problem.empty())
    {
        close (folder.fd);
        // Back to -1, which means no folder, so that the closed number is not used again.
        folder.fd = -1;
        return "--keys: " + problem;
    }

    return {};
}

std::string readKeyInFolder (const KeyFolder& folder, const std::string& path, bool byRoot, Key& key)
{
    auto outside = path + " is not in the key folder " + folder.path +
                   " (--keys): move the key there and name it with product update --private-key";
    std::vector<std::string> parts;
    // The slash at the end keeps /keys from matching /keys2/a.pem. A folder of "/" has its slash
    // already; a second would match no path.
    auto within = folder.path == "/" ? folder.path : folder.path + "/";

    // A path no longer than the prefix names the folder itself or something outside it.
    if (path.size() <= within.size() || path.compare (0, within.size(), within) != 0)
        return outside;

    if (! partsBelow (path.substr (within.size()), parts))
        return path + " names an empty part, . or .. within the key folder: name the key file itself";

    // The folder's descriptor is borrowed: it serves every later key too, so the closes below pass
    // over it.
    auto at = folder.fd;
    auto named = within.substr (0, within.size() - 1);
    std::string problem;

    // Each part is opened relative to the one before, because O_NOFOLLOW guards only the last part
    // of what a single call is given. With the folder /keys, /keys/a/b.pem opens a from the
    // folder's descriptor, then b.pem from a's.
    for (size_t i = 0; i < parts.size() && problem.empty(); ++i)
    {
        auto last = i + 1 == parts.size();
        named += "/" + parts[i];
        // O_NONBLOCK: a FIFO in the folder is refused as no regular file, never waited on.
        auto next =
            openat (at, parts[i].c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (last ? O_NONBLOCK : O_DIRECTORY));

        if (next < 0)
            problem = notOpened (at, parts[i], named, last ? std::string() : path);
        else if ((problem = opened (next, named, byRoot, ! last)).empty() && last)
            problem = readOpenKeyFile (next, path, true, key);

        // Only now, as both openat and notOpened needed the parent. At most one descriptor besides
        // the folder's is carried into the next round.
        if (at != folder.fd)
            close (at);

        at = next;
    }

    // What the walk ended on, the key file or a refused part; -1 when the last openat failed.
    if (at >= 0 && at != folder.fd)
        close (at);

    return problem;
}

std::string noKeyFolderWarning()
{
    return "rsahex-unlockd: warning: started without --keys, the signer loads a key from wherever the database "
           "names it, which the network side can change: give --keys with root's folder of the products' keys "
           "(see doc/deployment.md)";
}
} // namespace rsahex
