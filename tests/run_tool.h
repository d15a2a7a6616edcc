// Runs the built rsahex (or another program) with an exact argument list, without a shell, and
// collects what it wrote and how it ended.
// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

enum class StandardOutput
{
    pipe,
    full, // /dev/full: every write fails with ENOSPC
    closed
};

struct Outcome
{
    std::string out, err;
    int status = -1;       // the exit status, or 128 + the signal that ended it
    bool timedOut = false; // killed at the time limit
};

// What the program reads on standard input: nothing (/dev/null), the given text, or a closed descriptor.
struct StandardInput
{
    enum class Kind
    {
        empty,
        text,
        closed
    };

    Kind kind = Kind::empty;
    std::string text;
};

inline StandardInput inputOf (std::string text)
{
    return { StandardInput::Kind::text, std::move (text) };
}

// Runs PROGRAM with ARGS the same way, for the companion programs; standard output is a pipe.
Outcome runProgram (const std::string& program, const std::vector<std::string>& args, int timeLimitSeconds = 60,
                    const StandardInput& input = {});

// whileRunning, when given, is called every few milliseconds with the process id until it ends.
Outcome runTool (const std::vector<std::string>& args, StandardOutput where = StandardOutput::pipe,
                 int timeLimitSeconds = 60, const std::function<void (pid_t)>& whileRunning = {},
                 const StandardInput& input = {});

// The whole of a file; empty when it cannot be read.
std::string readFile (const std::string& path);

// A file of /proc/PID, as any local user can read it; empty once the process has gone, or if it goes
// while the file is read.
std::string processFile (pid_t pid, const std::string& name);
std::string commandLineOf (pid_t pid);
