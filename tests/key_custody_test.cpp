// The product's private key stays out of the process that faces the network: its memory, read whole
// while it serves, holds neither the exponent's digits nor its bytes; the signing process beside it
// does, which shows the search finds them where they are. The signing process signs with the keys it
// loaded at start or on a SIGHUP sent to it, whatever the database's rows say meanwhile. Started by root, the
// network side runs as a user of its own without capabilities, cannot open a key file, and the signer
// refuses what a licence could not grant, whoever sends it down its socket.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "unlock_product.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <regex>
#include <set>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
std::string bytesOfHex (const std::string& hex)
{
    std::string bytes;

    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += (char) std::stoi (hex.substr (i, 2), nullptr, 16);

    return bytes;
}

// Which of the needles the process's readable memory holds.
std::vector<bool> foundIn (pid_t pid, const std::vector<std::string>& needles)
{
    std::vector<bool> found (needles.size(), false);
    std::istringstream maps (processFile (pid, "maps"));
    auto memory = open (("/proc/" + std::to_string (pid) + "/mem").c_str(), O_RDONLY);

    for (std::string line; std::getline (maps, line);)
    {
        unsigned long long start = 0, end = 0;
        char permissions[5] = {};

        if (std::sscanf (line.c_str(), "%llx-%llx %4s", &start, &end, permissions) != 3 || permissions[0] != 'r' ||
            end - start > (512ull << 20) || line.find ("[vvar") != std::string::npos ||
            line.find ("[vsyscall]") != std::string::npos)
            continue;

        std::string region (end - start, '\0');
        auto got = pread (memory, region.data(), region.size(), (off_t) start);

        if (got <= 0)
            continue;

        region.resize ((size_t) got);

        for (size_t i = 0; i < needles.size(); ++i)
            found[i] = found[i] || region.find (needles[i]) != std::string::npos;
    }

    close (memory);
    return found;
}

pid_t childOf (pid_t parent)
{
    auto* proc = opendir ("/proc");
    pid_t child = -1;

    while (auto* entry = readdir (proc))
    {
        auto pid = std::atoi (entry->d_name);
        auto stat = pid > 0 ? processFile (pid, "stat") : std::string();
        auto after = stat.rfind (')');

        if (after != std::string::npos && std::atoi (stat.c_str() + after + 4) == parent)
            child = pid;
    }

    closedir (proc);
    return child;
}

// A stretch from the middle of a fixture's private exponent: as hex in either case, and as bytes in
// either order (a big number's words are little-endian in memory).
std::vector<std::string> exponentNeedles (const std::string& name)
{
    auto text = fixtureKey (name);
    auto exponent = text.substr (0, text.find (','));
    auto middle = exponent.substr (exponent.size() / 2 - 16, 32);
    auto upper = middle;
    std::transform (upper.begin(), upper.end(), upper.begin(), ::toupper);
    auto bytes = bytesOfHex (middle);
    auto reversed = std::string (bytes.rbegin(), bytes.rend());
    return { middle, upper, bytes, reversed };
}

bool any (const std::vector<bool>& found)
{
    return std::find (found.begin(), found.end(), true) != found.end();
}

TEST (KeyCustody, TheNetworkProcessHoldsNoPrivateKey)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "reading another process's memory needs root here";

    TestDatabase database ("sqlite");
    ASSERT_EQ (addProduct (database).status, 0);
    ASSERT_EQ (addLicence (database.db, "ann@example.com", 2).status, 0);
    UnlockServer server ({ "--db", database.db, "--listen", "127.0.0.1:0" });
    ASSERT_NE (server.port, 0) << server.log();
    auto reply = post (server.port, form ("ann@example.com", "pw-secret", "M1"));
    ASSERT_EQ (reply.rfind ("200 <MESSAGE message=\"This machine is now unlocked.\"><KEY>", 0), 0u) << reply;

    auto needles = exponentNeedles ("rsa1024.private");
    auto signer = childOf (server.processId());
    ASSERT_GT (signer, 0) << "no signing process";
    auto inSigner = foundIn (signer, needles);
    EXPECT_TRUE (any (inSigner)) << "the search does not find the key where it is";

    // Neither may gain privileges by running a program.
    for (auto pid : { server.processId(), signer })
        EXPECT_NE (processFile (pid, "status").find ("NoNewPrivs:\t1\n"), std::string::npos) << pid;

    auto inServer = foundIn (server.processId(), needles);

    for (size_t i = 0; i < needles.size(); ++i)
        EXPECT_FALSE (inServer[i]) << "the network process holds the exponent, form " << i;

    EXPECT_EQ (server.stop(), 0);
}

// A key loaded on SIGHUP is the signer's alone too, and the key it replaced is gone from its memory.
TEST (KeyCustody, AKeyLoadedOnSighupReplacesTheOldOneInTheSignerAlone)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "reading another process's memory needs root here";

    TestDatabase database ("sqlite");
    auto later = database.folder.path + "/later.private";
    copyFixtureKey ("rsa2048.private", later);
    ASSERT_EQ (addProduct (database).status, 0);
    ASSERT_EQ (addLicence (database.db, "ann@example.com", 2).status, 0);
    UnlockServer server ({ "--db", database.db, "--listen", "127.0.0.1:0" });
    ASSERT_NE (server.port, 0) << server.log();
    auto signer = childOf (server.processId());
    ASSERT_GT (signer, 0) << "no signing process";
    ASSERT_TRUE (any (foundIn (signer, exponentNeedles ("rsa1024.private"))));

    ASSERT_EQ (
        unlockd ({ "product", "update", "--db", database.db, "--product", product, "--private-key", later }).status, 0);
    ASSERT_TRUE (server.hangUpSigner());
    ASSERT_TRUE (awaitText ([&] { return server.log(); }, "SIGHUP: keys loaded for 1 product\n")) << server.log();
    auto reply = post (server.port, form ("ann@example.com", "pw-secret", "M1"));
    ASSERT_EQ (reply.rfind ("200 <MESSAGE message=\"This machine is now unlocked.\"><KEY>", 0), 0u) << reply;

    EXPECT_TRUE (any (foundIn (signer, exponentNeedles ("rsa2048.private"))));
    EXPECT_EQ (foundIn (signer, exponentNeedles ("rsa1024.private")), std::vector<bool> (4, false))
        << "the signer holds the key it let go";

    for (auto name : { "rsa1024.private", "rsa2048.private" })
        EXPECT_EQ (foundIn (server.processId(), exponentNeedles (name)), std::vector<bool> (4, false))
            << "the network process holds " << name;

    EXPECT_EQ (server.stop(), 0);
}

