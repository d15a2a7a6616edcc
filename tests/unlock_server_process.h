// The unlock server as its tests run it: a scratch folder, a PostgreSQL cluster of their own, the
// server in the background, and its commands.
// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include "run_tool.h"

#include <httplib.h>

#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

// Run as root, the servers of the tests run their network side as this user, which the tests make
// when it is missing (useradd, a system user without a home or a shell): the package's own user is
// not made on a machine that only runs the tests.
constexpr const char* networkUserOfTests = "rsahex-tests";

// Whether this is AddressSanitizer's build, which reserves far more address space than a process
// limit leaves and keeps freed memory aside for a while: tests of memory mean nothing under it.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool addressSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool addressSanitized = true;
#else
constexpr bool addressSanitized = false;
#endif
#else
constexpr bool addressSanitized = false;
#endif

// The user's name, made when missing; empty when the tests do not run as root.
std::string testNetworkUser();

// A folder under /tmp, short enough for a unix socket's path, removed with all it holds; run as
// root, it is the tests' network user's, as a service's folder is its user's.
struct ScratchFolder
{
    ScratchFolder();
    ~ScratchFolder();
    std::string path;
};

// initdb and pg_ctl in a scratch folder, as the postgres user when run as root, listening only on a
// unix socket there; stopped and removed at the end.
class PostgresCluster
{
public:
    PostgresCluster();
    ~PostgresCluster();

    std::string url (const std::string& database = "postgres") const;
    std::string problem; // why it did not start; empty when it did

    // The server alone, its data kept, as an outage would stop it.
    void stop();
    bool start();

private:
    ScratchFolder folder;
    bool started = false;
};

// A database for one test, of the kind named, "sqlite" or "postgresql", in a folder of its own.
struct TestDatabase
{
    explicit TestDatabase (const std::string& kind);

    ScratchFolder folder;
    std::unique_ptr<PostgresCluster> cluster;
    std::string db; // what --db takes
};

// SQL statements run on what --db takes, a SQLite file or a PostgreSQL URL, by another program, as a
// vendor's own tool would: Python's sqlite3, or psql. For a state that no command makes; the rows
// they give as psql -At prints them, a line each, the fields joined by |, NULL as nothing.
Outcome runSql (const std::string& db, const std::string& sql);

// The same on a test's database.
Outcome sql (const TestDatabase& database, const std::string& statements);

// The generic shop's signing secret in the tests, and the HMAC-SHA256 of a message in hex, made by
// OpenSSL's own command as the shop's side would.
extern const std::string genericSecret;
std::string hmacHex (const std::string& secret, const std::string& message);

// A purchase of the offer synth-2 through the generic shop, signed with genericSecret, its order the
// event's id: the reply's body.
std::string purchase (int port, const std::string& id, const std::string& email);

// A program left running in the background, with an exact argument list and this process's standard
// streams: its process ID, or -1 when it could not be started.
pid_t startProgram (const std::vector<std::string>& args);

// Waits, at most the seconds given, for the text to be in what read() returns.
bool awaitText (const std::function<std::string()>& read, const std::string& text, int seconds = 30);

// rsahex-unlockd with an exact argument list; serve, run as root, with the tests' network user unless
// the arguments name one.
Outcome unlockd (const std::vector<std::string>& args, const StandardInput& input = {});

// The rows of a list that a command printed, without the header line over them.
std::string rowsOf (const std::string& list);

// Lines of the server's log without the time each begins with (YYYY-MM-DDTHH:MM:SSZ and a blank); a
// line without one is left whole, so that a comparison shows it.
std::string untimed (const std::string& lines);

// rsahex-unlockd serve, its log going to a file (the one --log names, if the arguments do), as the
// tests' network user when run as root unless the arguments name one; ready once
// it has said where it listens.
class UnlockServer
{
public:
    // With cores ("0", "0-3"), the server runs on those alone.
    explicit UnlockServer (const std::vector<std::string>& serveArgs, const std::string& cores = {});
    ~UnlockServer();

    int port = 0;
    std::string url (const std::string& path = "/unlock") const;

    // SIGTERM, then the exit status, or the status it ended with by itself; the log stays readable.
    int stop();

    // SIGKILL, as a crash or the kernel's out-of-memory killer would end it.
    void kill();

    pid_t processId() const
    {
        return pid;
    }

    // The signing process, the server's one child; -1 when there is none.
    pid_t signerProcess() const;

    // SIGHUP to the signing process, as root sends it to have the products' keys loaded again.
    bool hangUpSigner() const;
    std::string log() const;

private:
    ScratchFolder folder;
    std::string logPath;
    pid_t pid = -1;
    int exitStatus = -1;
};

// A key of the fixtures, copied for its owner alone.
void copyFixtureKey (const std::string& name, const std::string& path);

// The private key of the fixture pair, copied for the owner alone into a folder.
std::string privateKeyIn (const std::string& folder);
std::string fixtureKey (const std::string& name);

// The product of the tests' licences.
constexpr const char* product = "com.example.synth";

// A field as a form escapes it.
std::string encoded (const std::string& text);

// The hidden field's value in a form of a page.
std::string fieldIn (const std::string& html, const std::string& name);

// The form a product posts to unlock.
std::string form (const std::string& email, const std::string& password, const std::string& machine,
                  const std::string& productID = product);

// Posts to /unlock, or the path given: the status and the reply without its XML declaration, or
// "no reply: ..." when there was none.
std::string post (int port, const std::string& body, const httplib::Headers& headers = {},
                  const std::string& path = "/unlock");

// A TCP connection to the server from a loopback address of the test's choosing, for bytes that no
// HTTP client would send. Every wait is bounded: a server that hangs fails the test, never blocks it.
class RawConnection
{
public:
    explicit RawConnection (int port, const std::string& source = "127.0.0.1");
    ~RawConnection();

    bool connected() const
    {
        return fd >= 0;
    }

    bool send (const std::string& bytes); // false once the server has closed or reset
    void shutdownWrite();

    // Up to the server's close, or what came within the seconds.
    std::string receiveAll (int seconds = 30);

    // One reply: its head, then as many body bytes as its Content-Length says.
    std::string receiveReply (int seconds = 30);

    // Whether the server closed the connection within the seconds, whatever it sent first.
    bool closedWithin (int seconds);

private:
    int fd = -1;
    std::string pending; // received beyond the last reply
};

// A request as raw bytes: POST /unlock with the headers given and a Content-Length of the body.
std::string unlockRequest (const std::string& body, const std::string& headers = {});

// The replies to requests sent all at once from threads of their own, the i-th made by request (i).
std::vector<std::string> allAtOnce (size_t count, const std::function<std::string (size_t)>& request);

// The test product, with the fixture key, in the database; and a licence of it whose password is "pw-secret".
Outcome addProduct (const TestDatabase& database);
Outcome addLicence (const std::string& db, const std::string& email, int machines);
// The offer synth-2 (two machines of the product) and the generic shop's secret: what a purchase needs.
// Empty, or what went wrong.
std::string addGenericShop (const TestDatabase& database);
