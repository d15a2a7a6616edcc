// Asking for a new password answers at once, whatever the address: the database's work, which only an
// address with licences has, happens after the answer, where no one can time it.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "reset_requests.h"

#include "licence_store.h"
#include "log_file.h"

#include <ctime>
#include <pthread.h>
#include <sched.h>

namespace rsahex
{
namespace
{
// Each costs a short transaction; more at once than this are a flood, not customers.
constexpr size_t mostWaiting = 1000;

// How long after its answer an address is looked up: by then the answer has gone, so that the work
// only an address with licences makes cannot slow it, however busy the machine.
constexpr auto lookUpAfter = std::chrono::milliseconds (50);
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
            logLine ("rsahex-unlockd: too many new passwords asked for at once: one is dropped");
            return;
        }

        waiting.push_back ({ email, std::chrono::steady_clock::now() });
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
    // Woken, a thread of the usual policy takes the processor from the worker that is still sending the
    // answer, on a machine with every processor busy; a batch thread waits its turn.
    sched_param unused {};
    pthread_setschedparam (pthread_self(), SCHED_BATCH, &unused);

    std::unique_ptr<Database> connection;
    std::unique_lock<std::mutex> lock (mutex);

    for (;;)
    {
        wake.wait (lock, [this] { return stopping || ! waiting.empty(); });

        if (waiting.empty())
            return;

        wake.wait_until (lock, waiting.front().at + lookUpAfter, [this] { return stopping; });
        auto email = std::move (waiting.front().email);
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
            logLine (std::string ("rsahex-unlockd: a new password's mail is not queued: database: ") + failure.what());
        }

        lock.lock();
    }
}
} // namespace rsahex
