// The log file in standard error's place: every writer of stderr, the libraries' too, follows a
// reopening at once, since the descriptor's number stays the same.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "log_file.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace rsahex
{
namespace
{
std::mutex logMutex;
std::string logPath;

std::string openOnStderr (const std::string& path)
{
    auto fd = open (path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);

    if (fd < 0)
        return "cannot open the log " + path + ": " + std::strerror (errno);

    auto moved = dup2 (fd, STDERR_FILENO);
    auto problem = moved < 0 ? "cannot write the log " + path + ": " + std::strerror (errno) : std::string();
    close (fd);
    return problem;
}

// The time as ISO 8601 writes it, in UTC.
std::string now()
{
    auto time = std::time (nullptr);
    std::tm parts {};
    char text[32];
    gmtime_r (&time, &parts);
    return std::strftime (text, sizeof (text), "%Y-%m-%dT%H:%M:%SZ", &parts) > 0 ? text : "";
}
} // namespace

std::string openLogFile (const std::string& path)
{
    std::lock_guard<std::mutex> lock (logMutex);
    auto problem = openOnStderr (path);

    if (problem.empty())
        logPath = path;

    return problem;
}

std::string reopenLogFile()
{
    std::lock_guard<std::mutex> lock (logMutex);
    return logPath.empty() ? std::string() : openOnStderr (logPath);
}

void logLine (const std::string& text)
{
    auto line = now() + " " + text;

    if (line.empty() || line.back() != '\n')
        line += '\n';

    for (size_t written = 0; written < line.size();)
    {
        auto n = write (STDERR_FILENO, line.data() + written, line.size() - written);

        if (n < 0 && errno == EINTR)
            continue;

        if (n <= 0)
            return;

        written += (size_t) n;
    }
}
} // namespace rsahex
