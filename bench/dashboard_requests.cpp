// The vendor's dashboard as whole requests at a vendor's scale: the data of bench/dashboard_seed.cpp on
// SQLite and on PostgreSQL, the built rsahex-unlockd serving it on loopback, an owner signed in with a
// password and a TOTP code, and the medians of the overview, each kind of search and a customer's page
// against their targets.
// Run after scripts/build: build/dashboard_requests
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "dashboard_seed.h"
#include "unlock_server_process.h"
#include "vendor_visitor.h"

#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <random>
#include <stdexcept>

using namespace bench;

namespace
{
// One row of the table. The path is a function, called anew for each run, so that a search does
// not ask for the same thing each time.
struct Request
{
    const char* name;
    double target; // milliseconds
    int runs;
    std::function<std::string (std::mt19937&)> path;
};

// One request's result on one database. The median is over all the runs; status and stub are those
// of the last reply.
struct Figure
{
    double median = 0;
    int status = 0;
    bool stub = false; // answered, but not yet by the page that reads the dashboard
};

// From 0 to 99999, the numbers the seeded customers have.
std::string anyone (std::mt19937& random)
{
    return std::to_string ((long long) random() % licences);
}

// The order matters: measure gives one Figure for each entry in turn, and main joins the two by
// index. The first name must keep the word "overview", by which measure knows the page to look at
// for a chart. Spaces and the @ are written as %20 and %40, as the paths go out as they stand.
const std::vector<Request> requests {
    { "GET /vendor/ (the overview)", 100, 21, [] (std::mt19937&) { return std::string ("/vendor/"); } },
    { "GET /vendor/search?kind=address", 50, 101,
      [] (std::mt19937& r) { return "/vendor/search?kind=address&q=customer" + anyone (r); } },
    { "GET /vendor/search?kind=name", 50, 51,
      [] (std::mt19937& r) { return "/vendor/search?kind=name&q=tomer%20" + anyone (r); } },
    { "GET /vendor/search?kind=machine", 50, 101,
      [] (std::mt19937& r) { return "/vendor/search?kind=machine&q=m" + anyone (r); } },
    { "GET /vendor/search?kind=order", 50, 101,
      [] (std::mt19937& r) { return "/vendor/search?kind=order&q=ord" + std::to_string ((long long) r() % orders); } },
    { "GET /vendor/customer?email=", 20, 201,
      [] (std::mt19937& r) { return "/vendor/customer?email=customer" + anyone (r) + "%40example.com"; } },
};

// The first overview of the day counts and keeps the days of the last 12 months, once: timed apart.
std::vector<Figure> measure (const std::string& db, double& firstOverview)
{
    // Each database gets a server of its own, on a free port that the system picks.
    UnlockServer server ({ "--db", db, "--listen", "127.0.0.1:0" });

    if (server.port == 0)
        throw std::runtime_error ("the server did not start: " + server.log());

    Visitor visitor (server.port, 30);
    // Signing in comes before the clock starts, so its cost is in none of the figures.
    signIn (visitor);
    auto start = Clock::now();
    // Must be the first overview asked for, before the loop below, whose first entry asks for the
    // same page 21 times.
    visitor.get ("/vendor/");
    firstOverview = elapsedMilliseconds (start);
    // Seeded anew for each database, so both get the same paths in the same order.
    std::mt19937 random (7);
    std::vector<Figure> figures;

    for (auto& request : requests)
    {
        Figure figure;
        figure.median = medianMilliseconds (request.runs,
                                            [&] (int)
                                            {
                                                auto reply = visitor.get (request.path (random));
                                                figure.status = reply->status;
                                                // Only the overview is looked at: a reply without an
                                                // svg element is taken for a stub. The other pages
                                                // never set the flag.
                                                figure.stub =
                                                    std::string (request.name).find ("overview") != std::string::npos &&
                                                    reply->body.find ("<svg") == std::string::npos;
                                            });
        figures.push_back (figure);
    }

    // A server that ends with another status than 0 throws away this database's figures and,
    // through main's catch, ends the run.
    if (server.stop() != 0)
        throw std::runtime_error ("the server did not end well: " + server.log());

    return figures;
}

// Adds to the time whatever keeps it from counting, the status before the stub: 12.346 with status
// 200 gives "12.35 ms", with 404 "12.35 ms (answered 404)".
std::string shown (const Figure& figure)
{
    char text[64];
    std::snprintf (text, sizeof text, "%.2f ms", figure.median);
    return figure.status != 200 ? std::string (text) + " (answered " + std::to_string (figure.status) + ")"
           : figure.stub        ? std::string (text) + " (a stub here)"
                                : std::string (text);
}
} // namespace

int main()
{
    auto now = (long long) std::time (nullptr);
    ScratchFolder folder;
    PostgresCluster cluster;

    if (! cluster.problem.empty())
    {
        std::fprintf (stderr, "dashboard_requests: %s\n", cluster.problem.c_str());
        return 1;
    }

    std::vector<std::pair<std::string, std::string>> databases { { "SQLite", folder.path + "/licences.db" },
                                                                 { "PostgreSQL", cluster.url() } };
    std::vector<std::vector<Figure>> figures;
    // Filled by measure through its reference, at the same index as the database.
    double first[2] {};

    // Failures end the run through here, so that the server, the cluster and the folder are taken away.
    try
    {
        for (std::size_t i = 0; i < databases.size(); ++i)
        {
            auto& db = databases[i].second;
            auto added = unlockd ({ "product", "add", "--db", db, "--product", "com.example.synth", "--private-key",
                                    privateKeyIn (folder.path) });
            // The owner that signIn uses later, so it has to be there before measure. The password
            // goes in on standard input, not among the arguments.
            auto user = unlockd ({ "vendor", "user", "add", "--db", db, "--email", owner, "--role", "owner" },
                                 inputOf (ownerPassword + "\n"));

            if (added.status != 0 || user.status != 0)
                throw std::runtime_error ("product or vendor user add failed: " + added.err + user.err);

            fill (db, folder.path, now);
            figures.push_back (measure (db, first[i]));
        }
    }
    catch (const std::exception& failure)
    {
        std::fprintf (stderr, "dashboard_requests: %s\n", failure.what());
        return 1;
    }

    // Nothing goes to standard output before both databases are done, so figures[0] and figures[1]
    // are there for each row.
    std::printf ("| whole request | SQLite | PostgreSQL | target | met |\n|---|---|---|---|---|\n");
    std::printf ("| GET /vendor/, the first after the data was made | %.2f ms | %.2f ms | | |\n", first[0], first[1]);

    for (std::size_t r = 0; r < requests.size(); ++r)
    {
        auto& sqlite = figures[0][r];
        auto& postgres = figures[1][r];
        // Judged before the target: an error page or a stub may come back quickly, and its time
        // says nothing about the real page.
        auto answered = sqlite.status == 200 && postgres.status == 200 && ! sqlite.stub && ! postgres.stub;
        // Both databases have to be within the target, and equal counts as met: 48 ms and 52 ms
        // against 50 give "no".
        auto met = sqlite.median <= requests[r].target && postgres.median <= requests[r].target;
        std::printf ("| %s (median of %d) | %s | %s | %.0f ms | %s |\n", requests[r].name, requests[r].runs,
                     shown (sqlite).c_str(), shown (postgres).c_str(), requests[r].target,
                     ! answered ? "not yet: run after the merge"
                     : met      ? "yes"
                                : "no");
    }

    return 0;
}
