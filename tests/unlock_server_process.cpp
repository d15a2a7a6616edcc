// Starting and stopping the server and the database cluster that its tests use.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "unlock_server_process.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <regex>
#include <spawn.h>
#include <stdexcept>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

// Runs the programs the tests need as child processes and speaks to the server under test over
// loopback, by httplib or by raw socket. A test first gets a database, a file or a PostgreSQL
// cluster of its own in a scratch folder, fills it through the server program's own commands, then
// starts an UnlockServer on it. That object finds the port by reading the server's log, and its
// pid is -1 whenever no child is left to signal or reap. Replies come back as plain strings, with
// a failed connection as text too, so that tests can compare them directly.
extern char** environ;

namespace
{
const std::string postgresBin = "/usr/lib/postgresql/15/bin/";

// As the postgres user when root, which PostgreSQL refuses to run as.
Outcome asPostgres (std::vector<std::string> args)
{
    if (geteuid() != 0)
        return runProgram (args[0], { args.begin() + 1, args.end() });

    // The "--" ends runuser's own options; without it, runuser would try to read "-D" and the
    // others meant for the program.
    args.insert (args.begin(), { "-u", "postgres", "--" });
    return runProgram ("/usr/sbin/runuser", args);
}
} // namespace

std::string testNetworkUser()
{
    static std::mutex turn;
    std::lock_guard<std::mutex> guard (turn);

    if (geteuid() != 0)
        return {};

    // Test programs running at once may each try to make it, and useradd run at once by several makes
    // one user for each, under one name: they take turns under a lock of their own.
    if (getpwnam (networkUserOfTests) == nullptr)
    {
        auto lock = open ("/tmp/rsahex-tests-user.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);

        if (lock < 0 || flock (lock, LOCK_EX) != 0)
            throw std::runtime_error ("cannot lock /tmp/rsahex-tests-user.lock");

        if (getpwnam (networkUserOfTests) == nullptr)
            runProgram ("/usr/sbin/useradd", { "--system", "--no-create-home", "--home-dir", "/nonexistent", "--shell",
                                               "/usr/sbin/nologin", networkUserOfTests });

        close (lock);
    }

    auto user = getpwnam (networkUserOfTests);

    if (user == nullptr)
        throw std::runtime_error (std::string ("cannot make the user ") + networkUserOfTests);

    return user->pw_name;
}

ScratchFolder::ScratchFolder()
{
    char name[] = "/tmp/rsahex-XXXXXX";

    if (mkdtemp (name) == nullptr)
        throw std::runtime_error ("mkdtemp failed");

    path = name;

    // As a service's folder is its user's: the server's network side writes its database and log
    // here, and cannot read what root puts here for its owner alone (the keys).
    if (geteuid() == 0)
    {
        auto user = getpwnam (testNetworkUser().c_str());

        if (user == nullptr || chown (name, user->pw_uid, user->pw_gid) != 0)
            throw std::runtime_error ("cannot give the scratch folder to the tests' network user");
    }
}

ScratchFolder::~ScratchFolder()
{
    runProgram ("/bin/rm", { "-rf", path });
}

PostgresCluster::PostgresCluster()
{
    if (geteuid() == 0)
    {
        auto user = getpwnam ("postgres");

        // Its socket is there, for the server's network side too.
        if (user == nullptr || chown (folder.path.c_str(), user->pw_uid, user->pw_gid) != 0 ||
            chmod (folder.path.c_str(), 0711) != 0)
        {
            problem = "no postgres user to run the cluster as";
            return;
        }
    }

    auto data = folder.path + "/data";
    auto made = asPostgres ({ postgresBin + "initdb", "-D", data, "-U", "rsahex", "-A", "trust", "--no-sync" });

    if (made.status != 0)
    {
        problem = "initdb: " + made.err;
        return;
    }

    start();
}

bool PostgresCluster::start()
{
    // pg_ctl leaves the server holding its output: a log file, never the pipe this reads.
    auto options = "-k " + folder.path + " -c listen_addresses= -c fsync=off -c max_connections=200";
    // The server listens only on a Unix socket in its own folder, so clusters running side by side
    // cannot clash over a TCP port. With -w, pg_ctl returns only once the server is ready or the
    // start has failed.
    auto ran = asPostgres ({ postgresBin + "pg_ctl", "-D", folder.path + "/data", "-l", folder.path + "/server.log",
                             "-w", "-o", options, "start" });
    started = ran.status == 0;

    if (! started)
        problem = "pg_ctl start: " + ran.err + readFile (folder.path + "/server.log");

    return started;
}

// An immediate stop skips the shutdown checkpoint, as a crash would, so a later start() on the
// same folder goes through recovery. Calling it when nothing is started does nothing.
void PostgresCluster::stop()
{
    if (started)
        asPostgres ({ postgresBin + "pg_ctl", "-D", folder.path + "/data", "-m", "immediate", "-w", "stop" });

    started = false;
}

PostgresCluster::~PostgresCluster()
{
    // The destructor's body runs before the members are destroyed, so the server is down before
    // its folder goes.
    stop();
}

// No host stands before the path; the host parameter is a directory, which makes the client use
// the Unix socket that start() put there.
std::string PostgresCluster::url (const std::string& database) const
{
    return "postgresql:///" + database + "?host=" + folder.path + "&user=rsahex";
}

// Any kind but "postgresql" means SQLite, for which only a path is chosen: the file is not created
// here.
TestDatabase::TestDatabase (const std::string& kind)
{
    if (kind != "postgresql")
    {
        db = folder.path + "/licences.db";
        return;
    }

    cluster = std::make_unique<PostgresCluster>();

    if (! cluster->problem.empty())
        throw std::runtime_error ("the PostgreSQL cluster did not start: " + cluster->problem);

    db = cluster->url();
}

Outcome runSql (const std::string& db, const std::string& sql)
{
    if (db.rfind ("postgresql://", 0) == 0)
        return runProgram ("/usr/bin/psql", { "-X", "-q", "-At", "-v", "ON_ERROR_STOP=1", "-d", db, "-f", "-" }, 60,
                           inputOf (sql));

    // Each statement once it is whole, so that a semicolon within a text ends none.
    auto ran = runProgram ("/usr/bin/python3",
                           { "-c",
                             "import sqlite3, sys\n"
                             "c = sqlite3.connect (sys.argv[1])\n"
                             "s = ''\n"
                             "for ch in sys.stdin.read() + ';':\n"
                             "    s += ch\n"
                             "    if ch == ';' and sqlite3.complete_statement (s):\n"
                             "        for row in (c.execute (s) if s.strip (' \\n\\t;') else []):\n"
                             "            print ('|'.join ('' if v is None else str (v) for v in row))\n"
                             "        s = ''\n"
                             "c.commit()\n",
                             db },
                           60, inputOf (sql));

    // A database that this made, as root, in the folder of the tests' network user is that user's, as
    // the server's own commands make it.
    struct stat folder, file;
    auto slash = db.rfind ('/');

    if (geteuid() == 0 && slash != std::string::npos && stat (db.substr (0, slash).c_str(), &folder) == 0 &&
        folder.st_uid != 0 && stat (db.c_str(), &file) == 0 && file.st_uid == 0)
        for (auto suffix : { "", "-wal", "-shm" })
            (void) ! chown ((db + suffix).c_str(), folder.st_uid, folder.st_gid);

    return ran;
}

Outcome sql (const TestDatabase& database, const std::string& statements)
{
    return runSql (database.db, statements);
}

// addGenericShop() stores this secret and purchase() signs with it, so the two must go on sharing
// it.
const std::string genericSecret = "a shop of our own";

std::string hmacHex (const std::string& secret, const std::string& message)
{
    // The digest follows "= " in what openssl prints: 32 bytes, so 64 hex digits, which leaves out
    // the newline.
    auto made = runProgram ("/usr/bin/openssl", { "dgst", "-sha256", "-hmac", secret }, 30, inputOf (message));
    return made.out.substr (made.out.find ("= ") + 2, 64);
}

std::string purchase (int port, const std::string& id, const std::string& email)
{
    // The id and the address go into the JSON unescaped, so neither may hold a quote or a
    // backslash. The offer is the one addGenericShop() adds.
    auto body = R"({"event": "purchase", "id": ")" + id + R"(", "offer": "synth-2", "email": ")" + email +
                R"(", "order": ")" + id + R"("})";
    // The signature covers the exact bytes of the body, so the same string must be both signed and
    // sent.
    auto reply = httplib::Client ("127.0.0.1", port)
                     .Post ("/webhooks/generic", { { "X-Signature", "sha256=" + hmacHex (genericSecret, body) } }, body,
                            "application/json");
    return reply ? reply->body : "no reply";
}