const char* const cannotAnswer = "500 <ERROR error=\"The server cannot answer now; please try again later.\"/>";

// Which fixture key signed the key file of an unlock's reply, as the product's own JUCE code finds it
// with each public key: "rsa1024", "rsa2048", or the reply when neither.
std::string signerOf (const std::string& reply, const std::string& productId, const std::string& machine)
{
    auto xml = juce::parseXML (reply.substr (std::min<size_t> (4, reply.size())));
    auto key = xml != nullptr ? xml->getChildByName ("KEY") : nullptr;

    for (auto name : { "rsa1024", "rsa2048" })
    {
        Product unlocking (productId, machine, juce::URL(), std::string (name) + ".public");

        if (key != nullptr && unlocking.applyKeyFile (key->getAllSubText()) && unlocking.isUnlocked())
            return name;
    }

    return reply;
}

// SIGHUP to the signer, then what the server logged since, once it says what became of the keys.
std::string hangUpSigner (UnlockServer& server)
{
    auto before = server.log().size();
    std::string since;
    server.hangUpSigner();
    awaitText (
        [&]
        {
            auto log = server.log();
            since = log.substr (std::min (before, log.size()));
            return since.substr (0, since.rfind ('\n') + 1);
        },
        "SIGHUP: keys ", 10);
    return since;
}

// A server whose products' rows and key files change under it, by the vendor's commands or by a hand
// in the database, as a network side that someone took over could change them.
class SignerKeys : public testing::TestWithParam<std::string>
{
protected:
    void SetUp() override
    {
        ASSERT_EQ (addProduct (database).status, 0); // rsa1024
        ASSERT_EQ (addLicence (database.db, "ann@example.com", 50).status, 0);
        copyFixtureKey ("rsa2048.private", other);
    }

    void serve (std::vector<std::string> more = {})
    {
        more.insert (more.begin(), { "--db", database.db, "--listen", "127.0.0.1:0" });
        server = std::make_unique<UnlockServer> (more);
        ASSERT_NE (server->port, 0) << server->log();
    }

    // Ann unlocks a new machine of the product: which key signed its key file.
    std::string unlockedBy (const std::string& productId = product)
    {
        auto machine = "M" + std::to_string (++machines);
        return signerOf (post (server->port, form ("ann@example.com", "pw-secret", machine, productId)), productId,
                         machine);
    }

    Outcome command (std::vector<std::string> args)
    {
        args.insert (args.begin() + 2, { "--db", database.db });
        return unlockd (args, inputOf ("pw-secret\n"));
    }

    std::string hangUp()
    {
        return hangUpSigner (*server);
    }

    TestDatabase database { GetParam() };
    std::string other = database.folder.path + "/other.private"; // rsa2048
    std::unique_ptr<UnlockServer> server;
    int machines = 0;
};

TEST_P (SignerKeys, ARowChangedInTheDatabaseIsNotFollowed)
{
    serve();
    EXPECT_EQ (unlockedBy(), "rsa1024");

    // The product pointed at another key file.
    ASSERT_EQ (sql (database, "UPDATE products SET key_path = '" + other + "'").status, 0);
    EXPECT_EQ (unlockedBy(), "rsa1024");

    // A product made in the database with that key, and a licence of it: the signer knows no such
    // product, and no machine is recorded for a key file it does not make.
    ASSERT_EQ (
        sql (database, "INSERT INTO products (id, key_path, created) VALUES ('com.example.drums', '" + other + "', 0)")
            .status,
        0);
    ASSERT_EQ (command ({ "licence", "add", "--product", "com.example.drums", "--email", "ann@example.com",
                          "--machines", "5" })
                   .status,
               0);
    EXPECT_EQ (unlockedBy ("com.example.drums"), cannotAnswer);
    EXPECT_EQ (
        rowsOf (command ({ "machine", "list", "--product", "com.example.drums", "--email", "ann@example.com" }).out),
        "");
    EXPECT_NE (server->log().find (" 500 product=\"com.example.drums\" email=\"ann@example.com\" machine=\"M3\" "
                                   "no-key: no key loaded for com.example.drums"),
               std::string::npos)
        << server->log();
    EXPECT_EQ (server->stop(), 0);
}

