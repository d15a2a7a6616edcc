// Reading key files and dates for the programs, refusing what would go wrong later.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "key_loading.h"

#include "key_text.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace rsahex
{
static constexpr size_t longestFile = 1024 * 1024;

namespace
{
// The whole of the open file, at most 1 MiB, and its permission bits; the descriptor stays open.
std::string readOpenFile (int fd, const std::string& path, const std::string& shownAs, std::string& text, mode_t& mode)
{
    struct stat info;

    if (fstat (fd, &info) != 0 || ! S_ISREG (info.st_mode))
        return shownAs + " is not a regular file";

    auto result = readAll (fd, longestFile, text);
    auto error = errno;

    if (result == ReadResult::failed)
        return "cannot read " + path + ": " + std::strerror (error);

    if (result == ReadResult::tooLong)
        return path + " is larger than a key file can be";

    mode = info.st_mode & 07777;
    return {};
}

std::string keyOfText (std::string& text, mode_t mode, const std::string& path, bool isPrivate, Key& key)
{
    auto line = text.substr (0, text.find ('\n'));
    clearText (text);
    auto keyText = juce::String (juce::CharPointer_ASCII (line.c_str()));
    clearText (line);
    key = makeKey (keyText);
    clearText (keyText);

    if (! isUsable (key))
        return path + " holds no usable key (EXPONENT,MODULUS in hex)";

    if (! isPrivate)
        return {};

    // A private exponent is about as long as its modulus; a public one, 65537 or 3, is tiny.
    if (BN_num_bits (key.exponent.get()) * 2 < BN_num_bits (key.modulus.get()))
        return path + " holds a public key (its exponent is far shorter than its modulus): give the private key";

    if ((mode & 077) != 0)
    {
        char octal[16];
        std::snprintf (octal, sizeof (octal), "%04o", (unsigned) mode);
        return path + " holds a private key that others may read or change (mode " + octal + "): chmod 600 " + path;
    }

    return {};
}
} // namespace

std::string readSmallFile (const std::string& path, const std::string& shownAs, std::string& text, mode_t& mode)
{
    auto fd = open (path.c_str(), O_RDONLY | O_CLOEXEC);

    if (fd < 0)
        return "cannot read " + shownAs + ": " + std::strerror (errno);

    auto problem = readOpenFile (fd, path, shownAs, text, mode);
    close (fd);
    return problem;
}

std::string readKeyFile (const std::string& path, const std::string& shownAs, bool isPrivate, Key& key)
{
    mode_t mode = 0;
    std::string text;
    auto problem = readSmallFile (path, shownAs, text, mode);
    return problem.empty() ? keyOfText (text, mode, path, isPrivate, key) : problem;
}

std::string readOpenKeyFile (int fd, const std::string& path, bool isPrivate, Key& key)
{
    mode_t mode = 0;
    std::string text;
    auto problem = readOpenFile (fd, path, path, text, mode);
    return problem.empty() ? keyOfText (text, mode, path, isPrivate, key) : problem;
}

std::string utcText (long long seconds, const char* format)
{
    auto time = (std::time_t) seconds;
    std::tm parts {};
    char text[64];
    gmtime_r (&time, &parts);
    return std::strftime (text, sizeof (text), format, &parts) > 0 ? text : "";
}

bool readDay (const std::string& date, juce::Time& day)
{
    // Digits exactly where the form has them: no sign, no blank, nothing before or after.
    static const std::string form = "dddd-dd-dd";

    if (date.size() != form.size())
        return false;

    for (size_t i = 0; i < form.size(); ++i)
        if (form[i] == 'd' ? ! std::isdigit ((unsigned char) date[i]) : date[i] != form[i])
            return false;

    auto year = std::stoi (date.substr (0, 4)), month = std::stoi (date.substr (5, 2)),
         dayOfMonth = std::stoi (date.substr (8, 2));
    std::tm parts {};
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = dayOfMonth;
    auto seconds = timegm (&parts);

    // timegm carries a day past the month's end into the next month: such a date is no day at all.
    if (parts.tm_year + 1900 != year || parts.tm_mon + 1 != month || parts.tm_mday != dayOfMonth || year < 1970)
        return false;

    day = juce::Time ((juce::int64) seconds * 1000);
    return true;
}
} // namespace rsahex
