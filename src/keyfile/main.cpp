// rsahex-keyfile: makes a key file that JUCE's OnlineUnlockStatus unlocks with, or shows what one holds.
#include "jobs.h"
#include "key_file.h"
#include "key_text.h"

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

namespace
{
const char* const usage =
    "usage: rsahex-keyfile --app ID --email EMAIL [--user NAME] --machines LIST --private-key FILE "
    "[--expires YYYY-MM-DD]\n"
    "       rsahex-keyfile --show KEYFILE --public-key FILE\n";

// A name, an address or a list of machines fits easily; a key file of far more is no key file.
constexpr size_t longestField = 1024;
constexpr size_t longestFile = 1024 * 1024;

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

    return argument.find (',') != std::string::npos && hexDigits >= 32;
}

std::string describe (const std::string& option, const std::string& path)
{
    return looksLikeKeyText (path) ? option + " (which looks like key text; it takes the path of a key file)" : path;
}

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

        if (! options.emplace (name, argv[i + 1]).second)
            fail (name + " is given twice");
    }

    return options;
}

juce::String field (const std::map<std::string, std::string>& options, const char* name)
{
    auto found = options.find (name);
    auto value = found == options.end() ? std::string() : found->second;

    if (value.size() > longestField)
        fail (std::string (name) + " is longer than " + std::to_string (longestField) + " bytes");

    if (! juce::CharPointer_UTF8::isValidString (value.c_str(), (int) value.size()))
        fail (std::string (name) + " is not UTF-8 text");

    return juce::String::fromUTF8 (value.c_str(), (int) value.size());
}

// 00:00 UTC on the day, checked to be a day of the calendar.
juce::Time expiryOf (const std::string& date)
{
    std::tm day {};
    auto valid = date.size() == 10 &&
                 std::sscanf (date.c_str(), "%4d-%2d-%2d", &day.tm_year, &day.tm_mon, &day.tm_mday) == 3 &&
                 date[4] == '-' && date[7] == '-' && std::isdigit ((unsigned char) date[0]);
    auto year = day.tm_year, month = day.tm_mon, dayOfMonth = day.tm_mday;
    day.tm_year -= 1900;
    day.tm_mon -= 1;
    auto seconds = timegm (&day);

    if (! valid || day.tm_year + 1900 != year || day.tm_mon + 1 != month || day.tm_mday != dayOfMonth || year < 1970)
        fail ("--expires takes a date as YYYY-MM-DD, not '" + date + "'");

    return juce::Time ((juce::int64) seconds * 1000);
}

// The whole file, and its permission bits.
std::string readFile (const std::string& option, const std::string& path, mode_t& mode)
{
    auto fd = open (path.c_str(), O_RDONLY | O_CLOEXEC);

    if (fd < 0)
        fail ("cannot read " + describe (option, path) + ": " + std::strerror (errno));

    struct stat info;

    if (fstat (fd, &info) != 0 || ! S_ISREG (info.st_mode))
    {
        close (fd);
        fail (describe (option, path) + " is not a regular file");
    }

    std::string text;
    auto result = readAll (fd, longestFile, text);
    auto error = errno;
    close (fd);

    if (result == ReadResult::failed)
        fail ("cannot read " + path + ": " + std::strerror (error));

    if (result == ReadResult::tooLong)
        fail (path + " is larger than a key file can be");

    mode = info.st_mode & 07777;
    return text;
}

// The key text is the file's first line.
Key readKey (const std::string& option, const std::string& path, bool isPrivate)
{
    mode_t mode = 0;
    auto text = readFile (option, path, mode);
    auto line = text.substr (0, text.find ('\n'));
    clearText (text);

    auto keyText = juce::String (juce::CharPointer_ASCII (line.c_str()));
    clearText (line);
    auto key = makeKey (keyText);

    if (! isUsable (key))
        fail (path + " holds no usable key (EXPONENT,MODULUS in hex)");

    if (! isPrivate)
        return key;

    // A private exponent is about as long as its modulus; a public one, 65537 or 3, is tiny.
    if (BN_num_bits (key.exponent.get()) * 2 < BN_num_bits (key.modulus.get()))
        fail (path + " holds a public key (its exponent is far shorter than its modulus): give the private key");

    if ((mode & 077) != 0)
    {
        char octal[16];
        std::snprintf (octal, sizeof (octal), "%04o", (unsigned) mode);
        fail (path + " holds a private key that others may read or change (mode " + octal + "): chmod 600 " + path);
    }

    return key;
}

void write (const juce::String& text)
{
    auto bytes = text.toRawUTF8();
    auto size = std::strlen (bytes);

    if (std::fwrite (bytes, 1, size, stdout) != size || std::fflush (stdout) != 0)
        fail (std::string ("write error: ") + std::strerror (errno));
}

std::string utcTime (juce::Time time)
{
    auto seconds = (std::time_t) (time.toMilliseconds() / 1000);
    std::tm parts {};
    char text[64];
    gmtime_r (&seconds, &parts);
    std::strftime (text, sizeof (text), "%Y-%m-%d %H:%M:%S UTC", &parts);
    return text;
}

// The XML, then what a product concludes from it.
void show (const std::map<std::string, std::string>& options)
{
    if (options.size() != 2 || ! options.count ("--public-key"))
        fail ("--show takes --public-key FILE and nothing else");

    auto key = readKey ("--public-key", options.at ("--public-key"), false);
    auto& path = options.at ("--show");
    mode_t mode = 0;
    auto text = readFile ("--show", path, mode);
    auto keyFileText = juce::String::fromUTF8 (text.c_str(), (int) text.size());
    auto xml = keyFileXml (keyFileText, key);

    if (xml == nullptr || ! xml->hasTagName ("key"))
        fail (path + " does not decrypt with the public key in " + options.at ("--public-key"));

    auto data = keyFileData (*xml);
    juce::String shown;
    shown << xml->toString (juce::XmlElement::TextFormat().singleLine()) << "\n"
          << "product ID: " << data.appID << "\n"
          << "user: " << data.licensee << "\n"
          << "e-mail address: " << data.email << "\n"
          << "machines: " << data.machineNumbers.joinIntoString (", ") << "\n"
          << "expires: " << juce::String (data.expires ? utcTime (data.expiryTime) : "never") << "\n";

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

    if (licence.machines.removeCharacters (",; ").isEmpty())
        fail ("--machines holds no machine number");

    if (options.count ("--expires"))
        licence.expiry = expiryOf (options.at ("--expires"));

    auto key = readKey ("--private-key", options.at ("--private-key"), true);
    write (makeKeyFile (licence, key, juce::Time::getCurrentTime()));
}
} // namespace

int main (int argc, char* argv[])
{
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
