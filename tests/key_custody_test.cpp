// The product's private key stays out of the process that faces the network: its memory, read whole
// while it serves, holds neither the exponent's digits nor its bytes; the signing process beside it
// does, which shows the search finds them where they are.
#include "unlock_server_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <sstream>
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

    // A stretch from the middle of the private exponent: as hex in either case, and as bytes in either
    // order (a big number's words are little-endian in memory).
    auto text = fixtureKey ("rsa1024.private");
    auto exponent = text.substr (0, text.find (','));
    ASSERT_GT (exponent.size(), 100u);
    auto middle = exponent.substr (exponent.size() / 2 - 16, 32);
    auto upper = middle;
    std::transform (upper.begin(), upper.end(), upper.begin(), ::toupper);
    auto bytes = bytesOfHex (middle);
    auto reversed = std::string (bytes.rbegin(), bytes.rend());
    std::vector<std::string> needles { middle, upper, bytes, reversed };

    auto signer = childOf (server.processId());
    ASSERT_GT (signer, 0) << "no signing process";
    auto inSigner = foundIn (signer, needles);
    EXPECT_TRUE (std::find (inSigner.begin(), inSigner.end(), true) != inSigner.end())
        << "the search does not find the key where it is";

    // Neither may gain privileges by running a program.
    for (auto pid : { server.processId(), signer })
        EXPECT_NE (processFile (pid, "status").find ("NoNewPrivs:\t1\n"), std::string::npos) << pid;

    auto inServer = foundIn (server.processId(), needles);

    for (size_t i = 0; i < needles.size(); ++i)
        EXPECT_FALSE (inServer[i]) << "the network process holds the exponent, form " << i;

    EXPECT_EQ (server.stop(), 0);
}
} // namespace
