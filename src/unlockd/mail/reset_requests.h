// The addresses that asked for a new password, looked up and their mail queued by a thread of its
// own once the page has answered.
// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace rsahex
{
class ResetRequests
{
public:
    explicit ResetRequests (std::string database);
    ~ResetRequests(); // queues the mail of every address taken, then stops

    // Never waits for the database; an address beyond the bound of those waiting is dropped.
    void ask (const std::string& email);

    // Whether an address asked now would be taken: the page says the mail is on its way only then.
    bool hasRoom();

private:
    void run();

    struct Asked
    {
        std::string email;
        std::chrono::steady_clock::time_point at;
    };

    std::string database;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Asked> waiting;
    bool stopping = false;
    std::thread thread;
};
} // namespace rsahex
