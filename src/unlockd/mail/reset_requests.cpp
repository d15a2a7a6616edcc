// Asking for a new password answers at once, whatever the address: the database's work, which only an
// address with licences has, happens after the answer, where no one can time it.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "reset_requests.h"

#include "licence_store.h"

#include <cstdio>
#include <ctime>

namespace rsahex
{
namespace
{
// Each costs a short transaction; more at once than this are a flood, not customers.
constexpr size_t mostWaiting = 1000;
} // namespace

ResetRequests::ResetRequests (std::string where) : database (std::move (where))
{
    thread = std::thread ([this] { run(); });
}

ResetRequests::~ResetRequests()
{
    {
        std::lock_guard<std::mutex> lock (mutex);
        stopping = true;
    }

    wake.notify_all();
    thread.join();
}

void ResetRequests::ask (const std::string& email)
{
    {
        std::lock_guard<std::mutex> lock (mutex);

        if (waiting.size() >= mostWaiting)
        {
            std::fputs ("rsahex-unlockd: too many new passwords asked for at once: one is dropped\n", stderr);
            return;
        }

        waiting.push_back (email);
    }

    wake.notify_one();
}

bool ResetRequests::hasRoom()
{
    std::lock_guard<std::mutex> lock (mutex);
    return waiting.size() < mostWaiting;
}

void ResetRequests::run()
{
    std::unique_ptr<Database> connection;
    std::unique_lock<std::mutex> lock (mutex);

    for (;;)
    {
        wake.wait (lock, [this] { return stopping || ! waiting.empty(); });

        if (waiting.empty())
            return;

        auto email = std::move (waiting.front());
        waiting.pop_front();
        lock.unlock();

        try
        {
            if (connection == nullptr)
                connection = openDatabase (database, IfMissing::refuse);

            LicenceStore (*connection, "customer").mail.queueResetMail (email, (long long) std::time (nullptr));
        }
        catch (const DatabaseError& failure)
        {
            connection.reset();
            std::fprintf (stderr, "rsahex-unlockd: a new password's mail is not queued: database: %s\n",
                          failure.what());
        }

        lock.lock();
    }
}
} // namespace rsahex
