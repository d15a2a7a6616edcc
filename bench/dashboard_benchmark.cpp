// The dashboard's reads at a vendor's scale: 100,000 licences, 250,000 machines and 1,000,000 audit
// rows on SQLite and on PostgreSQL, and the medians of the overview, each kind of search and a
// customer's picture as library calls, with the CSV exports' times.
// Run after scripts/build: build/dashboard_benchmark
#include "licence_store.h"
#include "passwords.h"
#include "unlock_server_process.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <random>
#include <stdexcept>

using namespace rsahex;

namespace
{
using Clock = std::chrono::steady_clock;

constexpr long long licences = 100000, machines = 250000, events = 1000000, orders = 20000;

double elapsedMilliseconds (Clock::time_point start)
{
    return std::chrono::duration<double, std::milli> (Clock::now() - start).count();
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

// The numbers from first, count of them, as rows of a column g, on either database.
std::string series (Database& db, long long count, long long first = 0)
{
    auto from = std::to_string (first), last = std::to_string (first + count - 1);
    return db.isPostgres() ? "generate_series (" + from + "::bigint, " + last + ") AS g"
                           : "(WITH RECURSIVE s (g) AS (SELECT " + from + " UNION ALL SELECT g + 1 FROM s WHERE g < " +
                                 last + ") SELECT g FROM s)";
}

// The licences through the vendor's own import (each with its event), then machines, orders, mail
// and the rest of the audit trail straight into the tables, spread over the last two years.
void fill (const std::string& where, const std::string& folder, long long now)
{
    auto csv = folder + "/licences.csv";
    std::ofstream out (csv);
    out << "product,email,user,machines,expires\n";

    for (auto i = 0; i < licences; ++i)
        out << "com.example.synth,customer" << i << "@example.com,Customer " << i << ",5,"
            << (i % 10 == 0 ? "2020-01-01" : "") << "\n";

    out.close();
    auto start = Clock::now();
    auto imported = runProgram (RSAHEX_UNLOCKD_EXECUTABLE, { "licence", "import", "--db", where, csv }, 600);

    if (imported.status != 0)
        throw std::runtime_error ("the import failed: " + imported.err);

    auto database = openDatabase (where);
    auto& db = *database;
    auto at = [&] (const char* step) { return std::to_string (now) + " - (g * " + step + ") % 63072000"; };
    // The server's limit on a statement's time is for requests, not for filling tables.
    if (db.isPostgres())
        db.query ("SET statement_timeout = 0");

    Transaction transaction (db);
    db.query ("INSERT INTO machines (licence, machine, os, first_seen, last_seen) SELECT 1 + g % 100000, 'M' || g,"
              " 'Linux', " +
              at ("7919") + ", " + std::to_string (now) + " FROM " + series (db, machines));
    db.query ("INSERT INTO orders (store, order_id, licence, machines, made_licence, refunded, at) SELECT 'generic',"
              " 'ord' || g, 1 + (g * 5) % 100000, 2, 0, NULL, " +
              at ("3001") + " FROM " + series (db, orders));
    db.query (
        "INSERT INTO mail (kind, licence, to_address, created, tries, next_try, sent) SELECT 'set-password', 1 + g,"
        " 'customer' || g || '@example.com', 1, 0, 1, 2 FROM " +
        series (db, licences));
    // A hundred thousand at a time.
    for (long long first = 0; first < events - licences - 2; first += 100000)
        db.query (
            "INSERT INTO events (at, actor, action, licence, product, email, email_key, before_state, after_state)"
            " SELECT " +
            at ("104729") +
            ", 'client:127.0.0.1', CASE g % 10 WHEN 0 THEN 'store-purchase' WHEN 1 THEN 'store-refund-revoke'"
            " WHEN 2 THEN 'licence-update' WHEN 3 THEN 'wrong-password' WHEN 4 THEN 'machine-free' ELSE"
            " 'machine-add' END, 1 + g % 100000, 'com.example.synth', 'customer' || (g % 100000) ||"
            " '@example.com', 'customer' || (g % 100000) || '@example.com', NULL, '{\"machine\":\"M1\"}' FROM " +
            series (db, std::min (100000LL, events - licences - 2 - first), first));
    transaction.commit();

    // PostgreSQL's autovacuum would have read the tables' statistics, and marked their pages visible to
    // all for scans of the indexes alone, by now; SQLite is left as the server leaves it, without ANALYZE.
    if (db.isPostgres())
    {
        db.query ("VACUUM ANALYZE");
    }

    std::fprintf (stderr, "filled %s in %.1f s\n", where.c_str(), elapsedMilliseconds (start) / 1000);
}

struct Figures
{
    double overview, byAddress, byName, byMachine, byOrder, customer, exportLicences, exportAudit;
};

Figures measure (const std::string& where, long long now)
{
    auto database = openDatabase (where);
    LicenceStore store (*database, "command:bench");
    std::mt19937 random (7);
    auto anyone = [&] { return std::to_string ((long long) random() % licences); };
    std::size_t hits = 0;
    Figures figures {};
    figures.overview = medianMilliseconds (21, [&] (int) { hits += store.dashboard.overview (now).days.size(); });
    figures.byAddress = medianMilliseconds (
        201,
        [&] (int) { hits += store.dashboard.search (SearchKind::address, "Customer" + anyone(), {}, 50).hits.size(); });
    figures.byName = medianMilliseconds (
        51, [&] (int) { hits += store.dashboard.search (SearchKind::name, "tomer " + anyone(), {}, 50).hits.size(); });
    figures.byMachine = medianMilliseconds (
        201, [&] (int) { hits += store.dashboard.search (SearchKind::machine, "m" + anyone(), {}, 50).hits.size(); });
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
                                auto customer = store.dashboard.customer ("customer" + anyone() + "@Example.com", now);
                                hits += customer.audit.events.size();
                            });
    long long bytes = 0;
    auto start = Clock::now();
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

    auto row = [&] (const char* what, double Figures::*field)
    { std::printf ("| %s | %.2f ms | %.2f ms |\n", what, figures[0].*field, figures[1].*field); };
    std::printf ("| library call | SQLite | PostgreSQL |\n|---|---|---|\n");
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
