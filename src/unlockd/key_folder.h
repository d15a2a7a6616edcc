// The folder of the products' key files that root gives with --keys: opened once at the start, and a
// product's key read only from within it, never through a symbolic link or "..", whatever path the
// database names.
// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include "transform.h"

#include <string>

namespace rsahex
{
struct KeyFolder
{
    std::string path; // resolved, as `product add` keeps a key's path
    int fd = -1;      // the folder as it was at the start; -1: no folder given
};

// Opens the folder. Started by root (byRoot), it must be root's own and writable by root alone, as
// must any folder within it that a key lies in. Empty, or why not.
std::string openKeyFolder (const std::string& given, bool byRoot, KeyFolder& folder);

// The private key in the file at path, read only if path lies in the folder, through folders alone;
// started by root, only a file of root's own. Empty, or why not (the path and the reason, never
// the key).
std::string readKeyInFolder (const KeyFolder& folder, const std::string& path, bool byRoot, Key& key);

// What the log says at a start as root without --keys.
std::string noKeyFolderWarning();
} // namespace rsahex