// The first argument must be a path, since posix_spawn does not search PATH. The caller owns the
// child and must wait for it; -1 means it did not start.
pid_t startProgram (const std::vector<std::string>& args)
{
    // argv needs writable strings, and its pointers stay good only while this vector is neither
    // resized nor destroyed.
    std::vector<std::string> copies (args);
    std::vector<char*> argv;

    for (auto& arg : copies)
        argv.push_back (arg.data());

    argv.push_back (nullptr);
    pid_t pid = -1;
    return posix_spawn (&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0 ? pid : -1;
}

bool awaitText (const std::function<std::string()>& read, const std::string& text, int seconds)
{
    // Ten reads a second: 2 seconds give 20 reads. The time that read itself takes is not counted,
    // and 0 seconds means no read at all.
    for (auto i = 0; i < seconds * 10; ++i)
    {
        if (read().find (text) != std::string::npos)
            return true;

        std::this_thread::sleep_for (std::chrono::milliseconds (100));
    }

    return false;
}

Outcome unlockd (const std::vector<std::string>& args, const StandardInput& input)
{
    auto given = args;

    if (geteuid() == 0 && ! given.empty() && given[0] == "serve" &&
        std::find (given.begin(), given.end(), "--network-user") == given.end())
        given.insert (given.end(), { "--network-user", testNetworkUser() });

    return runProgram (RSAHEX_UNLOCKD_EXECUTABLE, given, 60, input);
}

// Drops the header line: "head\nM1\n" gives "M1\n". Text without a newline comes back whole.
std::string rowsOf (const std::string& list)
{
    auto header = list.find ('\n');
    return header == std::string::npos ? list : list.substr (header + 1);
}

UnlockServer::UnlockServer (const std::vector<std::string>& serveArgs, const std::string& cores)
{
    std::vector<std::string> args { RSAHEX_UNLOCKD_EXECUTABLE, "serve" };

    if (! cores.empty())
        args.insert (args.begin(), { "/usr/bin/taskset", "-c", cores });

    args.insert (args.end(), serveArgs.begin(), serveArgs.end());

    if (geteuid() == 0 && std::find (serveArgs.begin(), serveArgs.end(), "--network-user") == serveArgs.end())
        args.insert (args.end(), { "--network-user", testNetworkUser() });

    auto logOption = std::find (serveArgs.begin(), serveArgs.end(), "--log");
    logPath =
        logOption != serveArgs.end() && logOption + 1 != serveArgs.end() ? *(logOption + 1) : folder.path + "/log";
    std::vector<char*> argv;

    for (auto& arg : args)
        argv.push_back (arg.data());

    argv.push_back (nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    posix_spawn_file_actions_addopen (&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen (&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen (&actions, 2, (folder.path + "/log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    auto spawned = posix_spawn (&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy (&actions);

    if (spawned != 0)
        throw std::runtime_error ("cannot start the server");

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (30);

    while (std::chrono::steady_clock::now() < deadline)
    {
        auto text = log();
        auto line = text.substr (0, text.find ('\n'));

        if (line.find ("listening on ") != std::string::npos && line.size() < text.size())
        {
            auto afterHost = line.substr (line.rfind (':') + 1);
            port = std::stoi (afterHost);
            return;
        }

        int status = 0;

        if (waitpid (pid, &status, WNOHANG) == pid)
        {
            pid = -1;
            exitStatus = WIFEXITED (status) ? WEXITSTATUS (status) : 128 + WTERMSIG (status);
            return;
        }

        std::this_thread::sleep_for (std::chrono::milliseconds (10));
    }
}

UnlockServer::~UnlockServer()
{
    stop();
}

std::string UnlockServer::url (const std::string& path) const
{
    return "http://127.0.0.1:" + std::to_string (port) + path;
}

// Asks the server to end and gives its exit status. If it was already stopped, killed or reaped,
// the recorded status is returned again.
int UnlockServer::stop()
{
    if (pid < 0)
        return exitStatus;

    ::kill (pid, SIGTERM);
    int status = 0;

    // A server that does not stop fails its test, and is killed.
    for (auto waited = 0; waitpid (pid, &status, WNOHANG) == 0; ++waited)
    {
        // 600 waits of 100 ms, so about a minute.
        if (waited == 600)
        {
            kill();
            // Replaces the 137 that kill() has just recorded, so a server that hung can be told
            // from one that a test killed on purpose.
            return exitStatus = -1;
        }

        std::this_thread::sleep_for (std::chrono::milliseconds (100));
    }

    pid = -1;
    exitStatus = WIFEXITED (status) ? WEXITSTATUS (status) : 128 + WTERMSIG (status);
    return exitStatus;
}

// Ends the server with no chance to clean up, as a crash would. It returns only after the process
// is reaped, so a new server can then be started on the same database.
void UnlockServer::kill()
{
    if (pid < 0)
        return;

    ::kill (pid, SIGKILL);
    int status = 0;
    waitpid (pid, &status, 0);
    pid = -1;
    exitStatus = 128 + SIGKILL;
}

pid_t UnlockServer::signerProcess() const
{
    pid_t child = -1;
    auto* proc = opendir ("/proc");

    while (auto* entry = proc != nullptr ? readdir (proc) : nullptr)
    {
        auto id = std::atoi (entry->d_name);
        auto stat = id > 0 ? processFile (id, "stat") : std::string();
        auto after = stat.rfind (')');

        // "PID (NAME) STATE PPID ...": the parent's ID after the state's letter.
        if (after != std::string::npos && stat.size() > after + 4 && std::atoi (stat.c_str() + after + 4) == pid)
            child = id;
    }

    if (proc != nullptr)
        closedir (proc);

    return child;
}

bool UnlockServer::hangUpSigner() const
{
    auto signer = signerProcess();
    return signer > 0 && ::kill (signer, SIGHUP) == 0;
}

std::string UnlockServer::log() const
{
    return readFile (logPath);
}

std::string fixtureKey (const std::string& name)
{
    return readFile (std::string (RSAHEX_KEYS_DIR) + "/" + name);
}

void copyFixtureKey (const std::string& name, const std::string& path)
{
    // The temporary stream closes at the end of this statement, so the key is fully written before
    // the mode is changed.
    std::ofstream (path) << fixtureKey (name);
    chmod (path.c_str(), 0600);
}

std::string privateKeyIn (const std::string& folder)
{
    auto path = folder + "/product.private";
    copyFixtureKey ("rsa1024.private", path);
    return path;
}

std::string encoded (const std::string& text)
{
    std::string result;

    for (auto c : text)
    {
        if (std::isalnum ((unsigned char) c) || c == '.' || c == '-' || c == '_')
        {
            result += c;
        }
        else
        {
            char escaped[4];
            // Without the cast, a negative char would be widened to eight hex digits, and the
            // buffer has room for two, the percent sign and the final zero.
            std::snprintf (escaped, sizeof (escaped), "%%%02X", (unsigned char) c);
            result += escaped;
        }
    }

    return result;
}

std::string form (const std::string& email, const std::string& password, const std::string& machine,
                  const std::string& productID)
{
    return "product=" + encoded (productID) + "&email=" + encoded (email) + "&pw=" + encoded (password) +
           "&os=Linux&mach=" + encoded (machine);
}

// Finds a value only where the attribute follows the name directly, and gives it as written, with
// entities left alone. An absent field gives an empty string.
std::string fieldIn (const std::string& html, const std::string& name)
{
    auto at = html.find ("name=\"" + name + "\" value=\"");

    if (at == std::string::npos)
        return {};

    // 15 is the length of the fixed text around the name: 6 characters before it and 9 after it,
    // up to the value's opening quote.
    at += name.size() + 15;
    return html.substr (at, html.find ('"', at) - at);
}

// Gives the status, a space and the body, or text starting "no reply", which the crash test uses
// to end its clients.
std::string post (int port, const std::string& body, const httplib::Headers& headers, const std::string& path)
{
    httplib::Client client ("127.0.0.1", port);
    client.set_read_timeout (60);
    auto result = client.Post (path, headers, body, "application/x-www-form-urlencoded");

    if (! result)
        return "no reply: " + httplib::to_string (result.error());

    auto declaration = result->body.find ("?>");
    // Skips "?>" and the newline after it, so that replies can be compared without their XML
    // declaration.
    return std::to_string (result->status) + " " +
           result->body.substr (declaration == std::string::npos ? 0 : declaration + 3);
}

// The source is a local address to connect from, so that a test can appear as several clients. Its
// port stays 0, and the system picks a free one. On failure fd is -1, which send() reports as
// false.
RawConnection::RawConnection (int port, const std::string& source)
{
    fd = socket (AF_INET, SOCK_STREAM, 0);
    sockaddr_in local {}, server {};
    local.sin_family = server.sin_family = AF_INET;
    inet_pton (AF_INET, source.c_str(), &local.sin_addr);
    inet_pton (AF_INET, "127.0.0.1", &server.sin_addr);
    server.sin_port = htons ((uint16_t) port);

    if (bind (fd, (sockaddr*) &local, sizeof (local)) != 0 || connect (fd, (sockaddr*) &server, sizeof (server)) != 0)
    {
        close (fd);
        fd = -1;
    }
}

RawConnection::~RawConnection()
{
    if (fd >= 0)
        close (fd);
}

bool RawConnection::send (const std::string& bytes)
{
    size_t sent = 0;

    while (fd >= 0 && sent < bytes.size())
    {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL makes a closed
        // connection an error here, where SIGPIPE would end the whole test program.
        auto n = ::send (fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);

        if (n <= 0)
            return false;

        sent += (size_t) n;
    }

    return fd >= 0;
}

// Closes only the sending side: the server sees the end of the request stream, and its reply can
// still be read.
void RawConnection::shutdownWrite()
{
    shutdown (fd, SHUT_WR);
}

namespace
{
// Waits for bytes until the deadline: what arrived, 0 at the end of the stream, -1 on the deadline
// or an error.
ssize_t receiveSome (int fd, std::string& into, std::chrono::steady_clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - std::chrono::steady_clock::now());
    pollfd ready { fd, POLLIN, 0 };

    // Held at zero once the deadline has passed, because poll takes a negative time as "wait for
    // ever".
    if (poll (&ready, 1, (int) std::max<long long> (0, left.count())) != 1)
        return -1;

    char buffer[65536];
    auto n = recv (fd, buffer, sizeof (buffer), 0);

    if (n > 0)
        into.append (buffer, (size_t) n);

    // A reset counts as the end of the stream, since a server that closes with input still unread
    // may reset the connection.
    return n < 0 && errno == ECONNRESET ? 0 : n;
}
} // namespace

// Starts with what receiveReply() left over. The end of the stream, the deadline and an error all
// end it alike, with whatever has arrived.
std::string RawConnection::receiveAll (int seconds)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (seconds);
    auto received = std::move (pending);

    while (fd >= 0 && receiveSome (fd, received, deadline) > 0)
        ;

    return received;
}

// Takes one reply off the stream and keeps later bytes in pending for the next call, so replies to
// pipelined requests come out one at a time.
std::string RawConnection::receiveReply (int seconds)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (seconds);
    auto& received = pending;

    for (;;)
    {
        auto end = received.find ("\r\n\r\n");

        if (end != std::string::npos)
        {
            auto head = received.substr (0, end + 4);
            auto length = std::regex ("\r\nContent-Length: *([0-9]+)\r\n", std::regex::icase);
            std::smatch found;
            // A head without Content-Length is taken to have no body.
            auto bodySize = std::regex_search (head, found, length) ? std::stoul (found[1]) : 0;

            // With a head of 100 bytes and a length of 20, 150 bytes received give a reply of 120
            // and leave 30 pending.
            if (received.size() >= head.size() + bodySize)
            {
                auto reply = received.substr (0, head.size() + bodySize);
                received.erase (0, reply.size());
                return reply;
            }
        }

        // When no more can come, the incomplete reply is handed over as it is and pending is
        // emptied.
        if (fd < 0 || receiveSome (fd, received, deadline) <= 0)
            return std::exchange (received, {});
    }
}

// Throws away what still arrives, and is true only if the server ends or resets the connection in
// time; a deadline gives false.
bool RawConnection::closedWithin (int seconds)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (seconds);
    std::string ignored;
    ssize_t n;

    while ((n = receiveSome (fd, ignored, deadline)) > 0)
        ignored.clear();

    return n == 0;
}

// The extra headers are inserted as they are, so each must end with its own "\r\n".
std::string unlockRequest (const std::string& body, const std::string& headers)
{
    return "POST /unlock HTTP/1.1\r\nHost: licences\r\n" + headers +
           "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string (body.size()) +
           "\r\n\r\n" + body;
}

// Replies are in the order of the indexes, not of arrival. The request function runs in all the
// threads at once, so whatever it shares must bear that.
std::vector<std::string> allAtOnce (size_t count, const std::function<std::string (size_t)>& request)
{
    std::vector<std::string> replies (count);
    std::vector<std::thread> threads;
    std::atomic<bool> go { false };

    for (size_t i = 0; i < count; ++i)
        threads.emplace_back (
            [&, i]
            {
                // Threads wait here until all have been created; otherwise the first could finish
                // before the last began.
                while (! go)
                    std::this_thread::yield();

                // Each thread writes only its own element of a vector that is never resized, so no
                // lock is needed.
                replies[i] = request (i);
            });

    go = true;

    for (auto& thread : threads)
        thread.join();

    return replies;
}

// Leaves a copy of the private key in the database's scratch folder, to be removed with it.
Outcome addProduct (const TestDatabase& database)
{
    return unlockd ({ "product", "add", "--db", database.db, "--product", product, "--private-key",
                      privateKeyIn (database.folder.path) });
}

std::string addGenericShop (const TestDatabase& database)
{
    auto offer =
        unlockd ({ "offer", "add", "--db", database.db, "--name", "synth-2", "--product", product, "--machines", "2" });
    auto secret =
        unlockd ({ "store", "secret", "--db", database.db, "--store", "generic" }, inputOf (genericSecret + "\n"));
    // Empty means success. Both commands run in any case, and anything either wrote to standard
    // error is passed on; "failed" makes sure that a silent failure shows too.
    return offer.err + secret.err + (offer.status == 0 && secret.status == 0 ? "" : "failed");
}

// The password goes in on standard input, and is the one that the tests then send as the right
// one.
Outcome addLicence (const std::string& db, const std::string& email, int machines)
{
    return unlockd ({ "licence", "add", "--db", db, "--product", product, "--email", email, "--machines",
                      std::to_string (machines) },
                    inputOf ("pw-secret\n"));
}

std::string untimed (const std::string& lines)
{
    static const std::regex time ("^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z ");
    std::string result;

    for (size_t at = 0; at < lines.size();)
    {
        auto end = lines.find ('\n', at);
        end = end == std::string::npos ? lines.size() : end + 1;
        result += std::regex_replace (lines.substr (at, end - at), time, "", std::regex_constants::format_first_only);
        at = end;
    }

    return result;
}
