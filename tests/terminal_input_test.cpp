// The vendor's secrets typed at a terminal: a prompt, no echo, and the terminal as it was afterwards,
// even when the command is interrupted; on a pipe, nothing shown. A real pseudo-terminal, as a
// terminal emulator gives one.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "unlock_server_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <pty.h>
#include <regex>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace
{
// A command on a terminal of its own: what the terminal shows, and what is typed at it.
class Terminal
{
public:
    // output, when given, is the file that standard output goes to instead of the terminal.
    explicit Terminal (std::vector<std::string> args, const std::string& output = {})
    {
        args.insert (args.begin(), RSAHEX_UNLOCKD_EXECUTABLE);
        std::vector<char*> argv;

        for (auto& arg : args)
            argv.push_back (arg.data());

        argv.push_back (nullptr);
        pid = forkpty (&master, nullptr, nullptr, nullptr);

        if (pid == 0)
        {
            if (! output.empty())
            {
                auto fd = open (output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

                if (fd < 0 || dup2 (fd, STDOUT_FILENO) < 0)
                    _exit (126);
            }

            execv (argv[0], argv.data());
            _exit (127);
        }
    }

    ~Terminal()
    {
        if (pid > 0 && status < 0)
        {
            ::kill (pid, SIGKILL);
            waitpid (pid, nullptr, 0);
        }

        if (master >= 0)
            close (master);
    }

    // Reads what the terminal shows until the text is there, for at most the seconds given.
    bool awaitShown (const std::string& text, int seconds = 30)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (seconds);

        while (shown.find (text) == std::string::npos && std::chrono::steady_clock::now() < deadline)
            if (! readSome (100))
                break;

        return shown.find (text) != std::string::npos;
    }

    void type (const std::string& keys)
    {
        ASSERT_EQ (write (master, keys.data(), keys.size()), (ssize_t) keys.size());
    }

    // All it shows until it ends, and its exit status, or 128 + the signal that ended it.
    int finish (int seconds = 60)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (seconds);

        while (std::chrono::steady_clock::now() < deadline && readSome (100))
        {
        }

        int raw = 0;
        auto ended = waitpid (pid, &raw, WNOHANG);

        if (ended == 0)
        {
            ::kill (pid, SIGKILL); // a command that hangs fails the test, never blocks it
            ended = waitpid (pid, &raw, 0);
        }

        if (ended != pid)
            return -1;

        status = WIFEXITED (raw) ? WEXITSTATUS (raw) : 128 + WTERMSIG (raw);
        return status;
    }

    // The terminal's own settings, which outlive the command on it.
    bool echoes() const
    {
        termios settings {};
        return tcgetattr (master, &settings) == 0 && (settings.c_lflag & ECHO) != 0;
    }

    std::string shown;

private:
    // False once the command's side is closed.
    bool readSome (int milliseconds)
    {
        pollfd ready { master, POLLIN, 0 };

        if (poll (&ready, 1, milliseconds) <= 0)
            return ! (ready.revents & (POLLHUP | POLLERR));

        char buffer[4096];
        auto n = read (master, buffer, sizeof (buffer));

        if (n <= 0)
            return false;

        shown.append (buffer, (size_t) n);
        return true;
    }

    pid_t pid = -1;
    int master = -1;
    int status = -1;
};

class TerminalInput : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ (addProduct (database).status, 0);
        ASSERT_EQ (addLicence (database.db, "ann@example.com", 5).status, 0);
    }

    std::vector<std::string> licence (const std::string& command, const std::string& email)
    {
        return { "licence", command, "--db", database.db, "--product", product, "--email", email };
    }

    bool unlocks (int port, const std::string& email, const std::string& password)
    {
        return post (port, form (email, password, "M1")).rfind ("200 <MESSAGE message=", 0) == 0;
    }

    TestDatabase database { "sqlite" };
};