// With --log, a SIGHUP to the signer does both: the keys loaded, then the log file opened again after
// a rotation. One to the server alone opens the log again and loads nothing, and its line says so and
// how to load them: a vendor used to sending it after product update is not told the new key was
// loaded while the old one still signs.
TEST_P (SignerKeys, AnUpdatedKeySignsAfterSighupAndTheOldOneUntilThen)
{
    auto log = database.folder.path + "/unlockd.log";
    serve ({ "--log", log });
    EXPECT_EQ (unlockedBy(), "rsa1024");
    ASSERT_EQ (command ({ "product", "update", "--product", product, "--private-key", other }).status, 0);
    EXPECT_EQ (unlockedBy(), "rsa1024");

    ASSERT_EQ (kill (server->processId(), SIGHUP), 0);
    auto pid = std::to_string (server->processId());
    ASSERT_TRUE (awaitText ([&] { return readFile (log); },
                            "SIGHUP: no keys loaded: only a SIGHUP to the signing process loads them (pkill -HUP "
                            "--parent " +
                                pid + ")\n",
                            10))
        << readFile (log);
    EXPECT_EQ (readFile (log).find ("keys loaded for"), std::string::npos) << readFile (log);
    EXPECT_EQ (unlockedBy(), "rsa1024");

    ASSERT_EQ (rename (log.c_str(), (log + ".1").c_str()), 0);
    ASSERT_TRUE (server->hangUpSigner());
    ASSERT_TRUE (awaitText ([&] { return readFile (log); }, "SIGHUP: keys", 10)) << readFile (log + ".1");
    EXPECT_TRUE (std::regex_match (readFile (log), std::regex ("[0-9-]{10}T[0-9:]{8}Z rsahex-unlockd: SIGHUP: log "
                                                               "reopened\n"
                                                               "[0-9-]{10}T[0-9:]{8}Z rsahex-unlockd: SIGHUP: keys "
                                                               "loaded for 1 product\n")))
        << readFile (log);
    EXPECT_EQ (unlockedBy(), "rsa2048");
    EXPECT_EQ (server->stop(), 0);
}

TEST_P (SignerKeys, AProductAddedWhileServingIsSignedForAfterSighup)
{
    serve();
    ASSERT_EQ (command ({ "product", "add", "--product", "com.example.drums", "--private-key", other }).status, 0);
    ASSERT_EQ (command ({ "licence", "add", "--product", "com.example.drums", "--email", "ann@example.com",
                          "--machines", "5" })
                   .status,
               0);
    EXPECT_EQ (unlockedBy ("com.example.drums"), cannotAnswer);
    EXPECT_EQ (
        rowsOf (command ({ "machine", "list", "--product", "com.example.drums", "--email", "ann@example.com" }).out),
        "");

    EXPECT_NE (hangUp().find ("rsahex-unlockd: SIGHUP: no log file to reopen\n"), std::string::npos);
    EXPECT_NE (server->log().find ("rsahex-unlockd: SIGHUP: keys loaded for 2 products\n"), std::string::npos)
        << server->log();
    EXPECT_EQ (unlockedBy ("com.example.drums"), "rsa2048");
    EXPECT_EQ (unlockedBy(), "rsa1024");
    EXPECT_EQ (server->stop(), 0);
}

// A key that cannot be loaded on SIGHUP leaves the signer with the keys it had, for every product:
// the log names the product and the path, the metrics say the last load failed, and the server
// goes on signing.
TEST_P (SignerKeys, ABrokenKeyOnSighupKeepsTheKeysThatWere)
{
    auto drums = "com.example.drums";
    auto path = database.folder.path + "/new.private";
    copyFixtureKey ("rsa2048.private", path);
    ASSERT_EQ (command ({ "product", "add", "--product", drums, "--private-key", other }).status, 0);
    ASSERT_EQ (
        command ({ "licence", "add", "--product", drums, "--email", "ann@example.com", "--machines", "50" }).status, 0);
    serve ({ "--metrics-listen", "127.0.0.1:0" });
    std::smatch found;
    auto text = server->log();
    ASSERT_TRUE (std::regex_search (text, found, std::regex ("metrics on 127\\.0\\.0\\.1:([0-9]+)\n"))) << text;
    httplib::Client metrics ("127.0.0.1", std::stoi (found[1]));
    auto lastLoad = [&]
    {
        auto scraped = metrics.Get ("/metrics");
        std::smatch value;
        std::string body = scraped ? scraped->body : "";
        return std::regex_search (body, value, std::regex ("\nrsahex_keys_last_load_successful ([01])\n"))
                   ? value[1].str()
                   : body;
    };
    EXPECT_EQ (lastLoad(), "1");

    // Both products given other keys, the second of them (by name) unreadable in each way below:
    // the first's new key is not taken either.
    ASSERT_EQ (
        command ({ "product", "update", "--product", drums, "--private-key", privateKeyIn (database.folder.path) })
            .status,
        0);
    ASSERT_EQ (command ({ "product", "update", "--product", product, "--private-key", path }).status, 0);
    auto keyLine = fixtureKey ("rsa2048.private");

    const struct
    {
        const char* name;
        std::function<void()> make;
        std::string problem;
        bool asRoot = false;
    } cases[] = {
        { "not a key",
          [&]
          {
              std::ofstream (path) << "not a key\n";
              chmod (path.c_str(), 0600);
          },
          path + " holds no usable key (EXPONENT,MODULUS in hex)" },
        { "others may read it",
          [&]
          {
              copyFixtureKey ("rsa2048.private", path);
              chmod (path.c_str(), 0644);
          },
          path + " holds a private key that others may read or change (mode 0644): chmod 600 " + path },
        { "gone", [&] { unlink (path.c_str()); }, "cannot read " + path + ": No such file or directory" },
        // The key, then more than a key file can be: read no further than the bound.
        { "too large",
          [&]
          {
              std::ofstream (path) << keyLine << std::string (1 << 20, '\n');
              chmod (path.c_str(), 0600);
          },
          path + " is larger than a key file can be" },
        // Started by root: the network side may make a link in its own folder to any key root can
        // read, or a file of another user's.
        { "a symbolic link", [&] { ASSERT_EQ (symlink (other.c_str(), path.c_str()), 0); },
          path + " is a symbolic link: name the key file itself", true },
        { "another user's",
          [&]
          {
              copyFixtureKey ("rsa2048.private", path);
              ASSERT_EQ (chown (path.c_str(), 65534, 65534), 0);
          },
          path + " is owned by user 65534, not root, who alone gives the signer its keys: chown root " + path, true },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);

        if (c.asRoot && geteuid() != 0)
            continue;

        unlink (path.c_str());
        c.make();
        auto said = hangUp();
        EXPECT_NE (said.find ("rsahex-unlockd: SIGHUP: keys kept as they were: product com.example.synth: " +
                              c.problem + "\n"),
                   std::string::npos)
            << said;
        EXPECT_EQ (unlockedBy(), "rsa1024");
        EXPECT_EQ (unlockedBy (drums), "rsa2048");
        EXPECT_EQ (lastLoad(), "0");
    }

    unlink (path.c_str());
    copyFixtureKey ("rsa2048.private", path);
    EXPECT_NE (hangUp().find ("rsahex-unlockd: SIGHUP: keys loaded for 2 products\n"), std::string::npos);
    EXPECT_EQ (unlockedBy(), "rsa2048");
    EXPECT_EQ (unlockedBy (drums), "rsa1024");
    EXPECT_EQ (lastLoad(), "1");

    // A path of bytes that are not UTF-8, as only a hand in a SQLite database can write one: refused as
    // any other, and the signer goes on.
    if (GetParam() == "sqlite")
    {
        ASSERT_EQ (sql (database, "UPDATE products SET key_path = CAST (X'2f6e6f2fff' AS TEXT) WHERE id = '" +
                                      std::string (product) + "'")
                       .status,
                   0);
        auto said = hangUp();
        EXPECT_NE (said.find ("rsahex-unlockd: SIGHUP: keys kept as they were: product com.example.synth: cannot read "
                              "/no/\\xef\\xbf\\xbd: No such file or directory\n"),
                   std::string::npos)
            << said;
        EXPECT_EQ (unlockedBy(), "rsa2048");
    }

    EXPECT_EQ (server->stop(), 0);

    // No key's digits in the log.
    for (auto name : { "rsa1024.private", "rsa2048.private" })
        EXPECT_EQ (server->log().find (fixtureKey (name).substr (40, 32)), std::string::npos) << name;
}

