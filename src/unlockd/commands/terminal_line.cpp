// A secret typed at the vendor's terminal, never shown on it; a piped one, read as it comes.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "terminal_line.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <iterator>
#include <openssl/crypto.h>
#include <termios.h>
#include <unistd.h>

namespace rsahex
{
namespace
{
// The terminal as it was, for a signal that ends the command while the echo is off.
termios before {};
int terminal = -1;
const int endingSignals[] = { SIGINT, SIGQUIT, SIGTERM, SIGHUP };
struct sigaction previous[std::size (endingSignals)];

// What the terminal shows; a prompt that cannot be shown leaves the reading as it is. Safe in a
// signal's handler.
void show (const char* text, size_t size)
{
    if (terminal >= 0 && write (terminal, text, size) < 0)
        return;
}

void giveBackAndEnd (int number)
{
    tcsetattr (STDIN_FILENO, TCSAFLUSH, &before);
    show ("\n", 1);
    signal (number, SIG_DFL);
    raise (number); // delivered once this handler returns: the command ends as the signal says
}

// A signal that the command ignores stays ignored.
void catchEndingSignals()
{
    struct sigaction caught = {};
    caught.sa_handler = giveBackAndEnd;
    sigfillset (&caught.sa_mask);

    for (size_t i = 0; i < std::size (endingSignals); ++i)
        if (sigaction (endingSignals[i], nullptr, &previous[i]) == 0 && previous[i].sa_handler != SIG_IGN)
            sigaction (endingSignals[i], &caught, nullptr);
}

void releaseEndingSignals()
{
    for (size_t i = 0; i < std::size (endingSignals); ++i)
        if (previous[i].sa_handler != SIG_IGN)
            sigaction (endingSignals[i], &previous[i], nullptr);
}

// The prompt goes to the terminal that is read, not to standard error, which may go elsewhere.
int openTerminal()
{
    char name[256];
    return ttyname_r (STDIN_FILENO, name, sizeof (name)) == 0 ? open (name, O_WRONLY | O_NOCTTY | O_CLOEXEC) : -1;
}

void closeTerminal()
{
    if (terminal >= 0)
        close (terminal);

    terminal = -1;
}
} // namespace

bool readLineQuietly (const std::string& prompt, size_t most, std::string& line)
{
    auto quietly = isatty (STDIN_FILENO) == 1 && tcgetattr (STDIN_FILENO, &before) == 0;

    if (quietly)
    {
        auto quiet = before;
        quiet.c_lflag &= (tcflag_t) ~(ECHO | ECHONL);
        terminal = openTerminal();
        catchEndingSignals();

        // What was typed before the prompt is not the secret.
        if (tcsetattr (STDIN_FILENO, TCSAFLUSH, &quiet) != 0)
        {
            auto error = errno;
            releaseEndingSignals();
            closeTerminal();
            errno = error;
            return false;
        }

        show (prompt.data(), prompt.size());
    }

    char c = 0;
    ssize_t n;

    while ((n = read (STDIN_FILENO, &c, 1)) == 1 && c != '\n' && line.size() <= most)
        line += c;

    auto error = errno;
    OPENSSL_cleanse (&c, 1);

    if (quietly)
    {
        // The end of the line was not shown; the rest of a line too long is not left for the shell.
        show ("\n", 1);
        tcsetattr (STDIN_FILENO, TCSAFLUSH, &before);
        releaseEndingSignals();
        closeTerminal();
    }

    errno = error;
    return n >= 0;
}
} // namespace rsahex
