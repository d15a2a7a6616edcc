// Unlocks a second that rsahex-unlockd serves on one core and on all of them, the share of a request
// that the password check and the key file take, and what counting an attempt costs on each database.
// Run after scripts/build: build/unlock_benchmark [SECONDS]
#include "key_file.h"
#include "key_loading.h"
#include "unlock_server_process.h"

#include "licence_store.h"
#include "passwords.h"
#include "unlock_rules.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <sched.h>
#include <sys/resource.h>
#include <thread>

using namespace rsahex;

namespace
{
using Clock = std::chrono::steady_clock;

template <typename Step>
double medianMilliseconds (int runs, Step step)
{
    std::vector<double> times;

    for (auto i = 0; i < runs; ++i)
    {
        auto start = Clock::now();
        step();
        times.push_back (std::chrono::duration<double, std::milli> (Clock::now() - start).count());
    }

    std::sort (times.begin(), times.end());
    return times[times.size() / 2];
}

const std::string body =
    "product=com.example.synth&email=bench%40example.com&pw=bench+password&os=Linux&mach=L1A2B3C4D5";

// Clients posting one unlock after another for the time given; the unlocks a second.
double unlocksPerSecond (int port, int clients, double seconds)
{
    std::atomic<long> unlocked { 0 };
    std::atomic<bool> failed { false };
    auto end = Clock::now() + std::chrono::duration<double> (seconds);
    std::vector<std::thread> threads;

    for (auto i = 0; i < clients; ++i)
        threads.emplace_back (
            [&]
            {
                httplib::Client client ("127.0.0.1", port);
                client.set_keep_alive (true);
                client.set_read_timeout (60);

                while (Clock::now() < end)
                {
                    auto reply = client.Post ("/unlock", body, "application/x-www-form-urlencoded");

                    if (reply && reply->body.find ("<KEY>") != std::string::npos)
                        ++unlocked;
                    else
                        failed = true;
                }
            });

    for (auto& thread : threads)
        thread.join();

    if (failed)
        std::fprintf (stderr, "unlock_benchmark: a request was not unlocked\n");

    return (double) unlocked / seconds;
}

// Password checks a second with a thread on every core: the ceiling of the server's throughput.
double checksPerSecond (const std::string& hash, int threads, double seconds)
{
    std::atomic<long> checks { 0 };
    auto end = Clock::now() + std::chrono::duration<double> (seconds);
    std::vector<std::thread> workers;

    for (auto i = 0; i < threads; ++i)
        workers.emplace_back (
            [&]
            {
                while (Clock::now() < end)
                {
                    checkPassword ("bench password", &hash);
                    ++checks;
                }
            });

    for (auto& worker : workers)
        worker.join();

    return (double) checks / seconds;
}

// The median time of a wrong password for a licence and of a password for an unknown address, in turn,
// fewer of each than the guessing limit.
std::pair<double, double> refusalTimes (const std::string& db)
{
    UnlockServer server ({ "--db", db, "--listen", "127.0.0.1:0" });
    httplib::Client client ("127.0.0.1", server.port);
    std::vector<double> wrong, unknown;

    for (auto i = 0; i < 9; ++i)
    {
        for (auto known : { true, false })
        {
            auto email = known ? std::string ("bench") : "nobody" + std::to_string (i);
            auto start = Clock::now();
            client.Post ("/unlock",
                         "product=com.example.synth&email=" + email + "%40example.com&pw=guess&os=Linux&mach=L1",
                         "application/x-www-form-urlencoded");
            (known ? wrong : unknown)
                .push_back (std::chrono::duration<double, std::milli> (Clock::now() - start).count());
        }
    }

    // The right password clears the failures again.
    client.Post ("/unlock", body, "application/x-www-form-urlencoded");
    std::sort (wrong.begin(), wrong.end());
    std::sort (unknown.begin(), unknown.end());
    return { wrong[4], unknown[4] };
}

// Counting an attempt before its check and taking it back, a transaction and a statement as each unlock
// has (a right password clears the count inside the activation's own transaction), in this process on
// the database given.
double attemptMilliseconds (const std::string& db)
{
    auto database = openDatabase (db);
    LicenceStore store (*database);
    store.migrate();
    auto now = (long long) std::time (nullptr);
    return medianMilliseconds (201,
                               [&]
                               {
                                   GuessGuard guess (store, Door::unlock, "count@example.com", "127.0.0.1", now);
                                   guess.right();
                               });
}

// The server on the cores given (all when empty), and the clients on the others.
double serve (const std::string& db, const std::string& cores, int clients, double seconds)
{
    std::vector<std::string> args { "--db", db, "--listen", "127.0.0.1:0" };
    UnlockServer server (args, cores);
    cpu_set_t clientCores;
    CPU_ZERO (&clientCores);

    for (size_t core = cores.empty() ? 0 : 1; core < std::thread::hardware_concurrency(); ++core)
        CPU_SET (core, &clientCores);

    sched_setaffinity (0, sizeof (clientCores), &clientCores);

    if (server.port == 0)
    {
        std::fprintf (stderr, "unlock_benchmark: the server did not start:\n%s", server.log().c_str());
        std::exit (1);
    }

    unlocksPerSecond (server.port, clients, 1.0); // warm
    return unlocksPerSecond (server.port, clients, seconds);
}
// With connections that each send a byte a second, from many addresses (50 to a /24, within what one
// network may hold), and with idleNetworks addresses of a /24 each holding 64 connections that send
// nothing, the unlocks of another address: how many of the tries were answered within two seconds,
// and the slowest.
std::pair<int, double> unlocksAmongDrips (const std::string& db, int connections, int addresses, int tries,
                                          int idleNetworks)
{
    UnlockServer server ({ "--db", db, "--listen", "127.0.0.1:0" });
    auto address = [&] (int i)
    { return "127.0." + std::to_string (10 + i % addresses / 50) + "." + std::to_string (1 + i % addresses % 50); };
    auto idleAddress = [] (size_t i) { return "127.0." + std::to_string (100 + i / 64) + ".1"; };
    std::vector<std::unique_ptr<RawConnection>> drips, idle (64 * (size_t) idleNetworks);

    for (auto i = 0; i < connections; ++i)
        drips.push_back (std::make_unique<RawConnection> (server.port, address (i)));

    for (size_t i = 0; i < idle.size(); ++i)
        idle[i] = std::make_unique<RawConnection> (server.port, idleAddress (i));

    // A closed drip, or idle connection, is opened again, so that as many are held all the time.
    std::atomic<bool> done { false };
    std::thread holding (
        [&]
        {
            while (! done)
            {
                for (size_t i = 0; i < idle.size(); ++i)
                    if (! idle[i]->connected() || idle[i]->closedWithin (0))
                        idle[i] = std::make_unique<RawConnection> (server.port, idleAddress (i));

                std::this_thread::sleep_for (std::chrono::milliseconds (100));
            }
        });
    std::thread dripping (
        [&]
        {
            const std::string request = "POST /unlock HTTP/1.1\r\nHost: licences\r\nX-Slow: ";

            for (size_t second = 0; ! done; ++second)
            {
                for (size_t i = 0; i < drips.size(); ++i)
                {
                    if (drips[i]->closedWithin (0))
                        drips[i] = std::make_unique<RawConnection> (server.port, address ((int) i));

                    drips[i]->send (std::string (1, request[second % request.size()]));
                }

                std::this_thread::sleep_for (std::chrono::seconds (1));
            }
        });

    std::this_thread::sleep_for (std::chrono::seconds (3));
    auto inTime = 0;
    double slowest = 0;

    for (auto i = 0; i < tries; ++i)
    {
        auto start = Clock::now();
        RawConnection connection (server.port, "127.0.9.1");
        connection.send (unlockRequest (body, "Connection: close\r\n"));
        auto reply = connection.receiveReply (10);
        auto took = std::chrono::duration<double> (Clock::now() - start).count();
        inTime += took <= 2.0 && reply.find ("<KEY>") != std::string::npos;
        slowest = std::max (slowest, took);
        std::this_thread::sleep_for (std::chrono::milliseconds (500));
    }

    done = true;
    dripping.join();
    holding.join();
    return { inTime, slowest };
}
} // namespace