INSTANTIATE_TEST_SUITE_P (Databases, SignerKeys, testing::Values ("sqlite", "postgresql"));

// "Uid:\t5\t5\t5\t5\n" for 5: real, effective, saved and file system IDs alike.
std::string allFour (const char* field, unsigned id)
{
    auto text = std::to_string (id);
    return std::string (field) + ":\t" + text + "\t" + text + "\t" + text + "\t" + text + "\n";
}

// What a field of /proc/PID/status says, the line without its name.
std::string statusField (pid_t pid, const std::string& name)
{
    std::istringstream status (processFile (pid, "status"));

    for (std::string line; std::getline (status, line);)
        if (line.rfind (name + ":\t", 0) == 0)
            return line.substr (name.size() + 2);

    return "(no " + name + ")";
}

// Whether a process with the credentials of the one given (its user, group and groups, as
// /proc/PID/status has them) can open the file for reading: errno, or 0 when it can.
int openErrorAs (pid_t like, const std::string& path)
{
    auto uid = (uid_t) std::stoul (statusField (like, "Uid"));
    auto gid = (gid_t) std::stoul (statusField (like, "Gid"));
    std::istringstream listed (statusField (like, "Groups"));
    std::vector<gid_t> groups;

    for (unsigned long group; listed >> group;)
        groups.push_back ((gid_t) group);

    int report[2];

    if (pipe (report) != 0)
        return -1;

    auto child = fork();

    if (child == 0)
    {
        auto error = 0;

        if (setgroups (groups.size(), groups.data()) != 0 || setresgid (gid, gid, gid) != 0 ||
            setresuid (uid, uid, uid) != 0)
            error = -1;
        else if (open (path.c_str(), O_RDONLY) < 0)
            error = errno;

        (void) ! write (report[1], &error, sizeof (error));
        _exit (0);
    }

    close (report[1]);
    auto error = -1;

    if (read (report[0], &error, sizeof (error)) != (ssize_t) sizeof (error))
        error = -1;

    close (report[0]);
    waitpid (child, nullptr, 0);
    return error;
}

// A server started by root, as the service manager or a vendor starts it, on each database.
class Separation : public testing::TestWithParam<std::string>
{
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "only a start as root separates the network side";

        ASSERT_EQ (addProduct (database).status, 0);
        ASSERT_EQ (addLicence (database.db, "ann@example.com", 50).status, 0);
        user = getpwnam (testNetworkUser().c_str());
        ASSERT_NE (user, nullptr);
    }

    void serve (std::vector<std::string> more = {})
    {
        more.insert (more.begin(), { "--db", database.db, "--listen", "127.0.0.1:0" });
        server = std::make_unique<UnlockServer> (more);
        ASSERT_NE (server->port, 0) << server->log();
        signer = childOf (server->processId());
        ASSERT_GT (signer, 0) << "no signing process";
    }

    Outcome serveOnce (const std::vector<std::string>& more)
    {
        std::vector<std::string> args { "serve", "--db", database.db, "--listen", "127.0.0.1:0" };
        args.insert (args.end(), more.begin(), more.end());
        return unlockd (args);
    }

    pid_t network() const
    {
        return server->processId();
    }

    // The network side's end of its socket pair to the signer, the one SOCK_SEQPACKET socket it
    // holds, taken from it as a debugger would (pidfd_getfd); -1 when there is none.
    int signerSocket()
    {
        std::set<std::string> packetSockets;
        std::istringstream sockets (processFile (network(), "net/unix"));

        for (std::string line; std::getline (sockets, line);)
        {
            std::istringstream fields (line);
            std::string num, refs, protocol, flags, type, state, inode;

            if (fields >> num >> refs >> protocol >> flags >> type >> state >> inode && type == "0005")
                packetSockets.insert ("socket:[" + inode + "]");
        }

        auto folder = "/proc/" + std::to_string (network()) + "/fd";
        auto* fds = opendir (folder.c_str());
        auto found = -1;

        while (auto* entry = fds != nullptr ? readdir (fds) : nullptr)
        {
            char target[256] = {};
            auto length = readlink ((folder + "/" + entry->d_name).c_str(), target, sizeof (target) - 1);

            if (length > 0 && packetSockets.count (std::string (target, (size_t) length)))
                found = std::atoi (entry->d_name);
        }

        if (fds != nullptr)
            closedir (fds);

        auto process = found >= 0 ? (int) syscall (SYS_pidfd_open, network(), 0) : -1;
        auto socket = process >= 0 ? (int) syscall (SYS_pidfd_getfd, process, found, 0) : -1;

        if (process >= 0)
            close (process);

        return socket;
    }

    TestDatabase database { GetParam() };
    std::string key = database.folder.path + "/product.private";
    passwd* user = nullptr;
    std::unique_ptr<UnlockServer> server;
    pid_t signer = -1;
};

