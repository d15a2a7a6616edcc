// Whether a product is answered while thousands of connections from many networks drip requests.
// SPDX-License-Identifier: AGPL-3.0-or-later
//
// Each connection sends a byte a second and is opened again as soon as the server closes it. Loopback
// only: 127.0.0.0/8 stands for the networks. Run after scripts/build:
// build/slow_flood_benchmark [NETWORKS] [TRIES]
#include "unlock_server_process.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace
{
using Clock = std::chrono::steady_clock;

// A connection that drips: opened without waiting, a byte of a request sent as soon as it is open and
// one each second after, so that it is never idle.
struct Drip
{
    int fd = -1;
    std::string source;
    size_t sent = 0;
    Clock::time_point opened;
};

void open (Drip& drip, int port, const std::string& request)
{
    drip.fd = socket (AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    drip.sent = 0;
    drip.opened = Clock::now();
    sockaddr_in local {}, server {};
    local.sin_family = server.sin_family = AF_INET;
    inet_pton (AF_INET, drip.source.c_str(), &local.sin_addr);
    inet_pton (AF_INET, "127.0.0.1", &server.sin_addr);
    server.sin_port = htons ((uint16_t) port);

    if (bind (drip.fd, (sockaddr*) &local, sizeof (local)) != 0 ||
        (connect (drip.fd, (sockaddr*) &server, sizeof (server)) != 0 && errno != EINPROGRESS))
    {
        close (drip.fd);
        drip.fd = -1;
    }
    else if (send (drip.fd, request.data(), 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1)
        drip.sent = 1; // on loopback the connection is most often open at once
}

// Closed by the server: the end of the stream, or a reset.
bool closedByServer (const Drip& drip)
{
    char byte;
    auto n = recv (drip.fd, &byte, 1, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOTCONN);
}

// One try of a product's: the seconds until its whole answer, or a negative number without one.
double unlockSeconds (int port, const std::string& source)
{
    auto start = Clock::now();
    RawConnection connection (port, source);

    if (! connection.connected())
        return -1;

    connection.send (unlockRequest (form ("ann@example.com", "pw-secret", "M1"), "Connection: close\r\n"));
    auto reply = connection.receiveReply (5);

    if (reply.find ("This machine is now unlocked.") == std::string::npos)
        return -1;

    return std::chrono::duration<double> (Clock::now() - start).count();
}
} // namespace

int main (int argc, char** argv)
{
    auto networks = argc > 1 ? std::atoi (argv[1]) : 18;
    auto tries = argc > 2 ? std::atoi (argv[2]) : 20;

    rlimit files {};
    getrlimit (RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;

    if (setrlimit (RLIMIT_NOFILE, &files) != 0 || files.rlim_cur < (rlim_t) networks * 256 + 256)
    {
        std::fprintf (stderr, "slow_flood_benchmark: %d networks need %d descriptors\n", networks,
                      networks * 256 + 256);
        return 1;
    }

    TestDatabase database ("sqlite");

    if (addProduct (database).status != 0 || addLicence (database.db, "ann@example.com", 10).status != 0)
        return std::fprintf (stderr, "slow_flood_benchmark: cannot make the licence\n"), 1;

    UnlockServer server ({ "--db", database.db, "--listen", "127.0.0.1:0" });

    if (server.port == 0)
        return std::fprintf (stderr, "slow_flood_benchmark: %s", server.log().c_str()), 1;

    // Each network a /24 of four addresses with 64 connections each: as many as the server lets one
    // network hold.
    std::vector<Drip> drips ((size_t) networks * 256);
    auto request = unlockRequest (form ("ann@example.com", "pw-secret", "DRIP"));

    for (size_t i = 0; i < drips.size(); ++i)
    {
        drips[i].source = "127.1." + std::to_string (i / 256) + "." + std::to_string (1 + i % 256 / 64);
        open (drips[i], server.port, request);
    }

    std::atomic<bool> done { false };
    std::atomic<long> reopened { 0 }, heldSum { 0 }, heldSamples { 0 };
    std::thread dripping (
        [&]
        {
            auto nextSample = Clock::now();

            while (! done)
            {
                auto now = Clock::now();
                long held = 0;

                for (auto& drip : drips)
                {
                    if (drip.fd < 0 || closedByServer (drip))
                    {
                        if (drip.fd >= 0)
                            close (drip.fd);

                        open (drip, server.port, request);
                        ++reopened;
                        continue;
                    }

                    ++held;

                    auto due =
                        1 + (size_t) std::chrono::duration_cast<std::chrono::seconds> (now - drip.opened).count();

                    if (drip.sent < std::min (due, request.size()) &&
                        send (drip.fd, request.data() + drip.sent, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1)
                        ++drip.sent;
                }

                if (now >= nextSample)
                    nextSample += std::chrono::seconds (1), heldSum += held, ++heldSamples;

                std::this_thread::sleep_for (std::chrono::milliseconds (5));
            }
        });

    auto floodStart = Clock::now();

    // The flood fills the slots first.
    std::this_thread::sleep_for (std::chrono::seconds (3));
    auto answered = 0;
    std::vector<double> times;

    for (auto i = 0; i < tries; ++i)
    {
        auto seconds = unlockSeconds (server.port, "127.0.9.1");
        answered += seconds >= 0 && seconds <= 2;
        times.push_back (seconds);
        std::this_thread::sleep_for (std::chrono::milliseconds (500));
    }

    auto flood = std::chrono::duration<double> (Clock::now() - floodStart);
    done = true;
    dripping.join();

    for (auto& drip : drips)
        if (drip.fd >= 0)
            close (drip.fd);

    std::printf ("%zu dripping connections from %d networks, a byte a second each, reopened when closed\n",
                 drips.size(), networks);
    std::printf ("connections the drips held open, on average: %ld\n", heldSamples ? heldSum / heldSamples : 0);
    std::printf ("drip connections opened again: %ld (about %.0f a second)\n", (long) reopened,
                 (double) reopened / flood.count());
    std::printf ("a product from another network answered within 2 s: %d of %d\n", answered, tries);
    std::printf ("seconds of each try (-1: no answer):");

    for (auto seconds : times)
        std::printf (" %.2f", seconds);

    std::printf ("\n");
    auto log = server.log();
    // A line each for the first of a burst, then a line a second with how many more.
    size_t closed = 0, lines = 0;
    std::istringstream logLines (log);

    for (std::string line; std::getline (logLines, line); ++lines)
    {
        auto counted = line.find ("408 too-slow x ");

        if (counted != std::string::npos)
            closed += std::strtoul (line.c_str() + counted + 15, nullptr, 10);
        else if (line.size() >= 9 && line.compare (line.size() - 9, 9, " too-slow") == 0)
            ++closed;
    }

    std::printf ("requests closed for a rate below the floor: %zu, in a log of %zu lines\n", closed, lines);
    return server.stop() == 0 ? 0 : 1;
}
