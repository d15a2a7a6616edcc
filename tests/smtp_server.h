// Debian's aiosmtpd on loopback as the relay the server's mail goes through, shared by the tests of
// the customers' mail and of the vendor users'. Its messages are read by tests/mail_parts.py
// (RSAHEX_MAIL_PARTS).
// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include "unlock_server_process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <dirent.h>
#include <netinet/in.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// A port below the kernel's range for outgoing connections (32768 and up), which the many clients of
// tests running at once would otherwise take from under a relay between this choice and its bind.
inline int freePort()
{
    static std::mt19937 random { std::random_device {}() };

    for (;;)
    {
        auto port = std::uniform_int_distribution<int> (20000, 32000) (random);
        auto fd = socket (AF_INET, SOCK_STREAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons ((uint16_t) port);
        inet_pton (AF_INET, "127.0.0.1", &address.sin_addr);
        auto bound = bind (fd, (sockaddr*) &address, sizeof (address)) == 0;
        close (fd);

        if (bound)
            return port;
    }
}

// Debian's aiosmtpd, keeping each message as a file of a maildir, with STARTTLS required.
class SmtpServer
{
public:
    explicit SmtpServer (const std::string& folderPath) : folder (folderPath), port (freePort())
    {
        runProgram ("/usr/bin/openssl",
                    { "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", folder + "/smtp.key", "-out", cert(),
                      "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1" });
    }

    ~SmtpServer()
    {
        stop();
    }

    std::string cert() const
    {
        return folder + "/smtp.pem";
    }

    std::string url() const
    {
        return "smtp://127.0.0.1:" + std::to_string (port);
    }

    bool start()
    {
        // aiosmtpd asks the resolver for the machine's full name at every connection, before its
        // greeting: a machine whose resolver is slow (a new Debian has no /etc/hosts) would fail curl's
        // connect timeout. It is named localhost instead, and is otherwise Debian's own program.
        pid = startProgram ({ "/usr/bin/python3", "-c",
                              "import runpy, socket, sys; socket.getfqdn = lambda name = '': 'localhost'; "
                              "sys.argv[0] = 'aiosmtpd'; runpy.run_module ('aiosmtpd', run_name = '__main__')",
                              "-n", "-l", "127.0.0.1:" + std::to_string (port),
                              "--tlscert", cert(), "--tlskey", folder + "/smtp.key", "-c", "aiosmtpd.handlers.Mailbox",
                              folder + "/box" });

        if (pid < 0)
            return false;

        // Ready once it takes a connection: at most 20 s.
        for (auto i = 0; i < 200; ++i)
        {
            // A relay that could not bind has ended; whatever answers then is not it.
            if (waitpid (pid, nullptr, WNOHANG) == pid)
            {
                pid = -1;
                return false;
            }

            RawConnection probe (port);

            if (probe.connected())
                return true;

            std::this_thread::sleep_for (std::chrono::milliseconds (100));
        }

        return false;
    }

    void stop()
    {
        if (pid > 0)
        {
            kill (pid, SIGTERM);
            waitpid (pid, nullptr, 0);
            pid = -1;
        }
    }

    // The messages received, each as tests/mail_parts.py reads it with Python's email package: its
    // header lines as they came (LF), its text part decoded, then '--- text/html' and its HTML part
    // decoded; a 'problem: ' line first for each way it is not the multipart mail it should be.
    std::vector<std::string> messages() const
    {
        std::vector<std::string> found;

        for (auto& file : files())
        {
            auto read = runProgram ("/usr/bin/python3", { RSAHEX_MAIL_PARTS, file });
            found.push_back (read.status == 0 ? read.out : "problem: unreadable: " + read.err + readFile (file));

            if (found.back().rfind ("problem: ", 0) == 0)
                ADD_FAILURE() << found.back();
        }

        return found;
    }

    // Waits, at most a minute, for as many messages.
    std::vector<std::string> awaitMessages (size_t count) const
    {
        for (auto i = 0; i < 600 && files().size() < count; ++i)
            std::this_thread::sleep_for (std::chrono::milliseconds (100));

        return messages();
    }

private:
    std::vector<std::string> files() const
    {
        std::vector<std::string> found;
        auto box = opendir ((folder + "/box/new").c_str());

        while (box != nullptr)
        {
            auto entry = readdir (box);

            if (entry == nullptr)
                break;

            if (entry->d_name[0] != '.')
                found.push_back (folder + "/box/new/" + entry->d_name);
        }

        if (box != nullptr)
            closedir (box);

        return found;
    }

    std::string folder;
    int port;
    pid_t pid = -1;
};
