// The vendor's tools at a million licences and five million events, as whole processes and requests.
// SPDX-License-Identifier: AGPL-3.0-or-later
// 1,000,000 licences imported on PostgreSQL and on SQLite, 5,000,000 audit events on PostgreSQL, and the
// figures of each tool that reads them whole, against the built rsahex-unlockd on loopback.
// Run after scripts/build: build/scale_benchmark (or bench/run --scale). About ten minutes; --import runs the
// two imports alone.
#include "dashboard_seed.h"
#include "unlock_server_process.h"
#include "vendor_visitor.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <random>
#include <spawn.h>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// POSIX leaves it to the program to declare this. It hands the command started below the same
// environment as this process has.
extern char** environ;

using namespace bench;

namespace
{
// This benchmark's own sizes, apart from the smaller ones in dashboard_seed.h. The import writes
// one event for each licence, so the difference, 4,000,000, is what is added later to reach the
// full count.
constexpr long long licenceCount = 1000000, eventCount = 5000000;

// What one finished command used: seconds by the clock, from before its start to its end, not
// processor time.
struct Ran
{
    double seconds = 0;
    long long kilobytes = 0; // the most memory the process held
};

// A command of the server's, its output into a file (or thrown away): its time and its memory, as the
// kernel counted them.
Ran timed (const std::vector<std::string>& args, const std::string& output = "/dev/null")
{
    // Owns the strings that argv points into, so it must stay unchanged from the loop below until
    // the command has started.
    std::vector<std::string> all { RSAHEX_UNLOCKD_EXECUTABLE };
    all.insert (all.end(), args.begin(), args.end());
    std::vector<char*> argv;

    for (auto& arg : all)
        argv.push_back (arg.data());

    // The argument list ends with a null pointer, by which the new program finds its end.
    argv.push_back (nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init (&files);
    // The child opens the file itself, so the output does not pass through this process and its
    // reading costs the command nothing. An older file is emptied first.
    posix_spawn_file_actions_addopen (&files, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // A command that tried to read would find the end of input at once instead of waiting on the
    // terminal.
    posix_spawn_file_actions_addopen (&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    auto start = Clock::now();

    if (posix_spawn (&pid, argv[0], &files, nullptr, argv.data(), environ) != 0)
        throw std::runtime_error ("cannot start " + all[0]);

    posix_spawn_file_actions_destroy (&files);
    int status = 0;
    rusage usage {};
    // wait4 gives the usage of this one child, where getrusage would mix in the other commands
    // already run. On Linux ru_maxrss is in kilobytes.
    wait4 (pid, &status, 0, &usage);
    Ran ran { elapsedMilliseconds (start) / 1000, usage.ru_maxrss };

    // Death by a signal counts as failure as well as a status other than 0. The message takes the
    // first two words, so args must hold at least two.
    if (! WIFEXITED (status) || WEXITSTATUS (status) != 0)
        throw std::runtime_error (args[0] + " " + args[1] + " failed");

    return ran;
}

// Reads the process's memory now in use from Linux's /proc. The number starts after the six
// characters of "VmRSS:", and atoll skips the blanks and stops at the unit, so "VmRSS:   51200 kB"
// gives 51200. Without such a line, as when the process is gone, it gives 0.
long long residentKilobytes (pid_t pid)
{
    std::ifstream status ("/proc/" + std::to_string (pid) + "/status");
    std::string line;

    while (std::getline (status, line))
        if (line.rfind ("VmRSS:", 0) == 0)
            return std::atoll (line.c_str() + 6);

    return 0;
}

// One export as its reader saw it. grownKilobytes is the highest memory sampled during the
// download less that just before it, so it can be 0 but not negative.
struct Download
{
    double firstByte = 0, whole = 0; // seconds
    long long bytes = 0, lines = 0, grownKilobytes = 0;
};

// A file the server writes, read as it comes, and how much the server grew meanwhile.
Download download (Visitor& visitor, int port, pid_t server, const std::string& path)
{
    // A client apart from the visitor's, with a long read timeout for big files; the visitor lends
    // only the headers of its signed-in session.
    httplib::Client client ("127.0.0.1", port);
    client.set_read_timeout (600, 0);
    // Taken before the request goes out, so that what the server takes up for it counts as growth.
    // It is the first value of the highest too.
    auto before = residentKilobytes (server);
    std::atomic<long long> most { before };
    std::atomic<bool> done { false };
    // Samples the server every 20 ms beside the download, so a peak shorter than that can be
    // missed. Only this thread changes the highest value, so reading and storing it in two steps
    // loses nothing.
    std::thread watch (
        [&]
        {
            while (! done)
            {
                most = std::max (most.load(), residentKilobytes (server));
                std::this_thread::sleep_for (std::chrono::milliseconds (20));
            }
        });
    Download result;
    auto start = Clock::now();
    // The callback gets the body as it arrives and keeps only counts, so a large file does not
    // fill this process's memory. Returning true asks for more.
    auto reply = client.Get (path, visitor.headers(),
                             [&] (const char* data, size_t length)
                             {
                                 // No bytes are counted yet only at the first piece, so the time
                                 // is set once.
                                 if (result.bytes == 0)
                                     result.firstByte = elapsedMilliseconds (start) / 1000;

                                 result.bytes += (long long) length;
                                 result.lines += std::count (data, data + length, '\n');
                                 return true;
                             });
    // Read before the watcher is joined, which may sleep up to 20 ms more.
    result.whole = elapsedMilliseconds (start) / 1000;
    done = true;
    // The flag has to be set first, or the watcher would not end. The join has to come before the
    // throw below, as destroying a thread that is still joinable ends the whole program.
    watch.join();

    if (! reply || reply->status != 200)
        throw std::runtime_error (path + " was not answered 200");

    result.grownKilobytes = most - before;
    return result;
}

// The path is asked for inside the timed step, with the run's number. An answer other than 200
// ends the benchmark, so a median is never made of error pages.
double medianRequest (Visitor& visitor, int runs, const std::function<std::string (int)>& path)
{
    return medianMilliseconds (runs,
                               [&] (int i)
                               {
                                   if (visitor.get (path (i))->status != 200)
                                       throw std::runtime_error (path (i) + " was not answered 200");
                               });
}

// Statements through psql, for as long as they take.
void sql (const std::string& db, const std::string& statements)
{
    // ON_ERROR_STOP makes psql end with a failure at the first bad statement; without it psql
    // would go on and return 0. The timeout is lifted in the same session, ahead of the
    // statements, as filling millions of rows can outlast a server's limit.
    auto ran = runProgram ("/usr/bin/psql", { "-X", "-q", "-At", "-v", "ON_ERROR_STOP=1", "-d", db, "-f", "-" }, 1800,
                           inputOf ("SET statement_timeout = 0;\n" + statements));

    if (ran.status != 0)
        throw std::runtime_error ("SQL failed: " + ran.err);
}

// Flushed at once, so that a reader follows a run of minutes, and the rows already made are out
// even when a later step fails.
void row (const std::string& what, const std::string& value, const std::string& goal)
{
    std::printf ("| %s | %s | %s |\n", what.c_str(), value.c_str(), goal.c_str());
    std::fflush (stdout);
}

// The pattern may use one number or both, as printf ignores an argument left over. Both are
// doubles, so the pattern must use %f and its like, never %d. Text past 127 characters is cut.
std::string format (const char* pattern, double a, double b = 0)
{
    char text[128];
    std::snprintf (text, sizeof text, pattern, a, b);
    return text;
}

// The order of the steps is part of the measuring: the overview is timed before and after the
// events are added, and commands run before the server starts or after it ends, so they do not
// share the machine with it.
void run (const std::string& folder, const std::string& postgres, bool importOnly)
{
    auto sqlite = folder + "/licences.db";
    auto csv = folder + "/licences.csv";
    {
        // The braces end the stream's life, which writes out and closes the file before the
        // imports read it.
        std::ofstream out (csv);
        out << "product,email,user,machines,expires\n";

        // The 977 surnames are dealt out in turn, so 1,023 or 1,024 licences share each one. That
        // gives the name search a common text to find besides the single licence's number.
        for (long long i = 0; i < licenceCount; ++i)
            out << "com.example.synth,customer" << i << "@example.com,Customer " << i << " Surname" << i % 977 << ",5,"
                << (i % 10 == 0 ? "2020-01-01" : "") << "\n";
    }

    for (auto& db : { postgres, sqlite })
    {
        auto added = unlockd (
            { "product", "add", "--db", db, "--product", "com.example.synth", "--private-key", privateKeyIn (folder) });

        if (added.status != 0)
            throw std::runtime_error ("product add failed: " + added.err);
    }

    // Only on PostgreSQL, as the server below runs on that database alone.
    auto user = unlockd ({ "vendor", "user", "add", "--db", postgres, "--email", owner, "--role", "owner" },
                         inputOf (ownerPassword + "\n"));

    if (user.status != 0)
        throw std::runtime_error ("vendor user add failed: " + user.err);

    std::printf ("| measure | value | goal |\n|---|---|---|\n");
    auto pgImport = timed ({ "licence", "import", "--db", postgres, csv });
    auto liteImport = timed ({ "licence", "import", "--db", sqlite, csv });
    row ("`licence import` of 1,000,000 (PostgreSQL / SQLite)",
         format ("%.1f s / %.1f s", pgImport.seconds, liteImport.seconds), "within 30 s on both");

    // The import alone leaves here, with its one row printed and no server started.
    if (importOnly)
        return;

    // The planner's statistics are brought up to date after the import, so the figures do not
    // depend on whether autovacuum has come round yet.
    sql (postgres, "VACUUM ANALYZE;");

    // The output goes to /dev/null, so the time is for reading and writing out the list, not for a
    // disk.
    auto list = timed ({ "licence", "list", "--db", postgres, "--json" });
    row ("`licence list --json` of 1,000,000", format ("%.1f s, %.0f MB", list.seconds, list.kilobytes / 1024.0),
         "under 300 MB, within 20 s");

    UnlockServer server ({ "--db", postgres, "--listen", "127.0.0.1:0" });

    if (server.port == 0)
        throw std::runtime_error ("the server did not start: " + server.log());

    Visitor visitor (server.port, 300);
    signIn (visitor);
    // Asked for once untimed, as the first overview counts and keeps the days, and the median is
    // to show the page after that.
    visitor.get ("/vendor/");
    auto overviewMillion = medianRequest (visitor, 21, [] (int) { return "/vendor/"; });

    // The rest of 5,000,000 events, spread over the last two years, as the trail of a busy vendor.
    auto now = (long long) std::time (nullptr);
    // Times run from ten minutes to about two years back: 63072000 seconds are 730 days. The
    // series is bigint because g * 7919 reaches some 31.7 thousand million, past 32 bits. Half the
    // events are machine-add, a tenth each purchases and refunds, three tenths updates. Event 5
    // gets licence 6 and customer5, as the import numbered them.
    sql (postgres, "INSERT INTO events (at, actor, action, licence, product, email, email_key, before_state,"
                   " after_state) SELECT " +
                       std::to_string (now) +
                       " - 600 - (g * 7919) % 63072000, 'client:127.0.0.1', CASE WHEN g % 2 = 0 THEN 'machine-add'"
                       " WHEN g % 10 = 1 THEN 'store-purchase' WHEN g % 10 = 3 THEN 'store-refund-revoke' ELSE"
                       " 'licence-update' END, 1 + g % 1000000, 'com.example.synth', 'customer' || g % 1000000 ||"
                       " '@example.com', 'customer' || g % 1000000 || '@example.com', NULL, '{\"machines\":5}'"
                       " FROM generate_series(1::bigint, " +
                       std::to_string (eventCount - licenceCount) + ") AS g; VACUUM ANALYZE events;");
    auto first = Clock::now();
    // The first overview since the new events, so it has to be timed here, before the median asks
    // for the page again.
    visitor.get ("/vendor/");
    auto firstOverview = elapsedMilliseconds (first);
    auto overviewFive = medianRequest (visitor, 21, [] (int) { return "/vendor/"; });
    row ("`/vendor` overview, 1M licences and 1M events / and 5M events (median of 21)",
         format ("%.1f ms / %.1f ms", overviewMillion, overviewFive), "100 ms however many events");
    row ("the first overview after 4M events were added, which counts and keeps their days",
         format ("%.0f ms", firstOverview), "");

    std::mt19937 random (7);
    // "r 123 s" runs from the end of Customer over the number to the start of Surname. The spaces
    // on both sides keep 123 from matching 1234, so one licence is found, given a search that
    // ignores case.
    auto name = medianRequest (
        visitor, 51,
        [&] (int) { return "/vendor/search?kind=name&q=r%20" + std::to_string (random() % licenceCount) + "%20s"; });
    // Matches at least the thousand or so licences that share the surname; a short number such as
    // Surname12 also finds Surname120 to Surname129.
    auto common = medianRequest (
        visitor, 21, [&] (int) { return "/vendor/search?kind=name&q=Surname" + std::to_string (random() % 977); });
    auto address = medianRequest (
        visitor, 101,
        [&] (int) { return "/vendor/search?kind=address&q=customer" + std::to_string (random() % licenceCount); });
    row ("search by part of a name (median of 51: one licence's; of 21: a thousand's, a page of them)",
         format ("%.1f ms / %.1f ms", name, common), "50 ms");
    row ("search by the start of an address (median of 101)", format ("%.1f ms", address), "holds (3.9 ms)");

    auto licencesCsv = download (visitor, server.port, server.processId(), "/vendor/export/licences.csv");
    row ("`/vendor/export/licences.csv`",
         format ("first byte after %.2f s, whole after %.1f s", licencesCsv.firstByte, licencesCsv.whole) + ", " +
             format ("%.0f MB, server +%.1f MB", licencesCsv.bytes / 1e6, licencesCsv.grownKilobytes / 1024.0),
         "first byte within 1 s, server under +100 MB");

    char today[16];
    auto moment = (std::time_t) now;
    std::tm parts {};
    // The day is taken in UTC, from the moment read after the import, and used as both ends of the
    // range, so the export holds the imported events and few of those spread over two years.
    gmtime_r (&moment, &parts);
    std::strftime (today, sizeof today, "%Y-%m-%d", &parts);
    auto audit = download (visitor, server.port, server.processId(),
                           "/vendor/export/audit.csv?from=" + std::string (today) + "&to=" + today);
    // One line is taken off for the CSV's heading, so the row counts events.
    row ("the audit CSV of a day with 1,000,000 imported events",
         format ("%.0f events in %.1f s", (double) audit.lines - 1, audit.whole) +
             format (", first byte after %.2f s, server +%.1f MB", audit.firstByte, audit.grownKilobytes / 1024.0),
         "every event can be exported");

    // Stopped before the next commands are timed, so that its memory and work do not weigh on
    // them.
    if (server.stop() != 0)
        throw std::runtime_error ("the server did not end well: " + server.log());

    // Written to a real file, so unlike the licence list above this time includes the writing.
    auto events = timed ({ "event", "list", "--db", postgres }, folder + "/events.txt");
    row ("`event list` of 5,000,000 to a file", format ("%.1f s, %.0f MB", events.seconds, events.kilobytes / 1024.0),
         "streamed, memory flat");
    // The SQLite file holds the import alone, as the added events went to PostgreSQL only.
    auto backup = timed ({ "backup", "--db", sqlite, folder + "/copy.db" });
    row ("`backup` of the SQLite database of 1,000,000 licences",
         format ("%.1f s, %.0f MB", backup.seconds, backup.kilobytes / 1024.0), "");
}
} // namespace

int main (int argc, char** argv)
{
    auto importOnly = argc == 2 && std::string (argv[1]) == "--import";

    // Any other argument ends here with 2, before a folder or a cluster is made.
    if (argc > 1 && ! importOnly)
    {
        std::fprintf (stderr, "usage: scale_benchmark [--import]\n");
        return 2;
    }

    ScratchFolder folder;
    PostgresCluster cluster;

    if (! cluster.problem.empty())
    {
        std::fprintf (stderr, "scale_benchmark: %s\n", cluster.problem.c_str());
        return 1;
    }

    // Failures end the run through here, so that the server, the cluster and the folder are taken away.
    try
    {
        run (folder.path, cluster.url(), importOnly);
    }
    catch (const std::exception& failure)
    {
        std::fprintf (stderr, "scale_benchmark: %s\n", failure.what());
        return 1;
    }

    return 0;
}