TEST_P (Separation, TheNetworkSideRunsAsItsOwnUserWithoutCapabilitiesAndCannotOpenTheKey)
{
    serve();
    auto network = server->processId();
    auto status = processFile (network, "status");
    EXPECT_NE (status.find (allFour ("Uid", user->pw_uid)), std::string::npos) << status;
    EXPECT_NE (status.find (allFour ("Gid", user->pw_gid)), std::string::npos) << status;
    EXPECT_EQ (statusField (network, "Groups"), std::to_string (user->pw_gid) + " ");

    for (auto set : { "CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb" })
        EXPECT_EQ (statusField (network, set), "0000000000000000") << set;

    EXPECT_EQ (statusField (network, "NoNewPrivs"), "1");
    // The signer stays root for the keys, with nothing but the capabilities to read files, give
    // SQLite's the database's owner and pass its SIGHUP on to the network side: CAP_CHOWN,
    // CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH, bits 0 to 2, and CAP_KILL, bit 5.
    EXPECT_EQ (statusField (signer, "Uid"), "0\t0\t0\t0");

    for (auto set : { "CapPrm", "CapEff", "CapBnd" })
        EXPECT_EQ (statusField (signer, set), "0000000000000027") << set;

    for (auto set : { "CapInh", "CapAmb" })
        EXPECT_EQ (statusField (signer, set), "0000000000000000") << set;

    // As that user, the key file cannot be opened; the database, beside it, can.
    EXPECT_EQ (openErrorAs (network, key), EACCES);

    if (GetParam() == "sqlite")
        EXPECT_EQ (openErrorAs (network, database.db), 0);

    // The signer, as root, reads it and signs.
    auto reply = post (server->port, form ("ann@example.com", "pw-secret", "M1"));
    EXPECT_EQ (signerOf (reply, product, "M1"), "rsa1024");
    EXPECT_EQ (server->stop(), 0);
}

// The relay's password is read after the signer is forked: the network side, which sends the mail,
// holds it, and the signer never has.
TEST_P (Separation, TheSignerNeverHoldsTheRelaysPassword)
{
    auto credentials = database.folder.path + "/relay";
    auto password = std::string ("Relay-Pass-7f3e9c1d5a");
    std::ofstream (credentials) << "relay-user:" << password << "\n";
    ASSERT_EQ (chmod (credentials.c_str(), 0600), 0);
    serve ({ "--smtp", "smtp://127.0.0.1:9", "--mail-from", "licences@example.com", "--public-url",
             "https://licences.example.com", "--smtp-credentials", credentials });
    ASSERT_EQ (signerOf (post (server->port, form ("ann@example.com", "pw-secret", "M1")), product, "M1"), "rsa1024");

    EXPECT_EQ (foundIn (network(), { password }), std::vector<bool> { true }) << "the search does not find it";
    EXPECT_EQ (foundIn (signer, { password, "relay-user:" }), std::vector<bool> (2, false));
    EXPECT_EQ (server->stop(), 0);
}

