// The vendor's API at a vendor's scale: 100,000 licences and 250,000 machines on SQLite and on
// PostgreSQL, the import that makes them, a licence found by address, a page of 100, and reads a
// second from keep-alive clients, ours and wrk's.
// Run after scripts/build: build/api_benchmark [SECONDS]
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "licence_store.h"
#include "passwords.h"
#include "unlock_server_process.h"

#include <nlohmann/json.hpp>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>

using namespace rsahex;

namespace
{
using Clock = std::chrono::steady_clock;

// Sets the size of the import, the spread of the machines and the range of the random addresses,
// so an address drawn from 0 to 99999 belongs to an imported licence. The last table's text spells
// the number out and does not follow a change here.
constexpr int licences = 100000;
constexpr int machines = 250000;

// A steady clock does not jump when the system's time is set, and the double keeps fractions of a
// millisecond, which the quickest measures need.
double elapsedMilliseconds (Clock::time_point start)
{
    return std::chrono::duration<double, std::milli> (Clock::now() - start).count();
}

// The licences through the vendor's own import, then the machines straight into the database: two and
// a half a licence, spread over them. The import's seconds.
double fill (const std::string& db, const std::string& folder)
{
    auto csv = folder + "/licences.csv";
    std::ofstream out (csv);
    out << "product,email,user,machines,expires\n";

    // One licence in ten gets a past date: customer0 and customer10 have 2020-01-01, customer1 to
    // customer9 an empty last column.
    for (auto i = 0; i < licences; ++i)
        out << "com.example.synth,customer" << i << "@example.com,Customer " << i << ",5,"
            << (i % 10 == 0 ? "2020-01-01" : "") << "\n";

    // Another process reads the file next, so what is still buffered has to reach it first.
    out.close();
    auto start = Clock::now();
    auto imported = runProgram (RSAHEX_UNLOCKD_EXECUTABLE, { "licence", "import", "--db", db, csv }, 600);

    if (imported.status != 0)
        throw std::runtime_error ("the import failed: " + imported.err);

    // Taken before the machines go in, so the figure covers the import's process from start to end
    // and nothing of the inserts below.
    auto importSeconds = elapsedMilliseconds (start) / 1000;
    std::fprintf (stderr, "imported %d licences in %.1f s\n", licences, importSeconds);
    auto database = openDatabase (db);
    Transaction transaction (*database);

    // Machine 0 goes to licence 1, machine 99999 to licence 100000, and machine 100000 to licence
    // 1 again. Licences 1 to 50000 so end with three machines and the others with two, within the
    // five the import allows. It relies on the import numbering the licences from 1 without gaps.
    for (auto i = 0; i < machines; ++i)
        database->query ("INSERT INTO machines (licence, machine, os, first_seen, last_seen) VALUES ($1, $2, 'Linux',"
                         " 1, 1)",
                         { (long long) (i % licences) + 1, "M" + std::to_string (i) });

    transaction.commit();
    return importSeconds;
}

// No answer and any status but 200 both come back as an empty string, so callers judge success by
// the body alone.
std::string get (httplib::Client& client, const std::string& path, const std::string& token)
{
    auto result = client.Get (path.c_str(), { { "Authorization", "Bearer " + token } });
    return result && result->status == 200 ? result->body : std::string();
}

// Times each run apart, sorts the times and takes the middle one, so a few slow runs do not move
// the figure: of 501 runs it is the one at index 250. An even count would give the upper of the
// two middle times. There must be at least one run. The step gets the run's number, from 0.
template <typename Step>
double medianMilliseconds (int runs, Step step)
{
    std::vector<double> times;

    for (auto i = 0; i < runs; ++i)
    {
        auto start = Clock::now();
        step (i);
        times.push_back (elapsedMilliseconds (start));
    }

    std::sort (times.begin(), times.end());
    return times[times.size() / 2];
}

// Requests a second as wrk counts them, from 32 keep-alive connections on 4 threads, each request a
// random licence's address when it reads by address, else a path the server does not have; 0 when wrk
// cannot run.
double wrkPerSecond (int port, const std::string& folder, const std::string& token, bool byEmail, double seconds)
{
    // Lua's math.random includes both its ends, hence licences - 1: the script draws from 0 to
    // 99999. The stream is a temporary, closed at the end of its statement, so the script is whole
    // before wrk loads it.
    auto script = folder + "/by-email.lua";
    std::ofstream (script) << "math.randomseed (7)\n"
                              "request = function ()\n"
                              "    return wrk.format (\"GET\", \"/api/v1/licences?email=customer\" .. math.random (0, "
                           << licences - 1
                           << ") .. \"%40example.com\")\n"
                              "end\n";
    // wrk takes whole seconds here, at least one: 0.5 becomes 1s and 2.9 becomes 2s.
    std::vector<std::string> args { "-t4", "-c32", "-d" + std::to_string (std::max (1, (int) seconds)) + "s" };

    // The script replaces the path of each request, so the address below then gives wrk only the
    // host and port. Without it wrk asks for the missing path over and over, with no token.
    if (byEmail)
        args.insert (args.end(), { "-s", script, "-H", "Authorization: Bearer " + token });

    args.push_back ("http://127.0.0.1:" + std::to_string (port) + (byEmail ? "/" : "/nothing-here"));
    auto ran = runProgram ("/usr/bin/wrk", args, (int) seconds + 30);
    auto rate = ran.out.find ("Requests/sec:");

    // The rate's position is used as an offset below, so output without that line has to leave
    // here. The benchmark goes on with a 0 in the table.
    if (ran.status != 0 || rate == std::string::npos)
    {
        std::fprintf (stderr, "api_benchmark: wrk did not run (Debian's wrk): %s\n", ran.err.c_str());
        return 0;
    }

    // Every answer a 200 when reading, and none when asking for what is not there.
    if (byEmail == (ran.out.find ("Non-2xx") != std::string::npos))
        std::fprintf (stderr, "api_benchmark: wrk was not answered as it should be:\n%s", ran.out.c_str());

    // 13 is the length of "Requests/sec:", and atof skips the spaces after it: "Requests/sec:
    // 8123.45" gives 8123.45.
    return std::atof (ran.out.c_str() + rate + 13);
}

// One database's results: import in seconds, byEmail, page and schemaCheck in milliseconds, the
// other three in requests a second. They are filled by position at the end of measure, and as all
// are doubles the compiler would not notice two of them swapped.
struct Figures
{
    double import, byEmail, page, readsPerSecond, wrkReads, wrkMissing, schemaCheck;
};

// Times the filled database through a server of its own: single requests first, then 16 threads,
// then wrk, so that no load runs beside the medians. The import's seconds are only passed through
// into the result.
Figures measure (const std::string& db, const std::string& folder, double seconds, double importSeconds)
{
    auto token = unlockd ({ "token", "add", "--db", db, "--name", "bench", "--read-only" }).out;
    // The last character of the command's output is left out, as the token goes into an HTTP
    // header, where a line end cannot stand.
    token = token.substr (0, token.size() - 1);
    // Port 0 lets the system choose a free port, which server.port then tells; 0 there means that
    // the server did not start.
    UnlockServer server ({ "--db", db, "--listen", "127.0.0.1:0" });

    if (server.port == 0)
        throw std::runtime_error ("the server did not start:\n" + server.log());

    httplib::Client client ("127.0.0.1", server.port);
    // One connection serves all the runs, so the medians leave out the cost of opening one for
    // each request.
    client.set_keep_alive (true);
    // The seed is fixed, so both databases are asked for the same addresses and the same pages in
    // the same order.
    std::mt19937 random (7);
    auto anyone = [&] { return "customer" + std::to_string (random() % licences) + "%40example.com"; };
    // Gathered over all the runs and told once after the load. It does not stop the benchmark.
    auto failed = false;
    auto byEmail = medianMilliseconds (501,
                                       [&] (int)
                                       {
                                           auto body = get (client, "/api/v1/licences?email=" + anyone(), token);
                                           // An opening brace right after the bracket means at
                                           // least one licence was found; an empty list, or the
                                           // empty body of a failed request, counts as a failure.
                                           failed = failed || body.find ("\"items\":[{") == std::string::npos;
                                       });

    // Pages from cursors all over the table: the cursor is the number of the licence before the page.
    auto page =
        medianMilliseconds (201,
                            [&] (int)
                            {
                                // Leaves 100 licences after the highest cursor: 99899 is followed
                                // by 99900 to 99999, so a full page is due wherever the cursor
                                // falls.
                                auto after = std::to_string (random() % (licences - 100));
                                std::string cursor;
                                char encoded[64];
                                // The number's decimal digits are what is encoded. At most five
                                // digits make seven characters and the closing null, well within
                                // the 64.
                                sodium_bin2base64 (encoded, sizeof (encoded), (const unsigned char*) after.data(),
                                                   after.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
                                auto body =
                                    get (client, std::string ("/api/v1/licences?limit=100&cursor=") + encoded, token);
                                // A failed request gives an empty body, which is not JSON: parse
                                // throws, and main's catch ends the run.
                                failed = failed || nlohmann::json::parse (body)["items"].size() != 100;
                            });

    // Atomic because 16 threads add to it.
    std::atomic<long> reads { 0 };
    auto end = Clock::now() + std::chrono::duration<double> (seconds);
    std::vector<std::thread> clients;

    for (auto t = 0; t < 16; ++t)
        clients.emplace_back (
            [&, t]
            {
                // A client for each thread gives it a connection of its own, so the requests run
                // side by side. The thread's number, captured by value as the loop goes on
                // changing it, seeds its generator, so the threads ask for different addresses.
                httplib::Client own ("127.0.0.1", server.port);
                own.set_keep_alive (true);
                std::mt19937 mine ((unsigned) t);

                while (Clock::now() < end)
                    if (! get (own,
                               "/api/v1/licences?email=customer" + std::to_string (mine() % licences) +
                                   "%40example.com",
                               token)
                              .empty())
                        ++reads;
            });

    // The threads use the token, the counter and the server by reference, so they must end before
    // the count is read and before anything here goes away.
    for (auto& thread : clients)
        thread.join();

    if (failed)
        std::fprintf (stderr, "api_benchmark: an answer was not the one asked for\n");

    // Both wrk runs need the server still up. It is stopped before the schema check, which then
    // has the database to itself.
    auto wrkReads = wrkPerSecond (server.port, folder, token, true, seconds);
    auto wrkMissing = wrkPerSecond (server.port, folder, token, false, seconds);
    server.stop();

    // What the server reads before each request, so that it stops answering once another has changed the schema.
    auto database = openDatabase (db);
    // Called in this process on one open connection, so the figure holds the check alone, without
    // HTTP.
    auto schemaCheck = medianMilliseconds (1001, [&] (int) { checkSchema (*database); });
    return { importSeconds, byEmail, page, (double) reads / seconds, wrkReads, wrkMissing, schemaCheck };
}
} // namespace

int main (int argc, char* argv[])
{
    auto seconds = argc > 1 ? std::atof (argv[1]) : 5.0;
    startPasswords();
    ScratchFolder folder;
    PostgresCluster cluster;

    // Checked before anything is printed, so a machine that cannot run PostgreSQL gets the reason
    // and no half table.
    if (! cluster.problem.empty())
    {
        std::fprintf (stderr, "api_benchmark: %s\n", cluster.problem.c_str());
        return 1;
    }

    // The order is that of the table's columns: figures[0] is SQLite and figures[1] PostgreSQL in
    // each row below.
    std::vector<std::pair<std::string, std::string>> databases { { "SQLite", folder.path + "/licences.db" },
                                                                 { "PostgreSQL", cluster.url() } };
    std::printf ("| measure | SQLite | PostgreSQL |\n|---|---|---|\n");
    std::vector<Figures> figures;

    // Failures end the run through here, so that the cluster and the folder are taken away.
    try
    {
        for (auto& [name, db] : databases)
        {
            // Comes before fill, as each row of the import names this product.
            auto added = unlockd ({ "product", "add", "--db", db, "--product", "com.example.synth", "--private-key",
                                    privateKeyIn (folder.path) });

            if (added.status != 0)
                throw std::runtime_error ("product add failed: " + added.err);

            auto importSeconds = fill (db, folder.path);
            figures.push_back (measure (db, folder.path, seconds, importSeconds));
        }
    }
    catch (const std::exception& failure)
    {
        std::fprintf (stderr, "api_benchmark: %s\n", failure.what());
        return 1;
    }

    // Reached only when both databases were measured, so both entries exist. After a failure the
    // heading is all that standard output holds.
    std::printf ("| importing 100,000 licences, one transaction | %.1f s | %.1f s |\n", figures[0].import,
                 figures[1].import);
    std::printf ("| a licence found by address, whole request (median of 501) | %.2f ms | %.2f ms |\n",
                 figures[0].byEmail, figures[1].byEmail);
    std::printf ("| a page of 100 licences (median of 201) | %.2f ms | %.2f ms |\n", figures[0].page, figures[1].page);
    std::printf ("| reads a second, 16 keep-alive clients | %.0f | %.0f |\n", figures[0].readsPerSecond,
                 figures[1].readsPerSecond);
    std::printf ("| found by address a second, wrk's 32 keep-alive connections | %.0f | %.0f |\n", figures[0].wrkReads,
                 figures[1].wrkReads);
    std::printf ("| 404s a second, the same | %.0f | %.0f |\n", figures[0].wrkMissing, figures[1].wrkMissing);
    std::printf ("| the schema's version read before a request (median of 1001) | %.3f ms | %.3f ms |\n",
                 figures[0].schemaCheck, figures[1].schemaCheck);
    return 0;
}
