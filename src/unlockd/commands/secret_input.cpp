// Secrets from standard input, cleared on every way out.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "secret_input.h"

#include "command_failure.h"
#include "field_bounds.h"
#include "key_text.h"
#include "passwords.h"
#include "terminal_line.h"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace rsahex
{
namespace commands
{
// Reading stops at the line's end, so that one typed at a terminal needs no end of input after it.
std::string readSecretLine (const std::string& what, size_t most)
{
    std::string line;
    line.reserve (most + 2);
    auto prompt = std::string (1, (char) std::toupper ((unsigned char) what[0])) + what.substr (1) + ": ";

    if (! readLineQuietly (prompt, most, line))
    {
        auto error = errno;
        clearText (line);
        fail ("cannot read the " + what + " from standard input: " + std::strerror (error));
    }

    if (! line.empty() && line.back() == '\r')
        line.pop_back();

    if (line.empty())
        fail ("the " + what + ", the first line of standard input, is empty");

    if (line.size() > most)
    {
        clearText (line);
        fail ("the " + what + " is longer than " + std::to_string (most) + " bytes" +
              (what == "password" ? ", more than a product sends" : ""));
    }

    return line;
}

std::string readPassword()
{
    auto password = readSecretLine ("password", longest::password);

    if (! isPassword (password))
    {
        clearText (password);
        fail ("the password must have " + passwordRule);
    }

    auto hash = hashPassword (password);
    clearText (password);

    if (hash.empty())
        fail ("out of memory for the password hash");

    return hash;
}
} // namespace commands
} // namespace rsahex
