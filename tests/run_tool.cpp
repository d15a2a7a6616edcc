// Spawns rsahex without a shell, feeding it nothing and reading standard output and error apart.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "run_tool.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

// Starts a program with posix_spawn, feeds its standard input, gathers its output and error
// through pipes, and turns its end into an Outcome. run sets up the descriptors and reaps the
// child, while drain moves the bytes in one poll loop, so that neither side can block the other on
// a full pipe. The deadline is shared between them: drain only reports that it has passed, and run
// then kills the child. The remaining functions read files and /proc entries into strings, with an
// empty string for failure.
extern char** environ;

namespace
{
void check (bool ok, const char* what)
{
    if (! ok)
        throw std::runtime_error (what);
}

// Writes the input and reads both pipes until both are closed or the time is up; returns false on
// time-out.
bool drain (int inFd, const std::string& input, int outFd, int errFd, Outcome& outcome,
            std::chrono::steady_clock::time_point deadline, pid_t pid, const std::function<void (pid_t)>& whileRunning)
{
    // The first two entries share their indexes with sinks, and the third is the input. poll skips
    // negative descriptors, so -1 marks a stream that is absent or finished.
    pollfd fds[] = { { outFd, POLLIN, 0 }, { errFd, POLLIN, 0 }, { inFd, POLLOUT, 0 } };
    std::string* sinks[] = { &outcome.out, &outcome.err };
    // Counts only the streams being read, 2 with standard output piped and otherwise 1; unsent
    // input alone does not keep the loop going.
    auto open = (outFd >= 0 ? 1 : 0) + 1;
    size_t written = 0;

    while (open > 0)
    {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - std::chrono::steady_clock::now());

        if (left.count() <= 0)
        {
            if (fds[2].fd >= 0)
                close (fds[2].fd);

            return false;
        }

        if (whileRunning)
        {
            whileRunning (pid);
            // A silent child would otherwise hold poll until the deadline: with 60 s left, it now
            // waits 5 ms before the callback's next turn.
            left = std::min (left, std::chrono::milliseconds (5));
        }

        if (poll (fds, 3, (int) left.count()) < 0)
            continue;

        if (fds[2].fd >= 0 && fds[2].revents != 0)
        {
            // The pipe may take only part: of 100000 bytes, if 65536 go in, the next round starts
            // at that offset with 34464 left.
            auto n = write (fds[2].fd, input.data() + written, input.size() - written);
            written += n > 0 ? (size_t) n : 0;

            // All written, or the reader has gone: the end of its input.
            if ((n < 0 && errno != EAGAIN) || written == input.size())
            {
                close (fds[2].fd);
                fds[2].fd = -1;
            }
        }

        for (auto i = 0; i < 2; ++i)
        {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;

            char buffer[65536];
            auto n = read (fds[i].fd, buffer, sizeof (buffer));

            if (n > 0)
                sinks[i]->append (buffer, (size_t) n);
            else
            {
                // Only leaves the poll set; run closes the read ends on both outcomes.
                fds[i].fd = -1;
                --open;
            }
        }
    }

    if (fds[2].fd >= 0)
        close (fds[2].fd);

    return true;
}

Outcome run (std::string path, const std::vector<std::string>& args, StandardOutput where, int timeLimitSeconds,
             const std::function<void (pid_t)>& whileRunning, const StandardInput& input)
{
    int inPipe[2], outPipe[2], errPipe[2];
    // Close-on-exec keeps the parent's ends out of the child, which would otherwise hold its own
    // input open and never see it end. The copies dup2 makes lack the flag and survive.
    check (pipe2 (inPipe, O_CLOEXEC) == 0 && pipe2 (outPipe, O_CLOEXEC) == 0 && pipe2 (errPipe, O_CLOEXEC) == 0,
           "pipe2");
    // The test must see a write to a reader that has gone as an error, not die of it.
    signal (SIGPIPE, SIG_IGN);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);

    if (input.kind == StandardInput::Kind::text)
        posix_spawn_file_actions_adddup2 (&actions, inPipe[0], 0);
    else if (input.kind == StandardInput::Kind::empty)
        posix_spawn_file_actions_addopen (&actions, 0, "/dev/null", O_RDONLY, 0);
    else
        posix_spawn_file_actions_addclose (&actions, 0);

    if (where == StandardOutput::pipe)
        posix_spawn_file_actions_adddup2 (&actions, outPipe[1], 1);
    else if (where == StandardOutput::full)
        posix_spawn_file_actions_addopen (&actions, 1, "/dev/full", O_WRONLY, 0);
    else
        posix_spawn_file_actions_addclose (&actions, 1);

    posix_spawn_file_actions_adddup2 (&actions, errPipe[1], 2);

    std::vector<char*> argv { path.data() };

    for (auto& a : args)
        argv.push_back (const_cast<char*> (a.c_str()));

    argv.push_back (nullptr);

    pid_t pid;
    auto spawned = posix_spawn (&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy (&actions);
    // The parent must drop its copies of the child's ends, or the output pipes would never report
    // end of file and drain would run to the deadline.
    close (inPipe[0]);
    close (outPipe[1]);
    close (errPipe[1]);
    check (spawned == 0, "posix_spawn");

    if (input.kind != StandardInput::Kind::text || input.text.empty())
    {
        close (inPipe[1]);
        inPipe[1] = -1;
    }
    else
    {
        // A blocking write of a long text could stall here while the child stalls on its own full
        // output pipe.
        fcntl (inPipe[1], F_SETFL, O_NONBLOCK);
    }

    Outcome outcome;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (timeLimitSeconds);

    if (! drain (inPipe[1], input.text, where == StandardOutput::pipe ? outPipe[0] : -1, errPipe[0], outcome, deadline,
                 pid, whileRunning))
    {
        kill (pid, SIGKILL);
        outcome.timedOut = true;
    }

    close (outPipe[0]);
    close (errPipe[0]);

    int status = 0;
    waitpid (pid, &status, 0);
    // An exit with 3 gives 3; a child killed at the time limit by SIGKILL, signal 9, gives 137.
    outcome.status = WIFEXITED (status) ? WEXITSTATUS (status) : 128 + WTERMSIG (status);
    return outcome;
}
} // namespace

Outcome runTool (const std::vector<std::string>& args, StandardOutput where, int timeLimitSeconds,
                 const std::function<void (pid_t)>& whileRunning, const StandardInput& input)
{
    return run (RSAHEX_EXECUTABLE, args, where, timeLimitSeconds, whileRunning, input);
}

Outcome runProgram (const std::string& program, const std::vector<std::string>& args, int timeLimitSeconds,
                    const StandardInput& input)
{
    return run (program, args, StandardOutput::pipe, timeLimitSeconds, {}, input);
}

std::string processFile (pid_t pid, const std::string& name)
{
    auto fd = open (("/proc/" + std::to_string (pid) + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    std::string text;

    if (fd < 0)
        return text;

    char buffer[65536];
    ssize_t n;

    // Reads to the end instead of asking for a size, since /proc files commonly report 0.
    while ((n = read (fd, buffer, sizeof (buffer))) > 0)
        text.append (buffer, (size_t) n);

    close (fd);
    // A read that fails midway discards what was gathered, so a partial text is not mistaken for
    // the whole.
    return n < 0 ? std::string() : text;
}

std::string commandLineOf (pid_t pid)
{
    // The kernel separates the arguments with NUL bytes, which stay in the string.
    return processFile (pid, "cmdline");
}

std::string readFile (const std::string& path)
{
    std::ifstream file (path, std::ios::binary);
    return { std::istreambuf_iterator<char> (file), {} };
}
