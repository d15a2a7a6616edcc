// Runs the built rsahex with an exact argument list and collects what it wrote and how it ended.
#pragma once

#include <string>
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

Outcome runTool (const std::vector<std::string>& args, StandardOutput where = StandardOutput::pipe,
                 int timeLimitSeconds = 60);