TEST_F (TerminalInput, ASecretTypedAtATerminalIsNotShown)
{
    const std::string storeSecret = "whsec typed 8Hq2LmX";

    struct Case
    {
        std::vector<std::string> args;
        std::string prompt, secret;
    };

    auto added = licence ("add", "bob@example.com");
    added.insert (added.end(), { "--machines", "1" });
    const Case cases[] = {
        { added, "Password: ", "bob's typed pw 4kQ9" },
        { licence ("password", "ann@example.com"), "Password: ", "ann's typed pw Zr71" },
        { { "store", "secret", "--db", database.db, "--store", "generic" }, "Secret: ", storeSecret },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.args[0] + " " + c.args[1]);
        Terminal terminal (c.args);
        ASSERT_TRUE (terminal.awaitShown (c.prompt)) << terminal.shown;
        terminal.type (c.secret + "\r"); // Enter, as a terminal sends it
        EXPECT_EQ (terminal.finish(), 0) << terminal.shown;
        EXPECT_EQ (terminal.shown.find (c.secret), std::string::npos) << terminal.shown;
        EXPECT_EQ (terminal.shown, c.prompt + "\r\n");
        EXPECT_TRUE (terminal.echoes());
    }

    UnlockServer server ({ "--db", database.db, "--listen", "127.0.0.1:0" });
    ASSERT_NE (server.port, 0) << server.log();
    EXPECT_TRUE (unlocks (server.port, "bob@example.com", "bob's typed pw 4kQ9"));
    EXPECT_TRUE (unlocks (server.port, "ann@example.com", "ann's typed pw Zr71"));
    EXPECT_EQ (sql (database, "SELECT secret FROM store_secrets WHERE store = 'generic'").out, storeSecret + "\n");
    EXPECT_EQ (server.stop(), 0);
}

// Refused or interrupted with the echo off, the command gives the terminal back as it found it.
TEST_F (TerminalInput, ATerminalGetsItsEchoBackWhateverHappens)
{
    const std::string tooLong (1100, 'p');

    {
        Terminal terminal (licence ("password", "ann@example.com"));
        ASSERT_TRUE (terminal.awaitShown ("Password: ")) << terminal.shown;
        EXPECT_FALSE (terminal.echoes());
        terminal.type (tooLong + "\r");
        EXPECT_EQ (terminal.finish(), 1) << terminal.shown;
        EXPECT_EQ (
            terminal.shown,
            "Password: \r\nrsahex-unlockd: the password is longer than 1024 bytes, more than a product sends\r\n");
        EXPECT_TRUE (terminal.echoes());
    }

    Terminal terminal (licence ("password", "ann@example.com"));
    ASSERT_TRUE (terminal.awaitShown ("Password: ")) << terminal.shown;
    EXPECT_FALSE (terminal.echoes());
    terminal.type ("half typ\x03"); // Ctrl-C
    EXPECT_EQ (terminal.finish(), 128 + SIGINT) << terminal.shown;
    EXPECT_TRUE (terminal.echoes());
    EXPECT_EQ (terminal.shown.find ("half typ"), std::string::npos) << terminal.shown;

    // The password is still the one it was.
    UnlockServer server ({ "--db", database.db, "--listen", "127.0.0.1:0" });
    ASSERT_NE (server.port, 0) << server.log();
    EXPECT_TRUE (unlocks (server.port, "ann@example.com", "pw-secret"));
    EXPECT_EQ (server.stop(), 0);
}

// Piped, a secret is read as ever: no prompt, and nothing written.
TEST_F (TerminalInput, APipedSecretShowsNothing)
{
    for (auto args : { licence ("password", "ann@example.com"),
                       std::vector<std::string> { "store", "secret", "--db", database.db, "--store", "generic" } })
    {
        auto ran = unlockd (args, inputOf ("piped secret 55\n"));
        EXPECT_EQ (ran.status, 0) << ran.err;
        EXPECT_EQ (ran.out, "");
        EXPECT_EQ (ran.err, "");
    }
}