// What a network side that someone took over could send down the signer's socket, through the
// server's own end of it. Each is refused, and the signer answers the server as before.
TEST_P (Separation, TheSignerRefusesWhatALicenceCouldNotGrant)
{
    serve();
    auto socket = signerSocket();
    ASSERT_GE (socket, 0) << "no socket to the signer in the network side";

    auto ask = [&] (const std::string& request)
    {
        if (send (socket, request.data(), request.size(), MSG_NOSIGNAL) != (ssize_t) request.size())
            return std::string ("not sent");

        std::string reply (65536, '\0');
        pollfd ready { socket, POLLIN, 0 };
        auto got = poll (&ready, 1, 10000) == 1 ? recv (socket, reply.data(), reply.size(), 0) : -1;
        return got > 0 ? reply.substr (0, (size_t) got) : std::string ("no reply");
    };
    auto fields = [] (const std::string& more)
    {
        return R"({"op":"sign","product":"com.example.synth","email":"ann@example.com","user":"Ann",)"
               R"("machines":"M9","expiry":0)" +
               more + "}";
    };
    auto refused = [] (const std::string& why) { return R"({"ok":false,"problem":"refused: )" + why + R"("})"; };

    const struct
    {
        const char* name;
        std::string request, reply;
    } cases[] = {
        { "an app of its choosing", fields (R"(,"app":"com.example.drums")"), refused ("a sign request takes no app") },
        { "a date of its choosing", fields (R"(,"now":0)"), refused ("a sign request takes no now") },
        { "a user longer than the database keeps",
          R"({"op":"sign","product":"com.example.synth","email":"ann@example.com","user":")" + std::string (1025, 'u') +
              R"(","machines":"M9","expiry":0})",
          refused ("user is not 1 to 1024 bytes of text without control characters") },
        { "an address longer than the database keeps",
          R"({"op":"sign","product":"com.example.synth","email":")" + std::string (255, 'e') +
              R"(","user":"Ann","machines":"M9","expiry":0})",
          refused ("email is not 1 to 254 bytes of text without control characters") },
        { "many machines",
          R"({"op":"sign","product":"com.example.synth","email":"ann@example.com","user":"Ann","machines":"M1,M2,M3",)"
          R"("expiry":0})",
          refused ("a key file is made for one machine") },
        // JUCE splits a key file's machines at semicolons and blanks as at commas.
        { "machines split at a semicolon",
          R"({"op":"sign","product":"com.example.synth","email":"ann@example.com","user":"Ann","machines":"M1;M2",)"
          R"("expiry":0})",
          refused ("a key file is made for one machine") },
        { "machines split at a blank",
          R"({"op":"sign","product":"com.example.synth","email":"ann@example.com","user":"Ann","machines":"M1 M2",)"
          R"("expiry":0})",
          refused ("a key file is made for one machine") },
        { "an expiry before 1970",
          R"({"op":"sign","product":"com.example.synth","email":"ann@example.com","user":"Ann","machines":"M9",)"
          R"("expiry":-1})",
          refused ("expiry is not 0 (never) or a time from 1970 to 9999") },
        { "an expiry past 9999",
          R"({"op":"sign","product":"com.example.synth","email":"ann@example.com","user":"Ann","machines":"M9",)"
          R"("expiry":253402300800000})",
          refused ("expiry is not 0 (never) or a time from 1970 to 9999") },
        { "a control character", fields (R"(,"email":"ann@example.com\u0000")"), "" },
        { "a product it holds no key for",
          R"({"op":"sign","product":"com.example.drums","email":"ann@example.com","user":"Ann","machines":"M9",)"
          R"("expiry":0})",
          R"({"key":"","ok":false,"problem":"no key loaded for com.example.drums"})" },
        { "more than a message holds", fields (R"(,"pad":")" + std::string (70000, 'p') + "\""),
          refused ("a request longer than 65536 bytes") },
        { "no JSON", "{not json", "" },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto reply = ask (c.request);

        if (c.reply.empty())
            EXPECT_EQ (reply.rfind (R"({"ok":false,"problem":")", 0), 0u) << reply;
        else
            EXPECT_EQ (reply, c.reply);
    }

    // What a licence could grant is signed: for the product's own ID and the machine, as JUCE reads it.
    auto reply = nlohmann::json::parse (ask (fields ("")));
    ASSERT_TRUE (reply.value ("ok", false)) << reply.dump();
    Product unlocking (product, "M9", juce::URL());
    EXPECT_TRUE (unlocking.applyKeyFile (reply.value ("key", "")) && unlocking.isUnlocked());

    // The server's own requests are answered in turn, as before.
    close (socket);
    EXPECT_EQ (signerOf (post (server->port, form ("ann@example.com", "pw-secret", "M1")), product, "M1"), "rsa1024");
    EXPECT_EQ (server->stop(), 0);
}

// A network side that someone took over writes another key's path into the database, and asks the
// signer down its socket to load: the signer loads nothing for it, and signs with the key it had.
TEST_P (Separation, TheNetworkSideCannotMakeTheSignerLoadAKey)
{
    serve();
    auto socket = signerSocket();
    ASSERT_GE (socket, 0) << "no socket to the signer in the network side";
    auto ask = [&] (const std::string& request)
    {
        std::string reply (65536, '\0');
        pollfd ready { socket, POLLIN, 0 };
        auto got = send (socket, request.data(), request.size(), MSG_NOSIGNAL) == (ssize_t) request.size() &&
                           poll (&ready, 1, 10000) == 1
                       ? recv (socket, reply.data(), reply.size(), 0)
                       : -1;
        return got > 0 ? reply.substr (0, (size_t) got) : std::string ("no reply");
    };

    // Another vendor's key on the same machine, root's own, in a folder of root's.
    auto elsewhere = database.folder.path + "/elsewhere";
    ASSERT_EQ (mkdir (elsewhere.c_str(), 0700), 0);
    copyFixtureKey ("rsa2048.private", elsewhere + "/vendor.private");
    ASSERT_EQ (sql (database, "UPDATE products SET key_path = '" + elsewhere +
                                  "/vendor.private'; INSERT INTO products "
                                  "(id, key_path, created) VALUES ('com.example.drums', '" +
                                  elsewhere + "/vendor.private', 0)")
                   .status,
               0);

    for (auto i = 0; i < 2; ++i)
        EXPECT_EQ (ask (R"({"op":"load"})"), R"({"ok":true,"problem":"","products":1})");

    auto signedBy = [&] (const std::string& productId)
    {
        auto reply =
            nlohmann::json::parse (ask (R"({"op":"sign","product":")" + productId +
                                        R"(","email":"ann@example.com","user":"Ann","machines":"M9","expiry":0})"));
        return signerOf ("200 <MESSAGE><KEY>" + reply.value ("key", "") + "</KEY></MESSAGE>", productId, "M9");
    };
    EXPECT_EQ (signedBy (product), "rsa1024");
    EXPECT_EQ (signedBy ("com.example.drums"), "200 <MESSAGE><KEY></KEY></MESSAGE>");
    close (socket);
    EXPECT_EQ (signerOf (post (server->port, form ("ann@example.com", "pw-secret", "M1")), product, "M1"), "rsa1024");
    EXPECT_EQ (server->stop(), 0);

    // Without --keys, the start says what that leaves open.
    EXPECT_NE (server->log().find ("rsahex-unlockd: warning: started without --keys, the signer loads a key from "
                                   "wherever the database names it"),
               std::string::npos)
        << server->log();
}

