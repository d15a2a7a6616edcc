// Unlocks a second that rsahex-unlockd serves on one core and on all of them, one server against four
// on one PostgreSQL database, password checks in threads against processes, the share of a request
// that the password check and the key file take, and what counting an attempt costs on each database.
// Run after scripts/build: build/unlock_benchmark [--servers] [SECONDS [PAIRS]]; --servers measures the
// checks and the servers on PostgreSQL alone.
// SPDX-License-Identifier: AGPL-3.0-or-later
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
#include <functional>
#include <sched.h>
#include <sodium.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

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

std::string bodyOf (const std::string& email)
{
    return "product=com.example.synth&email=" + encoded (email) + "&pw=bench+password&os=Linux&mach=L1A2B3C4D5";
}

// Clients posting one unlock after another for the time given, the i-th to the i-th port of those
// given, in turn, and for the i-th of the licences given, in turn; the unlocks a second.
double unlocksPerSecond (const std::vector<int>& ports, int clients, double seconds,
                         const std::vector<std::string>& emails = { "bench@example.com" })
{
    std::atomic<long> unlocked { 0 };
    std::atomic<bool> failed { false };
    auto end = Clock::now() + std::chrono::duration<double> (seconds);
    std::vector<std::thread> threads;

    for (auto i = 0; i < clients; ++i)
        threads.emplace_back (
            [&, i]
            {
                httplib::Client client ("127.0.0.1", ports[(size_t) i % ports.size()]);
                client.set_keep_alive (true);
                client.set_read_timeout (60);
                auto request = bodyOf (emails[(size_t) i % emails.size()]);

                while (Clock::now() < end)
                {
                    auto reply = client.Post ("/unlock", request, "application/x-www-form-urlencoded");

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

double unlocksPerSecond (int port, int clients, double seconds)
{
    return unlocksPerSecond (std::vector<int> { port }, clients, seconds);
}

using Check = std::function<bool()>;

// Checks a second from threads of this process, each checking one after another for the time given.
double checksInThreads (const Check& check, int threads, double seconds)
{
    std::atomic<long> checks { 0 };
    std::atomic<bool> failed { false };
    auto end = Clock::now() + std::chrono::duration<double> (seconds);
    std::vector<std::thread> workers;

    for (auto i = 0; i < threads; ++i)
        workers.emplace_back (
            [&]
            {
                while (Clock::now() < end)
                {
                    failed = failed || ! check();
                    ++checks;
                }
            });

    for (auto& worker : workers)
        worker.join();

    if (failed)
        std::fprintf (stderr, "unlock_benchmark: a check did not match\n");

    return (double) checks / seconds;
}

// The same from as many processes, forked from this one while it runs no other thread.
double checksInProcesses (const Check& check, int processes, double seconds)
{
    int results[2];

    if (pipe (results) != 0)
        return 0;

    for (auto i = 0; i < processes; ++i)
    {
        if (fork() == 0)
        {
            close (results[0]);
            long checks = 0;
            auto end = Clock::now() + std::chrono::duration<double> (seconds);

            while (Clock::now() < end)
                checks += check() ? 1 : -1000000;

            _exit (write (results[1], &checks, sizeof (checks)) == sizeof (checks) ? 0 : 1);
        }
    }

    close (results[1]);
    long total = 0, checks = 0;

    for (auto i = 0; i < processes && read (results[0], &checks, sizeof (checks)) == sizeof (checks); ++i)
        total += checks;

    close (results[0]);

    while (wait (nullptr) > 0)
    {
    }

    if (total < 0)
        std::fprintf (stderr, "unlock_benchmark: a check did not match\n");

    return (double) total / seconds;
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

// The cores this process may run on, which a machine's cpuset may make fewer than it has.
cpu_set_t allowedCores()
{
    static const cpu_set_t allowed = []
    {
        cpu_set_t cores;
        CPU_ZERO (&cores);
        sched_getaffinity (0, sizeof (cores), &cores);
        return cores;
    }();

    return allowed;
}

size_t firstAllowedCore()
{
    auto allowed = allowedCores();

    for (size_t core = 0; core < CPU_SETSIZE; ++core)
        if (CPU_ISSET (core, &allowed))
            return core;

    return 0;
}

// The server on the first core this process may use, and the clients on the others; or all of them,
// for both, when alone is false.
double serve (const std::string& db, bool alone, int clients, double seconds)
{
    std::vector<std::string> args { "--db", db, "--listen", "127.0.0.1:0" };
    auto clientCores = allowedCores();

    if (alone)
        CPU_CLR (firstAllowedCore(), &clientCores);

    UnlockServer server (args, alone ? std::to_string (firstAllowedCore()) : std::string());
    sched_setaffinity (0, sizeof (clientCores), &clientCores);

    if (server.port == 0)
    {
        std::fprintf (stderr, "unlock_benchmark: the server did not start:\n%s", server.log().c_str());
        std::exit (1);
    }

    unlocksPerSecond (server.port, clients, 1.0); // warm
    return unlocksPerSecond (server.port, clients, seconds);
}
// Unlocks a second from one server on every core and from four servers on the same cores and database,
// the clients spread over the four. All five run all the time, and the clients turn from the one to the
// four and back, the order changed pair by pair, so that a drift in the machine's speed hits both
// alike; the servers not asked hold no check's memory and take no time.
struct ServerPairs
{
    std::vector<double> one, four;
};

ServerPairs oneAgainstFour (const std::string& db, int pairs, int clients, double seconds,
                            const std::vector<std::string>& emails)
{
    std::vector<std::unique_ptr<UnlockServer>> started;
    std::vector<int> ports;

    for (auto i = 0; i < 5; ++i)
    {
        started.push_back (
            std::make_unique<UnlockServer> (std::vector<std::string> { "--db", db, "--listen", "127.0.0.1:0" }));

        if (started.back()->port == 0)
        {
            std::fprintf (stderr, "unlock_benchmark: a server did not start:\n%s", started.back()->log().c_str());
            std::exit (1);
        }

        ports.push_back (started.back()->port);
    }

    const std::vector<int> one { ports[0] }, four (ports.begin() + 1, ports.end());
    unlocksPerSecond (one, clients, 1.0, emails); // warm
    unlocksPerSecond (four, clients, 1.0, emails);
    ServerPairs figures;

    for (auto pair = 0; pair < pairs; ++pair)
    {
        for (auto count : pair % 2 == 0 ? std::vector<int> { 1, 4 } : std::vector<int> { 4, 1 })
            (count == 1 ? figures.one : figures.four)
                .push_back (unlocksPerSecond (count == 1 ? one : four, clients, seconds, emails));

        std::fprintf (stderr, "unlock_benchmark: pair %d of %d: one server %.1f, four %.1f unlocks a second\n",
                      pair + 1, pairs, figures.one.back(), figures.four.back());
    }

    return figures;
}

double medianOf (std::vector<double> values)
{
    std::sort (values.begin(), values.end());
    auto middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

double leastOf (const std::vector<double>& values)
{
    return *std::min_element (values.begin(), values.end());
}

// A licence for each client on the database, with the product.
bool addLicences (const std::string& db, const std::string& keyPath, const std::vector<std::string>& emails)
{
    if (unlockd ({ "product", "add", "--db", db, "--product", "com.example.synth", "--private-key", keyPath }).status !=
        0)
        return false;

    for (auto& email : emails)
        if (unlockd (
                { "licence", "add", "--db", db, "--product", "com.example.synth", "--email", email, "--machines", "1" },
                inputOf ("bench password\n"))
                .status != 0)
            return false;

    return true;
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

// The library alone, at the server's cost: checks in threads and in processes, libsodium's own check
// and the server's.
struct CheckFigures
{
    double oursInThreads, oursInProcesses, libsodiumInThreads, libsodiumInProcesses;
};

CheckFigures checksAtOnce (const std::string& hash, int at, double seconds)
{
    Check ours = [&] { return checkPassword ("bench password", &hash) == PasswordCheck::matches; };
    Check libsodium = [&] { return crypto_pwhash_str_verify (hash.c_str(), "bench password", 14) == 0; };
    return { checksInThreads (ours, at, seconds), checksInProcesses (ours, at, seconds),
             checksInThreads (libsodium, at, seconds), checksInProcesses (libsodium, at, seconds) };
}

// Pairs of one server and four on a PostgreSQL cluster of its own, a licence for each client.
bool measureServers (const std::string& keyPath, int pairs, int clients, double seconds, ServerPairs& figures)
{
    PostgresCluster cluster;

    if (! cluster.problem.empty())
    {
        std::fprintf (stderr, "unlock_benchmark: %s\n", cluster.problem.c_str());
        return false;
    }

    std::vector<std::string> emails;

    for (auto i = 0; i < clients; ++i)
        emails.push_back ("bench" + std::to_string (i) + "@example.com");

    if (! addLicences (cluster.url(), keyPath, emails))
    {
        std::fprintf (stderr, "unlock_benchmark: the licences could not be added on PostgreSQL\n");
        return false;
    }

    figures = oneAgainstFour (cluster.url(), pairs, clients, seconds, emails);
    return true;
}

void printServers (const ServerPairs& figures, const CheckFigures& checks, int cores)
{
    std::vector<double> ratios;

    for (size_t i = 0; i < figures.one.size(); ++i)
        ratios.push_back (figures.one[i] / figures.four[i]);

    std::printf ("| password checks a second, %d threads of one process / %d processes: the server's check | "
                 "%.1f / %.1f (%.2fx) |\n",
                 cores, cores, checks.oursInThreads, checks.oursInProcesses,
                 checks.oursInThreads / checks.oursInProcesses);
    std::printf ("| the same, libsodium's own check | %.1f / %.1f (%.2fx) |\n", checks.libsodiumInThreads,
                 checks.libsodiumInProcesses, checks.libsodiumInThreads / checks.libsodiumInProcesses);
    std::printf ("| unlocks a second, one server on all %d cores, PostgreSQL (least / median of %zu) | %.1f / %.1f |\n",
                 cores, figures.one.size(), leastOf (figures.one), medianOf (figures.one));
    std::printf ("| the same, four servers on those cores and that database | %.1f / %.1f |\n", leastOf (figures.four),
                 medianOf (figures.four));
    std::printf ("| one server / four servers, pair by pair (least / median) | %.2fx / %.2fx |\n", leastOf (ratios),
                 medianOf (ratios));
}

int main (int argc, char* argv[])
{
    auto serversOnly = argc > 1 && std::string (argv[1]) == "--servers";
    auto arguments = argv + (serversOnly ? 2 : 1);
    auto given = argc - (serversOnly ? 2 : 1);
    auto seconds = given > 0 ? std::atof (arguments[0]) : 10.0;
    auto pairs = given > 1 ? std::atoi (arguments[1]) : 3;

    if (seconds <= 0 || pairs < 1)
    {
        std::fprintf (stderr, "usage: unlock_benchmark [--servers] [SECONDS [PAIRS]]\n");
        return 2;
    }

    // A thousand connections of its own, and the server's.
    rlimit files {};

    if (getrlimit (RLIMIT_NOFILE, &files) == 0)
    {
        files.rlim_cur = files.rlim_max;
        setrlimit (RLIMIT_NOFILE, &files);
    }

    auto allowed = allowedCores();
    auto cores = CPU_COUNT (&allowed);
    ScratchFolder folder;
    auto db = folder.path + "/licences.db";
    auto keyPath = folder.path + "/product.private";
    copyFixtureKey ("rsa2048.private", keyPath);
    startPasswords();
    auto hash = hashPassword ("bench password");
    auto checks = checksAtOnce (hash, cores, std::min (seconds, 5.0));
    ServerPairs pairFigures;

    if (serversOnly)
    {
        if (! measureServers (keyPath, pairs, 2 * cores, seconds, pairFigures))
            return 1;

        std::printf ("| measure | value |\n|---|---|\n");
        printServers (pairFigures, checks, cores);
        return 0;
    }

    if (unlockd ({ "product", "add", "--db", db, "--product", "com.example.synth", "--private-key", keyPath }).status !=
            0 ||
        unlockd ({ "licence", "add", "--db", db, "--product", "com.example.synth", "--email", "bench@example.com",
                   "--machines", "1" },
                 inputOf ("bench password\n"))
                .status != 0)
        return 1;

    // The two costly steps of a request, in this process, as the server runs them.
    auto hashTime = medianMilliseconds (21, [&] { checkPassword ("bench password", &hash); });
    Key key;
    readKeyFile (keyPath, keyPath, true, key);
    Licence licence { "com.example.synth", "bench@example.com", "bench@example.com", "L1A2B3C4D5", {} };
    auto keyFileTime = medianMilliseconds (101, [&] { makeKeyFile (licence, key, juce::Time::getCurrentTime()); });

    auto oneCore = serve (db, true, 4, seconds);
    auto allCores = serve (db, false, 2 * cores, seconds);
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

    if (! measureServers (keyPath, pairs, 2 * cores, seconds, pairFigures))
        return 1;

    std::printf ("| measure | value |\n|---|---|\n");
    std::printf ("| unlocks a second, server on one core | %.1f |\n", oneCore);
    std::printf ("| unlocks a second, server on all %d cores | %.1f |\n", cores, allCores);
    printServers (pairFigures, checks, cores);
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
