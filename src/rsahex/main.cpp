// rsahex: applies an RSA key to a text or a hexadecimal number and prints the outcome in hexadecimal.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "jobs.h"
#include "key_text.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <unistd.h>

namespace rsahex
{
// A key on standard input may be a whole key file; a megabyte is far more than any key needs.
constexpr size_t longestKeyInput = 1024 * 1024;

static juce::String argument (int argc, char* argv[], int index)
{
    // Each byte of the argument becomes one character, its code the byte's value.
    return juce::String (juce::CharPointer_ASCII (index < argc ? argv[index] : ""));
}

// Any local user can read a running process's arguments; once the key text is copied, wipe it there.
static void blankArgument (int argc, char* argv[], int index)
{
    if (index < argc)
        std::memset (argv[index], 0, std::strlen (argv[index]));
}

// The key text "-" is read from standard input, where no other user can see it. Text beyond the bound
// makes the key unusable; it ends at a zero byte, as an argument would.
static bool readKeyFromStandardInput (juce::String& keyText, bool& tooLong)
{
    std::string input;
    auto result = readAll (STDIN_FILENO, longestKeyInput, input);

    if (result == ReadResult::failed)
    {
        std::fprintf (stderr, "rsahex: cannot read the key from standard input: %s\n", std::strerror (errno));
        return false;
    }

    tooLong = result == ReadResult::tooLong;
    clearText (keyText);
    keyText = tooLong ? juce::String ("-") : juce::String (juce::CharPointer_ASCII (input.c_str()));
    clearText (input);
    return true;
}

// A full disk or a closed descriptor must not pass for success.
static int checkOutput()
{
    std::wcout.flush();

    if (std::wcout.good() && std::fflush (stdout) == 0 && ! std::ferror (stdout))
        return 0;

    std::fprintf (stderr, "rsahex: write error: %s\n", std::strerror (errno));
    return 1;
}
} // namespace rsahex

int main (int argc, char* argv[])
{
    using namespace rsahex;

    auto flag = argument (argc, argv, 1);
    auto text = argument (argc, argv, 2);
    auto keyText = argument (argc, argv, 3);
    auto keyTooLong = false;
    blankArgument (argc, argv, 3);

    if (flag.isNotEmpty() && keyText == "-" && ! readKeyFromStandardInput (keyText, keyTooLong))
        return 1;

    if (flag.isEmpty())
    {
        pr ("Specificy a flag for the job, -e or -d . . .");
    }
    else if (keyText.isEmpty())
    {
        pr ("Hey, I need a private key bitch!");
    }
    else if (text.isEmpty())
    {
        pr ("What the fuck should I process? Gimme a string!");
    }
    else
    {
        auto key = keyTooLong ? Key() : makeKey (keyText);

        if (flag == "-e")
            encodeText (text, key);

        if (flag == "-d")
            decodeHex (text, key);
    }

    clearText (keyText);
    return checkOutput();
}