// With --keys, a key is loaded only from within root's folder, by its own name: whatever path the
// network side writes into a product's row, a SIGHUP to the signer loads nothing from elsewhere, and
// the log says why, naming the path and never the key.
TEST_P (Separation, WithAKeyFolderTheSignerLoadsNoKeyFromOutsideIt)
{
    auto folder = database.folder.path + "/keys";
    ASSERT_EQ (mkdir (folder.c_str(), 0700), 0);
    ASSERT_EQ (mkdir ((folder + "/sub").c_str(), 0700), 0);
    ASSERT_EQ (mkdir ((folder + "/open").c_str(), 0700), 0);
    ASSERT_EQ (chmod ((folder + "/open").c_str(), 0777), 0);
    copyFixtureKey ("rsa1024.private", folder + "/product.private");
    copyFixtureKey ("rsa2048.private", folder + "/sub/other.private");
    copyFixtureKey ("rsa2048.private", folder + "/open/other.private");
    copyFixtureKey ("rsa2048.private", folder + "/theirs.private");
    ASSERT_EQ (chown ((folder + "/theirs.private").c_str(), user->pw_uid, user->pw_gid), 0);
    ASSERT_EQ (symlink ((folder + "/sub/other.private").c_str(), (folder + "/link.private").c_str()), 0);
    ASSERT_EQ (symlink ((folder + "/sub").c_str(), (folder + "/linked").c_str()), 0);
    // Another vendor's key, root's own, outside the folder.
    auto elsewhere = database.folder.path + "/elsewhere";
    ASSERT_EQ (mkdir (elsewhere.c_str(), 0700), 0);
    copyFixtureKey ("rsa2048.private", elsewhere + "/vendor.private");
    ASSERT_EQ (unlockd ({ "product", "update", "--db", database.db, "--product", product, "--private-key",
                          folder + "/product.private" })
                   .status,
               0);
    serve ({ "--keys", folder });
    ASSERT_EQ (signerOf (post (server->port, form ("ann@example.com", "pw-secret", "M1")), product, "M1"), "rsa1024");
    EXPECT_EQ (server->log().find ("started without --keys"), std::string::npos) << server->log();

    const struct
    {
        std::string path, reason;
    } refused[] = {
        { elsewhere + "/vendor.private", elsewhere + "/vendor.private is not in the key folder " + folder +
                                             " (--keys): move the key there and name it with product update "
                                             "--private-key" },
        // Names that the text of the path would put inside the folder.
        { folder + "/../elsewhere/vendor.private",
          folder + "/../elsewhere/vendor.private names an empty part, . or .. within the key folder: name the key "
                   "file itself" },
        { folder + "/sub/../product.private",
          folder + "/sub/../product.private names an empty part, . or .. within the key folder: name the key file "
                   "itself" },
        { folder + "//product.private",
          folder + "//product.private names an empty part, . or .. within the key folder: name the key file itself" },
        { folder + "-other/vendor.private", folder + "-other/vendor.private is not in the key folder " + folder +
                                                " (--keys): move the key there and name it with product update "
                                                "--private-key" },
        { folder + "/link.private", folder + "/link.private is a symbolic link: name the key file itself" },
        { folder + "/linked/other.private",
          folder + "/linked is a symbolic link on the way to " + folder + "/linked/other.private" },
        { folder + "/open/other.private", folder +
                                              "/open may be written by its group or others, who could put a "
                                              "key in it: chmod go-w " +
                                              folder + "/open" },
        { folder + "/theirs.private", folder + "/theirs.private is owned by user " + std::to_string (user->pw_uid) +
                                          ", not root, who alone gives the signer its keys: chown root " + folder +
                                          "/theirs.private" },
    };

    for (auto& c : refused)
    {
        SCOPED_TRACE (c.path);
        ASSERT_EQ (sql (database, "UPDATE products SET key_path = '" + c.path + "'").status, 0);
        auto said = hangUpSigner (*server);
        EXPECT_NE (said.find ("rsahex-unlockd: SIGHUP: keys kept as they were: product " + std::string (product) +
                              ": " + c.reason + "\n"),
                   std::string::npos)
            << said;
        EXPECT_EQ (said.find (fixtureKey ("rsa2048.private").substr (0, 32)), std::string::npos) << said;
        EXPECT_EQ (signerOf (post (server->port, form ("ann@example.com", "pw-secret", "M1")), product, "M1"),
                   "rsa1024");
    }

    // A key the vendor put in a folder of root's within it is loaded.
    ASSERT_EQ (sql (database, "UPDATE products SET key_path = '" + folder + "/sub/other.private'").status, 0);
    EXPECT_NE (hangUpSigner (*server).find ("SIGHUP: keys loaded for 1 product\n"), std::string::npos);
    EXPECT_EQ (signerOf (post (server->port, form ("ann@example.com", "pw-secret", "M1")), product, "M1"), "rsa2048");
    EXPECT_EQ (server->stop(), 0);
}

