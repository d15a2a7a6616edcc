// The dashboard's reads at a vendor's scale: 100,000 licences, 250,000 machines and 1,000,000 audit
// rows on SQLite and on PostgreSQL (bench/dashboard_seed.cpp), and the medians of the overview, each kind of search and
// a customer's picture as library calls, with the CSV exports' times. Run after scripts/build:
// build/dashboard_benchmark
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "dashboard_seed.h"
#include "licence_store.h"
#include "passwords.h"
#include "unlock_server_process.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <random>
#include <stdexcept>

using namespace rsahex;

namespace
{
using namespace bench;

// One database's times, all in milliseconds. The rows at the end pick them by pointer to member,
// so a new measure needs a field here, a line in measure and a row in main.
struct Figures
{
    double firstOverview, overview, byAddress, byName, byMachine, byOrder, customer, exportLicences, exportAudit;
};

// Calls the store in this process, so the times leave out HTTP, sign-in and the making of pages.
// It expects a database just filled, on which no overview has yet been asked for.
Figures measure (const std::string& where, long long now)
{
    auto database = openDatabase (where);
    LicenceStore store (*database, "command:bench");
    std::mt19937 random (7);
    // Gives 0 to 99999, numbers that exist among the customers and among the 250,000 machines
    // alike. The fixed seed above makes both databases answer the same questions.
    auto anyone = [&] { return std::to_string ((long long) random() % licences); };
    // The sizes of the results are added up and printed at the end, so the results are used, and
    // searches that find nothing show as a low count.
    std::size_t hits = 0;
    Figures figures {};
    // Has to come before the median below: the first call does work that later ones find done, and
    // it can be timed once for each filling.
    auto first = Clock::now();
    hits += store.dashboard.overview (now).days.size();
    figures.firstOverview = elapsedMilliseconds (first);
    figures.overview = medianMilliseconds (21, [&] (int) { hits += store.dashboard.overview (now).days.size(); });
    // The capital C differs from the stored customerN, so a hit needs a search that ignores case.
    // A short number matches many: Customer123 is the start of customer123, customer1230 to 1239
    // and customer12300 to 12399, 111 addresses for a page of 50. A number of five digits matches
    // one.
    figures.byAddress = medianMilliseconds (
        201,
        [&] (int) { hits += store.dashboard.search (SearchKind::address, "Customer" + anyone(), {}, 50).hits.size(); });
    // The text starts inside the word Customer, so it is a part of the name and not its start.
    figures.byName = medianMilliseconds (
        51, [&] (int) { hits += store.dashboard.search (SearchKind::name, "tomer " + anyone(), {}, 50).hits.size(); });
    // The stored IDs begin with a capital M. m12345 is the start of M12345 and of M123450 to
    // M123459, eleven machines.
    figures.byMachine = medianMilliseconds (
        201, [&] (int) { hits += store.dashboard.search (SearchKind::machine, "m" + anyone(), {}, 50).hits.size(); });
    // The orders are ord0 to ord19999, fewer than the licences, so the number is drawn from their
    // own range.
    figures.byOrder = medianMilliseconds (
        201,
        [&] (int)
        {
            hits += store.dashboard
                        .search (SearchKind::order, "ord" + std::to_string ((long long) random() % orders), {}, 50)
                        .hits.size();
        });
    figures.customer =
        medianMilliseconds (201,
                            [&] (int)
                            {
                                // The capital in the domain again differs from the stored address,
                                // so the lookup has to bring both to one form.
                                auto customer = store.dashboard.customer ("customer" + anyone() + "@Example.com", now);
                                hits += customer.audit.events.size();
                            });
    long long bytes = 0;
    auto start = Clock::now();
    // The export hands its text over piece by piece and the callback only counts it, so no file's
    // writing is in the time.
    store.dashboard.exportLicences ([&] (const std::string& piece) { bytes += (long long) piece.size(); }, now);
    figures.exportLicences = elapsedMilliseconds (start);
    start = Clock::now();
    store.dashboard.exportAuditTrail ([&] (const std::string& piece) { bytes += (long long) piece.size(); });
    figures.exportAudit = elapsedMilliseconds (start);
    std::fprintf (stderr, "%zu hits, %lld bytes exported\n", hits, bytes);
    return figures;
}
} // namespace

int main()
{
    // Read once and used to fill and to measure both databases, so the ages of their rows are the
    // same.
    auto now = (long long) std::time (nullptr);
    startPasswords();
    ScratchFolder folder;
    PostgresCluster cluster;

    if (! cluster.problem.empty())
    {
        std::fprintf (stderr, "dashboard_benchmark: %s\n", cluster.problem.c_str());
        return 1;
    }

    std::vector<std::pair<std::string, std::string>> databases { { "SQLite", folder.path + "/licences.db" },
                                                                 { "PostgreSQL", cluster.url() } };
    std::vector<Figures> figures;

    // Failures end the run through here, so that the cluster and the folder are taken away.
    try
    {
        // The product has to exist before fill imports licences for it, and measure needs the
        // filled tables. PostgreSQL starts only when SQLite is done, so the two do not load the
        // machine together.
        for (auto& [name, db] : databases)
        {
            auto added = unlockd ({ "product", "add", "--db", db, "--product", "com.example.synth", "--private-key",
                                    privateKeyIn (folder.path) });

            if (added.status != 0)
                throw std::runtime_error ("product add failed: " + added.err);

            fill (db, folder.path, now);
            figures.push_back (measure (db, now));
        }
    }
    catch (const std::exception& failure)
    {
        std::fprintf (stderr, "dashboard_benchmark: %s\n", failure.what());
        return 1;
    }

    // The pointer to member takes the same figure from both databases, so a row's two columns
    // cannot come from different measures.
    auto row = [&] (const char* what, double Figures::*field)
    { std::printf ("| %s | %.2f ms | %.2f ms |\n", what, figures[0].*field, figures[1].*field); };
    // Printed after all the measuring, so a failed run leaves no table on standard output.
    std::printf ("| library call | SQLite | PostgreSQL |\n|---|---|---|\n");
    row ("the first overview, which counts and keeps the days of the last 12 months", &Figures::firstOverview);
    row ("the overview (median of 21)", &Figures::overview);
    row ("search by the start of an address, a page of 50 (median of 201)", &Figures::byAddress);
    row ("search by a part of a name, a page of 50 (median of 51)", &Figures::byName);
    row ("search by the start of a machine ID (median of 201)", &Figures::byMachine);
    row ("search by a shop's order (median of 201)", &Figures::byOrder);
    row ("a customer's picture (median of 201)", &Figures::customer);
    row ("CSV of every licence", &Figures::exportLicences);
    row ("CSV of the whole audit trail", &Figures::exportAudit);
    return 0;
}
