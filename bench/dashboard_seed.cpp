// The dashboard's benchmarks' data, made the same for each of them.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "dashboard_seed.h"

#include "licence_store.h"
#include "unlock_server_process.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

using namespace rsahex;

namespace bench
{
namespace
{
// The numbers from first, count of them, as rows of a column g, on either database.
std::string series (Database& db, long long count, long long first = 0)
{
    auto from = std::to_string (first), last = std::to_string (first + count - 1);
    return db.isPostgres() ? "generate_series (" + from + "::bigint, " + last + ") AS g"
                           : "(WITH RECURSIVE s (g) AS (SELECT " + from + " UNION ALL SELECT g + 1 FROM s WHERE g < " +
                                 last + ") SELECT g FROM s)";
}
} // namespace

// Machines, orders, mail and the rest of the audit trail are spread over the last two years.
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

    // The server's limits on a statement's time, and the library's on the wait for its answer, are for
    // requests, not for filling tables: a statement_timeout of the connection's own lifts both.
    setenv ("PGOPTIONS", "-c statement_timeout=0", 1);
    auto database = openDatabase (where);
    unsetenv ("PGOPTIONS");
    auto& db = *database;
    auto at = [&] (const char* step) { return std::to_string (now) + " - (g * " + step + ") % 63072000"; };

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
    // Nine customers in ten have set their account's password, as the mailed link asks them to.
    db.query ("INSERT INTO accounts (email_key, password_hash, set_at) SELECT 'customer' || g || '@example.com',"
              " '$argon2id$v=19$m=65536,t=2,p=1$seeded', " +
              std::to_string (now) + " FROM " + series (db, licences) + " WHERE g % 10 <> 9");
    db.query ("UPDATE licences SET by_account = 1 WHERE email_key IN (SELECT email_key FROM accounts)");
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
} // namespace bench