// Each start that cannot separate as it should is refused, and says why.
TEST_P (Separation, AStartThatCannotSeparateIsRefused)
{
    auto keys = database.folder.path + "/keys";
    ASSERT_EQ (mkdir (keys.c_str(), 0700), 0);
    const struct
    {
        const char* name;
        std::vector<std::string> options;
        std::function<void()> make;
        std::string message;
    } cases[] = {
        { "no such user",
          { "--network-user", "rsahex-nobody-here" },
          [] {},
          "rsahex-unlockd: there is no user rsahex-nobody-here to run the network side as: make it (the Debian package "
          "makes rsahex-unlockd), or name another with --network-user USER\n" },
        { "root",
          { "--network-user", "root" },
          [] {},
          "rsahex-unlockd: --network-user root is root, or of root's group: name a user of its own\n" },
        { "a key the network side's user owns",
          {},
          [&] { ASSERT_EQ (chown (key.c_str(), user->pw_uid, user->pw_gid), 0); },
          "rsahex-unlockd: product com.example.synth: " + key + " is owned by " + networkUserOfTests +
              ", the user the network side runs as, who could read it: give it to another owner (chown root " + key +
              ")\n" },
        // A folder of keys that another than root could put a key in, or that is none.
        { "a key folder others may write",
          { "--network-user", networkUserOfTests, "--keys", keys },
          [&] { ASSERT_EQ (chmod (keys.c_str(), 0703), 0); },
          "rsahex-unlockd: --keys: " + keys +
              " may be written by its group or others, who could put a key in it: " + "chmod go-w " + keys + "\n" },
        { "a key folder its group may write",
          { "--network-user", networkUserOfTests, "--keys", keys },
          [&] { ASSERT_EQ (chmod (keys.c_str(), 0770), 0); },
          "rsahex-unlockd: --keys: " + keys +
              " may be written by its group or others, who could put a key in it: " + "chmod go-w " + keys + "\n" },
        { "a key folder the network side's user owns",
          { "--network-user", networkUserOfTests, "--keys", keys },
          [&]
          {
              ASSERT_EQ (chmod (keys.c_str(), 0700), 0);
              ASSERT_EQ (chown (keys.c_str(), user->pw_uid, user->pw_gid), 0);
          },
          "rsahex-unlockd: --keys: " + keys + " is owned by user " + std::to_string (user->pw_uid) +
              ", not root, who alone gives the signer its keys: chown root " + keys + "\n" },
        { "no key folder",
          { "--network-user", networkUserOfTests, "--keys", keys + "/none" },
          [] {},
          "rsahex-unlockd: --keys " + keys + "/none: No such file or directory\n" },
        { "a key folder that is a file",
          { "--network-user", networkUserOfTests, "--keys", key },
          [] {},
          "rsahex-unlockd: --keys " + key + ": Not a directory\n" },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        c.make();
        auto options = c.options;

        if (options.empty())
            options = { "--network-user", networkUserOfTests };

        auto outcome = serveOnce (options);
        EXPECT_EQ (outcome.status, 1);
        EXPECT_EQ (untimed (outcome.err), c.message);
    }

    // What the network side opens as its user, once it has given up root, and cannot: the reason says
    // whose it must be.
    ASSERT_EQ (chown (key.c_str(), 0, 0), 0);
    auto hint = std::string (" (the network side runs as ") + networkUserOfTests +
                ", started as root: the database, the log and their folders must be " + networkUserOfTests + "'s)\n";
    auto rootsOwn = database.folder.path + "/roots";
    ASSERT_EQ (mkdir (rootsOwn.c_str(), 0700), 0);
    auto outcome = serveOnce ({ "--log", rootsOwn + "/unlockd.log" });
    EXPECT_EQ (outcome.status, 1);
    EXPECT_EQ (untimed (outcome.err),
               "rsahex-unlockd: cannot open the log " + rootsOwn + "/unlockd.log: Permission denied" + hint);

    if (GetParam() == "sqlite")
    {
        ASSERT_EQ (chown (database.db.c_str(), 0, 0), 0);
        outcome = serveOnce ({});
        EXPECT_EQ (outcome.status, 1);
        EXPECT_EQ (untimed (outcome.err), "rsahex-unlockd: cannot open " + database.db + ": Permission denied" + hint);
    }
}

// Started by a user other than root, the server says once, at the start, what it cannot separate,
// and refuses to be given a network user it cannot become.
TEST_P (Separation, AStartByAnOrdinaryUserSaysWhatItCannotSeparate)
{
    auto asUser = [&] (std::vector<std::string> args)
    {
        args.insert (args.begin(),
                     { "--reuid", networkUserOfTests, "--regid", networkUserOfTests, "--clear-groups",
                       RSAHEX_UNLOCKD_EXECUTABLE, "serve", "--db", database.db, "--listen", "127.0.0.1:0" });
        return args;
    };
    auto refused = runProgram ("/usr/bin/setpriv", asUser ({ "--network-user", networkUserOfTests }));
    EXPECT_EQ (refused.status, 1);
    EXPECT_EQ (untimed (refused.err),
               "rsahex-unlockd: --network-user needs a start as root, which alone can run the network "
               "side as another user\n");

    // An ordinary user's server reads keys of its own user.
    ASSERT_EQ (chown (key.c_str(), user->pw_uid, user->pw_gid), 0);
    auto log = database.folder.path + "/ordinary.log";
    auto args = asUser ({ "--log", log });
    args.insert (args.begin(), "/usr/bin/setpriv");
    auto pid = startProgram (args);
    ASSERT_GT (pid, 0);
    EXPECT_TRUE (awaitText ([&] { return readFile (log); },
                            "can read; start it as root to run the network side as a user "
                            "of its own\n",
                            10))
        << readFile (log);
    kill (pid, SIGTERM);
    waitpid (pid, nullptr, 0);
    std::string name = networkUserOfTests;
    EXPECT_TRUE (std::regex_match (
        readFile (log), std::regex ("[0-9TZ:-]+ rsahex-unlockd: listening on 127\\.0\\.0\\.1:[0-9]+\n"
                                    "[0-9TZ:-]+ rsahex-unlockd: started by " +
                                    name +
                                    ", not root: the network side and the signer "
                                    "both run as " +
                                    name + ", so the network side could open every key file " + name +
                                    " can read; start it as root to run the network side as a user of its own\n"
                                    "([0-9TZ:-]+ rsahex-unlockd: stopped\n)?")))
        << readFile (log);
}

INSTANTIATE_TEST_SUITE_P (Databases, Separation, testing::Values ("sqlite", "postgresql"));
} // namespace
