// rsahex-keyfile: makes a key file that JUCE's OnlineUnlockStatus unlocks with, or shows what one holds.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "key_file.h"
#include "key_loading.h"
#include "values.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace rsahex
{
namespace
{
// Does one of two jobs and exits: with --show it decrypts a key file with the public key and
// prints what it holds, otherwise it makes a key file on standard output from the options. main
// gathers the options into a map, and show or make draws on it through field, readFile, readKey
// and expiryOf. Those helpers end the program through fail, with status 1, when something is
// wrong, so they return only when they have succeeded.
const char* const usage =
    "usage: rsahex-keyfile --app ID --email EMAIL [--user NAME] --machines LIST --private-key FILE "
    "[--expires YYYY-MM-DD]\n"
    "       rsahex-keyfile --show KEYFILE --public-key FILE\n";

// A name, an address or a list of machines fits easily; a key file of far more is no key file.
constexpr size_t longestField = 1024;

// Each of these takes a value; readOptions relies on it to walk the arguments in pairs. --help is
// not here because main deals with it first.
const char* const allOptions[] = { "--app",         "--email",   "--user", "--machines",
                                   "--private-key", "--expires", "--show", "--public-key" };

// One line on standard error, and nothing more on standard output.
[[noreturn]] void fail (const std::string& message)
{
    std::fprintf (stderr, "rsahex-keyfile: %s\n", message.c_str());
    std::exit (1);
}

// A key pasted where a path belongs must not be repeated in a message, where logs and terminals keep it.
bool looksLikeKeyText (const std::string& argument)
{
    auto hexDigits = 0;

    for (auto c : argument)
        hexDigits += std::isxdigit ((unsigned char) c) ? 1 : 0;

    // Both signs are needed: a file named after a hash has 32 hex digits but no comma, and still
    // counts as a path.
    return argument.find (',') != std::string::npos && hexDigits >= 32;
}

// Only the text for messages comes from here; the file is still opened under the path as given.
std::string describe (const std::string& option, const std::string& path)
{
    return looksLikeKeyText (path) ? option + " (which looks like key text; it takes the path of a key file)" : path;
}

// Names stand at odd positions and their values after them. With "--app X --user", argc is 4 and
// --user is at 3, so i + 1 is 4 and the missing value is reported before argv is read there.
std::map<std::string, std::string> readOptions (int argc, char* argv[])
{
    std::map<std::string, std::string> options;

    for (auto i = 1; i < argc; i += 2)
    {
        std::string name = argv[i];

        if (std::find (std::begin (allOptions), std::end (allOptions), name) == std::end (allOptions))
            fail ("unknown option " + (looksLikeKeyText (name) ? std::string ("(key text?)") : name) +
                  "; see rsahex-keyfile --help");

        if (i + 1 >= argc)
            fail (name + " needs a value");

        // emplace leaves an existing entry alone and says so in second, so a repeated option is an
        // error and neither value silently wins.
        if (! options.emplace (name, argv[i + 1]).second)
            fail (name + " is given twice");
    }

    return options;
}

// An option that was not given reads the same as an empty one; make checks beforehand for those
// that must be there.
juce::String field (const std::map<std::string, std::string>& options, const char* name)
{
    auto found = options.find (name);
    auto value = found == options.end() ? std::string() : found->second;

    if (value.size() > longestField)
        fail (std::string (name) + " is longer than " + std::to_string (longestField) + " bytes");

    // The bytes are checked before JUCE converts them. The length limit above also keeps the size
    // well within an int for the casts.
    if (! juce::CharPointer_UTF8::isValidString (value.c_str(), (int) value.size()))
        fail (std::string (name) + " is not UTF-8 text");

    return juce::String::fromUTF8 (value.c_str(), (int) value.size());
}

juce::Time expiryOf (const std::string& date)
{
    juce::Time day;

    if (! readDay (date, day))
        fail ("--expires takes a date as YYYY-MM-DD, not '" + date + "'");

    return day;
}

std::string readFile (const std::string& option, const std::string& path)
{
    std::string text;
    mode_t mode = 0;
    auto problem = readSmallFile (path, describe (option, path), text, mode);

    if (! problem.empty())
        fail (problem);

    return text;
}

Key readKey (const std::string& option, const std::string& path, bool isPrivate)
{
    Key key;
    auto problem = readKeyFile (path, describe (option, path), isPrivate, key);

    if (! problem.empty())
        fail (problem);

    return key;
}

void write (const juce::String& text)
{
    auto bytes = text.toRawUTF8();
    auto size = std::strlen (bytes);

    // Output to a file or a pipe is buffered, so a full disk may show only at the flush; without
    // it the program could end with status 0 and a key file cut short.
    if (std::fwrite (bytes, 1, size, stdout) != size || std::fflush (stdout) != 0)
        fail (std::string ("write error: ") + std::strerror (errno));
}

// The XML, then what a product concludes from it.
void show (const std::map<std::string, std::string>& options)
{
    // main comes here only when --show is given, so two options that include --public-key are
    // exactly the pair wanted.
    if (options.size() != 2 || ! options.count ("--public-key"))
        fail ("--show takes --public-key FILE and nothing else");

    auto key = readKey ("--public-key", options.at ("--public-key"), false);
    auto& path = options.at ("--show");
    auto text = readFile ("--show", path);
    auto keyFileText = juce::String::fromUTF8 (text.c_str(), (int) text.size());
    auto xml = keyFileXml (keyFileText, key);

    // Text that was not made with the matching private key may give no XML at all or XML of some
    // other kind, so the tag is checked too.
    if (xml == nullptr || ! xml->hasTagName ("key"))
        fail (path + " does not decrypt with the public key in " + options.at ("--public-key"));

    auto data = keyFileData (*xml);
    juce::String shown;
    shown << xml->toString (juce::XmlElement::TextFormat().singleLine()) << "\n"
          << "product ID: " << data.appID << "\n"
          << "user: " << data.licensee << "\n"
          << "e-mail address: " << data.email << "\n"
          << "machines: " << data.machineNumbers.joinIntoString (", ") << "\n"
          << "expires: "
          << juce::String (data.expires ? utcText (data.expiryTime.toMilliseconds() / 1000, "%Y-%m-%d %H:%M:%S UTC")
                                        : "never")
          << "\n";

    // OnlineUnlockStatus::applyKeyFile takes nothing from a key file without both.
    if (data.licensee.isEmpty() || data.email.isEmpty())
        shown << "a product refuses it: it has no " << (data.licensee.isEmpty() ? "user name" : "e-mail address")
              << "\n";

    write (shown);
}

void make (const std::map<std::string, std::string>& options)
{
    if (options.count ("--public-key"))
        fail ("--public-key goes with --show");

    // The options are checked before the private key is read, so a mistake in them is reported
    // without opening that file.
    for (auto name : { "--app", "--email", "--machines", "--private-key" })
        if (! options.count (name) || options.at (name).empty())
            fail (std::string (name) + " is missing or empty; see rsahex-keyfile --help");

    Licence licence;
    licence.app = field (options, "--app");
    licence.email = field (options, "--email");
    licence.user = field (options, "--user");
    licence.machines = field (options, "--machines");

    // A product refuses a key file whose user name is empty, so an address alone stands for the user.
    if (licence.user.isEmpty())
        licence.user = licence.email;

    // A list of separators alone, such as ", ;", is not empty as an option but names no machine.
    // The characters are removed only for this test; the licence keeps the list as it was typed.
    if (licence.machines.removeCharacters (",; ").isEmpty())
        fail ("--machines holds no machine number");

    // Without --expires, the licence keeps the expiry that Licence starts with.
    if (options.count ("--expires"))
        licence.expiry = expiryOf (options.at ("--expires"));

    auto key = readKey ("--private-key", options.at ("--private-key"), true);
    write (makeKeyFile (licence, key, juce::Time::getCurrentTime()));
}
} // namespace
} // namespace rsahex

int main (int argc, char* argv[])
{
    using namespace rsahex;

    // Only the places of option names are looked at, so in "--user --help" the second word is a
    // value and not a call for help. This comes before readOptions, which would refuse --help as
    // unknown.
    for (auto i = 1; i < argc; i += 2)
    {
        if (std::strcmp (argv[i], "--help") == 0)
        {
            std::fputs (usage, stdout);
            return std::fflush (stdout) == 0 ? 0 : 1;
        }
    }

    if (argc < 2)
        fail ("no options; see rsahex-keyfile --help");

    auto options = readOptions (argc, argv);

    if (options.count ("--show"))
        show (options);
    else
        make (options);

    return 0;
}
