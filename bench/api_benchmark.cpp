// The vendor's API at a vendor's scale: 100,000 licences and 250,000 machines on SQLite and on
// PostgreSQL, a licence found by address, a page of 100, and reads a second from keep-alive clients.
// Run after scripts/build: build/api_benchmark [SECONDS]
#include "licence_store.h"
#include "passwords.h"
#include "unlock_server_process.h"

#include <nlohmann/json.hpp>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>

using namespace rsahex;

namespace
{
using Clock = std::chrono::steady_clock;

constexpr int licences = 100000;
constexpr int machines = 250000;

double elapsedMilliseconds (Clock::time_point start)
{
    return std::chrono::duration<double, std::milli> (Clock::now() - start).count();
}

// The licences through the vendor's own import, then the machines straight into the database: two and
// a half a licence, spread over them.
void fill (const std::string& db, const std::string& folder)
{
    auto csv = folder + "/licences.csv";
    std::ofstream out (csv);
    out << "product,email,user,machines,expires\n";

    for (auto i = 0; i < licences; ++i)
        out << "com.example.synth,customer" << i << "@example.com,Customer " << i << ",5,"
            << (i % 10 == 0 ? "2020-01-01" : "") << "\n";

    out.close();
    auto start = Clock::now();
    auto imported = runProgram (RSAHEX_UNLOCKD_EXECUTABLE, { "licence", "import", "--db", db, csv }, 600);

    if (imported.status != 0)
        throw std::runtime_error ("the import failed: " + imported.err);

    std::fprintf (stderr, "imported %d licences in %.1f s\n", licences, elapsedMilliseconds (start) / 1000);
    auto database = openDatabase (db);
    Transaction transaction (*database);

    for (auto i = 0; i < machines; ++i)
        database->query ("INSERT INTO machines (licence, machine, os, first_seen, last_seen) VALUES ($1, $2, 'Linux',"
                         " 1, 1)",
                         { (long long) (i % licences) + 1, "M" + std::to_string (i) });

    transaction.commit();
}

std::string get (httplib::Client& client, const std::string& path, const std::string& token)
{
    auto result = client.Get (path.c_str(), { { "Authorization", "Bearer " + token } });
    return result && result->status == 200 ? result->body : std::string();
}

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

struct Figures
{
    double byEmail, page, readsPerSecond, schemaCheck;
};

Figures measure (const std::string& db, double seconds)
{
    auto token = unlockd ({ "token", "add", "--db", db, "--name", "bench", "--read-only" }).out;
    token = token.substr (0, token.size() - 1);
    UnlockServer server ({ "--db", db, "--listen", "127.0.0.1:0" });

    if (server.port == 0)
        throw std::runtime_error ("the server did not start:\n" + server.log());

    httplib::Client client ("127.0.0.1", server.port);
    client.set_keep_alive (true);
    std::mt19937 random (7);
    auto anyone = [&] { return "customer" + std::to_string (random() % licences) + "%40example.com"; };
    auto failed = false;
    auto byEmail = medianMilliseconds (501,
                                       [&] (int)
                                       {
                                           auto body = get (client, "/api/v1/licences?email=" + anyone(), token);
                                           failed = failed || body.find ("\"items\":[{") == std::string::npos;
                                       });

    // Pages from cursors all over the table: the cursor is the number of the licence before the page.
    auto page =
        medianMilliseconds (201,
                            [&] (int)
                            {
                                auto after = std::to_string (random() % (licences - 100));
                                std::string cursor;
                                char encoded[64];
                                sodium_bin2base64 (encoded, sizeof (encoded), (const unsigned char*) after.data(),
                                                   after.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
                                auto body =
                                    get (client, std::string ("/api/v1/licences?limit=100&cursor=") + encoded, token);
                                failed = failed || nlohmann::json::parse (body)["items"].size() != 100;
                            });

    std::atomic<long> reads { 0 };
    auto end = Clock::now() + std::chrono::duration<double> (seconds);
    std::vector<std::thread> clients;

    for (auto t = 0; t < 16; ++t)
        clients.emplace_back (
            [&, t]
            {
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

    for (auto& thread : clients)
        thread.join();

    if (failed)
        std::fprintf (stderr, "api_benchmark: an answer was not the one asked for\n");

    server.stop();

    // What the server reads before each request, so that it stops answering once another has changed the schema.
    auto database = openDatabase (db);
    auto schemaCheck = medianMilliseconds (1001, [&] (int) { checkSchema (*database); });
    return { byEmail, page, (double) reads / seconds, schemaCheck };
}
} // namespace

int main (int argc, char* argv[])
{
    auto seconds = argc > 1 ? std::atof (argv[1]) : 5.0;
    startPasswords();
    ScratchFolder folder;
    PostgresCluster cluster;

    if (! cluster.problem.empty())
    {
        std::fprintf (stderr, "api_benchmark: %s\n", cluster.problem.c_str());
        return 1;
    }

    std::vector<std::pair<std::string, std::string>> databases { { "SQLite", folder.path + "/licences.db" },
                                                                 { "PostgreSQL", cluster.url() } };
    std::printf ("| measure | SQLite | PostgreSQL |\n|---|---|---|\n");
    std::vector<Figures> figures;

    // Failures end the run through here, so that the cluster and the folder are taken away.
    try
    {
        for (auto& [name, db] : databases)
        {
            auto added = unlockd ({ "product", "add", "--db", db, "--product", "com.example.synth", "--private-key",
                                    privateKeyIn (folder.path) });

            if (added.status != 0)
                throw std::runtime_error ("product add failed: " + added.err);

            fill (db, folder.path);
            figures.push_back (measure (db, seconds));
        }
    }
    catch (const std::exception& failure)
    {
        std::fprintf (stderr, "api_benchmark: %s\n", failure.what());
        return 1;
    }

    std::printf ("| a licence found by address, whole request (median of 501) | %.2f ms | %.2f ms |\n",
                 figures[0].byEmail, figures[1].byEmail);
    std::printf ("| a page of 100 licences (median of 201) | %.2f ms | %.2f ms |\n", figures[0].page, figures[1].page);
    std::printf ("| reads a second, 16 keep-alive clients | %.0f | %.0f |\n", figures[0].readsPerSecond,
                 figures[1].readsPerSecond);
    std::printf ("| the schema's version read before a request (median of 1001) | %.3f ms | %.3f ms |\n",
                 figures[0].schemaCheck, figures[1].schemaCheck);
    return 0;
}