// A long command's progress: shown on standard error when that is a terminal, and not at all when it
// is not, nor for a list that writes to the terminal itself.
class CommandProgress : public testing::TestWithParam<const char*>
{
protected:
    void SetUp() override
    {
        ASSERT_EQ (addProduct (database).status, 0);
        std::ofstream file (csv);
        file << "product,email,user,machines,expires\n";

        for (auto i = 0; i < 12000; ++i)
            file << product << ",c" << i << "@example.com,C " << i << ",1,\n";
    }

    TestDatabase database { GetParam() };
    std::string csv = database.folder.path + "/licences.csv";
};

TEST_P (CommandProgress, LongCommandsShowTheirProgressOnATerminalAlone)
{
    // A line written over with \r: the rows so far of all, the rate and the time left, then the last.
    Terminal import ({ "licence", "import", "--db", database.db, csv });
    ASSERT_EQ (import.finish(), 0) << import.shown;
    EXPECT_TRUE (
        std::regex_search (import.shown, std::regex ("\r[1-9][0-9,]* of 12,000 licences imported, [0-9,]+ a second, "
                                                     "[0-9]+ s left\x1b\\[K")))
        << import.shown;
    EXPECT_TRUE (std::regex_search (
        import.shown,
        std::regex ("\r12,000 of 12,000 licences imported, [0-9,]+ a second, [0-9]+ s in all\x1b\\[K\r?\n")))
        << import.shown;
    EXPECT_NE (import.shown.find ("imported 12000 licences"), std::string::npos) << import.shown;

    // The audit trail to a file: its progress on the terminal, and the file the list alone.
    auto listed = database.folder.path + "/events.txt";
    Terminal events ({ "event", "list", "--db", database.db }, listed);
    ASSERT_EQ (events.finish(), 0) << events.shown;
    EXPECT_TRUE (std::regex_search (events.shown, std::regex ("\r1,000 of 12,00[0-9] events listed, [0-9,]+ a second, "
                                                              "[0-9]+ s left\x1b\\[K")))
        << events.shown;
    EXPECT_TRUE (std::regex_search (events.shown, std::regex ("\r12,00[0-9] of 12,00[0-9] events listed, .* in all")))
        << events.shown;
    auto list = unlockd ({ "event", "list", "--db", database.db });
    EXPECT_EQ (list.status, 0);
    EXPECT_EQ (list.err, "");
    EXPECT_EQ (readFile (listed), list.out);

    // Listed to the terminal itself, nothing but the list.
    Terminal onScreen ({ "event", "list", "--db", database.db, "--email", "c7@example.com" });
    ASSERT_EQ (onScreen.finish(), 0) << onScreen.shown;
    EXPECT_EQ (onScreen.shown.find ("listed"), std::string::npos) << onScreen.shown;
    EXPECT_NE (onScreen.shown.find ("licence-import"), std::string::npos) << onScreen.shown;

    // Standard error not a terminal: not a byte more than before.
    std::ofstream (csv) << "product,email,user,machines,expires\n" << product << ",d@example.com,D,1,\n";
    auto piped = unlockd ({ "licence", "import", "--db", database.db, csv });
    EXPECT_EQ (piped.status, 0) << piped.err;
    EXPECT_EQ (piped.err, "");
    EXPECT_EQ (piped.out, "imported 1 licences\n");

    if (std::string (GetParam()) != "sqlite")
        return;

    auto copy = database.folder.path + "/copy.db";
    Terminal backup ({ "backup", "--db", database.db, copy });
    ASSERT_EQ (backup.finish(), 0) << backup.shown;
    EXPECT_TRUE (std::regex_search (backup.shown, std::regex ("\r([0-9,]+) of \\1 pages copied, .* in all\x1b\\[K")))
        << backup.shown;
    auto copy2 = database.folder.path + "/copy2.db";
    auto quiet = unlockd ({ "backup", "--db", database.db, copy2 });
    EXPECT_EQ (quiet.status, 0) << quiet.err;
    EXPECT_EQ (quiet.err + quiet.out, "");
    EXPECT_EQ (readFile (copy).size(), readFile (copy2).size());
}

INSTANTIATE_TEST_SUITE_P (Databases, CommandProgress, testing::Values ("sqlite", "postgresql"));
} // namespace