int main (int argc, char* argv[])
{
    auto seconds = argc > 1 ? std::atof (argv[1]) : 10.0;

    // A thousand connections of its own, and the server's.
    rlimit files {};

    if (getrlimit (RLIMIT_NOFILE, &files) == 0)
    {
        files.rlim_cur = files.rlim_max;
        setrlimit (RLIMIT_NOFILE, &files);
    }

    auto cores = (int) std::thread::hardware_concurrency();
    ScratchFolder folder;
    auto db = folder.path + "/licences.db";
    auto keyPath = folder.path + "/product.private";
    copyFixtureKey ("rsa2048.private", keyPath);

    if (unlockd ({ "product", "add", "--db", db, "--product", "com.example.synth", "--private-key", keyPath }).status !=
            0 ||
        unlockd ({ "licence", "add", "--db", db, "--product", "com.example.synth", "--email", "bench@example.com",
                   "--machines", "1" },
                 inputOf ("bench password\n"))
                .status != 0)
        return 1;

    // The two costly steps of a request, in this process, as the server runs them.
    startPasswords();
    auto hash = hashPassword ("bench password");
    auto hashTime = medianMilliseconds (21, [&] { checkPassword ("bench password", &hash); });
    Key key;
    readKeyFile (keyPath, keyPath, true, key);
    Licence licence { "com.example.synth", "bench@example.com", "bench@example.com", "L1A2B3C4D5", {} };
    auto keyFileTime = medianMilliseconds (101, [&] { makeKeyFile (licence, key, juce::Time::getCurrentTime()); });

    auto checksOnAllCores = checksPerSecond (hash, cores, std::min (seconds, 5.0));
    auto oneCore = serve (db, "0", 4, seconds);
    auto allCores = serve (db, "", 2 * cores, seconds);
    auto request = 1000.0 / oneCore;
    auto drips = unlocksAmongDrips (db, 1000, 200, 20, 0);
    auto dripsAndIdle = unlocksAmongDrips (db, 1000, 200, 20, 70);
    auto refusals = refusalTimes (db);
    auto countOnSqlite = attemptMilliseconds (db);
    PostgresCluster cluster;

    if (! cluster.problem.empty())
    {
        std::fprintf (stderr, "unlock_benchmark: %s\n", cluster.problem.c_str());
        return 1;
    }

    double countOnPostgres = 0;

    // A failure ends the run here, where the cluster is still taken away.
    try
    {
        countOnPostgres = attemptMilliseconds (cluster.url());
    }
    catch (const DatabaseError& failure)
    {
        std::fprintf (stderr, "unlock_benchmark: %s\n", failure.what());
        return 1;
    }

    std::printf ("| measure | value |\n|---|---|\n");
    std::printf ("| unlocks a second, server on one core | %.1f |\n", oneCore);
    std::printf ("| unlocks a second, server on all %d cores | %.1f |\n", cores, allCores);
    std::printf ("| Argon2id checks a second in one process, a thread on each core | %.1f |\n", checksOnAllCores);
    std::printf ("| one request on one core | %.1f ms |\n", request);
    std::printf ("| Argon2id check of the password | %.1f ms (%.0f%%) |\n", hashTime, 100 * hashTime / request);
    std::printf ("| key file, 2048-bit key | %.2f ms (%.1f%%) |\n", keyFileTime, 100 * keyFileTime / request);
    std::printf ("| the rest: HTTP, database, log | %.1f ms (%.0f%%) |\n", request - hashTime - keyFileTime,
                 100 * (request - hashTime - keyFileTime) / request);
    std::printf ("| unlocks answered within 2 s among 1000 connections dripping a byte a second from 200 "
                 "addresses | %d of 20 (slowest %.0f ms) |\n",
                 drips.first, 1000 * drips.second);
    std::printf ("| the same, with 4480 idle connections more, 64 from each of 70 addresses of 70 networks "
                 "| %d of 20 (slowest %.0f ms) |\n",
                 dripsAndIdle.first, 1000 * dripsAndIdle.second);
    std::printf ("| a wrong password, whole request (median of 9) | %.1f ms |\n", refusals.first);
    std::printf ("| an unknown address, whole request (median of 9) | %.1f ms |\n", refusals.second);
    std::printf ("| counting an attempt and taking it back, SQLite (median of 201) | %.2f ms |\n", countOnSqlite);
    std::printf ("| the same, PostgreSQL on a unix socket, fsync off | %.2f ms |\n", countOnPostgres);
    return 0;
}
