// rsahex-unlockd: keeps products, licences and their machines, and serves the key files that JUCE's
// online unlocking asks for.
#include "field_bounds.h"
#include "key_loading.h"
#include "key_text.h"
#include "licence_store.h"
#include "passwords.h"
#include "plain_text.h"
#include "server.h"
#include "unlock_request.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <openssl/crypto.h>
#include <set>
#include <unistd.h>

namespace rsahex
{
namespace
{
using Options = std::map<std::string, std::string>;

[[noreturn]] void fail (const std::string& message)
{
    std::fprintf (stderr, "rsahex-unlockd: %s\n", message.c_str());
    std::exit (1);
}

// Each command: its options, and how the usage shows it.
struct Command
{
    std::string name;
    std::set<std::string> required, optional;
    const char* synopsis;
};

const Command commands[] = {
    { "product add", { "db", "product", "private-key" }, {}, "--db DB --product ID --private-key FILE" },
    { "product list", { "db" }, {}, "--db DB" },
    { "licence add",
      { "db", "product", "email", "machines" },
      { "user", "expires" },
      "--db DB --product ID --email EMAIL [--user NAME] --machines N\n"
      "                      [--expires YYYY-MM-DD]            (the password is the first line of standard input)" },
    { "licence password", { "db", "product", "email" }, {}, "--db DB --product ID --email EMAIL   (the same)" },
    { "licence revoke", { "db", "product", "email" }, {}, "--db DB --product ID --email EMAIL" },
    { "licence list", { "db" }, { "product" }, "--db DB [--product ID]" },
    { "machine list", { "db", "product", "email" }, {}, "--db DB --product ID --email EMAIL" },
    { "machine free", { "db", "product", "email", "machine" }, {}, "--db DB --product ID --email EMAIL --machine ID" },
    { "serve",
      { "db", "listen" },
      { "tls-cert", "tls-key", "behind-proxy" },
      "--db DB --listen HOST:PORT [--tls-cert FILE --tls-key FILE] [--behind-proxy]" },
};

std::string usage()
{
    std::string text;

    for (auto& command : commands)
        text += std::string (text.empty() ? "usage: " : "       ") + "rsahex-unlockd " + command.name + " " +
                command.synopsis + "\n";

    return text + "DB is the path of a SQLite file, or a postgresql:// URL.\n";
}

const Command* commandNamed (const std::string& name)
{
    for (auto& command : commands)
        if (command.name == name)
            return &command;

    return nullptr;
}

Options readOptions (const Command& takes, int first, int argc, char* argv[])
{
    auto& command = takes.name;
    Options options;

    for (auto i = first; i < argc; ++i)
    {
        std::string name = argv[i];
        auto bare = name.rfind ("--", 0) == 0 ? name.substr (2) : std::string();

        if (! takes.required.count (bare) && ! takes.optional.count (bare))
            fail ("rsahex-unlockd " + command + " takes no option " + name + "; see rsahex-unlockd --help");

        // The one option without a value.
        auto value = std::string ("yes");

        if (bare != "behind-proxy")
        {
            if (++i >= argc)
                fail (name + " needs a value");

            value = argv[i];
        }

        if (! options.emplace (bare, value).second)
            fail (name + " is given twice");
    }

    for (auto& option : takes.required)
        if (options[option].empty())
            fail ("rsahex-unlockd " + command + " needs --" + option + "; see rsahex-unlockd --help");

    return options;
}

// A field as the database keeps it: UTF-8 text of a bounded length.
std::string field (const Options& options, const std::string& name, size_t most)
{
    auto found = options.find (name);
    auto value = found == options.end() ? std::string() : found->second;

    if (value.size() > most)
        fail ("--" + name + " is longer than " + std::to_string (most) + " bytes");

    if (! isPlainText (value))
        fail ("--" + name + " is not UTF-8 text without control characters");

    return value;
}

// The first line of standard input, so that the password never stands on a command line. Reading
// stops at the line's end, so that a password typed at a terminal needs no end of input after it.
std::string readPassword()
{
    constexpr auto most = longest::password;
    std::string password;
    password.reserve (most + 2);
    char c = 0;
    ssize_t n;

    while ((n = read (STDIN_FILENO, &c, 1)) == 1 && c != '\n' && password.size() <= most)
        password += c;

    OPENSSL_cleanse (&c, 1);

    if (n < 0)
    {
        clearText (password);
        fail (std::string ("cannot read the password from standard input: ") + std::strerror (errno));
    }

    if (! password.empty() && password.back() == '\r')
        password.pop_back();

    if (password.empty())
        fail ("the password, the first line of standard input, is empty");

    if (password.size() > most)
    {
        clearText (password);
        fail ("the password is longer than " + std::to_string (most) + " bytes, more than a product sends");
    }

    auto hash = hashPassword (password);
    clearText (password);

    if (hash.empty())
        fail ("out of memory for the password hash");

    return hash;
}

long long machineCount (const std::string& text)
{
    char* end = nullptr;
    errno = 0;
    auto count = std::strtoll (text.c_str(), &end, 10);

    if (text.empty() || *end != 0 || errno != 0 || count < 1 || count > 1000000 ||
        ! std::isdigit ((unsigned char) text[0]))
        fail ("--machines takes a whole number of machines from 1 up, not '" + text + "'");

    return count;
}

void print (const std::string& text)
{
    if (std::fputs (text.c_str(), stdout) == EOF)
        fail (std::string ("write error: ") + std::strerror (errno));
}

LicenceRecord findLicence (LicenceStore& store, const Options& options)
{
    auto licence = store.licence (options.at ("product"), options.at ("email"));

    if (! licence)
        fail ("no licence of " + options.at ("product") + " for " + options.at ("email"));

    return *licence;
}

void addProduct (LicenceStore& store, const Options& options)
{
    auto id = field (options, "product", longest::product);
    auto path = options.at ("private-key");
    Key key;
    auto problem = readKeyFile (path, path, true, key);

    if (! problem.empty())
        fail (problem);

    // The server reads the file whenever it starts, from wherever it runs.
    char* absolute = realpath (path.c_str(), nullptr);

    if (absolute == nullptr)
        fail ("cannot resolve " + path + ": " + std::strerror (errno));

    Product product { id, absolute };
    std::free (absolute);

    if (! store.addProduct (product, (long long) std::time (nullptr)))
        fail ("there is already a product " + id);
}

void addLicence (LicenceStore& store, const Options& options)
{
    LicenceRecord licence;
    licence.product = field (options, "product", longest::product);
    licence.email = field (options, "email", longest::email);
    licence.user = field (options, "user", longest::user);
    licence.machines = machineCount (options.at ("machines"));
    licence.expires = options.count ("expires") ? options.at ("expires") : std::string();
    juce::Time day;

    if (! licence.expires.empty() && ! readDay (licence.expires, day))
        fail ("--expires takes a date as YYYY-MM-DD, not '" + licence.expires + "'");

    if (! store.product (licence.product))
        fail ("there is no product " + licence.product + "; add it with rsahex-unlockd product add");

    if (store.licence (licence.product, licence.email))
        fail ("there is already a licence of " + licence.product + " for " + licence.email);

    licence.passwordHash = readPassword();

    if (! store.addLicence (licence, (long long) std::time (nullptr)))
        fail ("there is already a licence of " + licence.product + " for " + licence.email);
}

void listLicences (LicenceStore& store, const Options& options)
{
    auto product = options.count ("product") ? options.at ("product") : std::string();

    for (auto& licence : store.licences (product))
        print (licence.product + "\t" + licence.email + "\t" + (licence.user.empty() ? licence.email : licence.user) +
               "\t" + std::to_string (licence.used) + "/" + std::to_string (licence.machines) + "\t" +
               (licence.expires.empty() ? "never" : licence.expires) + "\t" + (licence.revoked ? "revoked" : "active") +
               "\n");
}

void run (const std::string& command, LicenceStore& store, const Options& options)
{
    auto now = (long long) std::time (nullptr);

    if (command == "product add")
    {
        addProduct (store, options);
    }
    else if (command == "product list")
    {
        for (auto& product : store.products())
            print (product.id + "\t" + product.keyPath + "\n");
    }
    else if (command == "licence add")
    {
        addLicence (store, options);
    }
    else if (command == "licence list")
    {
        listLicences (store, options);
    }
    else
    {
        // The rest are about one licence.
        auto licence = findLicence (store, options);
        auto named = "the licence of " + licence.product + " for " + options.at ("email");

        if (command == "licence password")
            store.setPassword (licence.product, licence.email, readPassword());

        if (command == "licence revoke" && ! store.revoke (licence.product, licence.email, now))
            fail (named + " is already revoked");

        if (command == "machine list")
            for (auto& machine : store.machines (licence.id))
                print (machine.machine + "\t" + utcText (machine.firstSeen, isoTime) + "\t" +
                       utcText (machine.lastSeen, isoTime) + "\t" + machine.os + "\n");

        if (command == "machine free" && ! store.freeMachine (licence.id, inCapitals (options.at ("machine"))))
            fail (named + " has no machine " + options.at ("machine"));
    }
}
} // namespace
} // namespace rsahex

int main (int argc, char* argv[])
{
    using namespace rsahex;

    if (argc >= 2 && (std::strcmp (argv[1], "--help") == 0 || std::strcmp (argv[1], "help") == 0))
    {
        std::fputs (usage().c_str(), stdout);
        return std::fflush (stdout) == 0 ? 0 : 1;
    }

    auto command = std::string (argc >= 2 ? argv[1] : "");
    auto first = 2;

    if (command != "serve" && argc >= 3)
    {
        command += std::string (" ") + argv[2];
        first = 3;
    }

    auto known = commandNamed (command);

    if (known == nullptr)
        fail ("no command '" + command + "'; see rsahex-unlockd --help");

    auto options = readOptions (*known, first, argc, argv);

    if (! startPasswords())
        fail ("cannot start libsodium");

    if (command == "serve")
        return serve ({ options.at ("db"), options.at ("listen"), options["tls-cert"], options["tls-key"],
                        options.count ("behind-proxy") != 0 });

    try
    {
        auto database = openDatabase (options.at ("db"));
        LicenceStore store (*database);
        store.migrate();
        run (command, store, options);
    }
    catch (const DatabaseError& failure)
    {
        fail (failure.what());
    }

    if (std::fflush (stdout) != 0)
        fail (std::string ("write error: ") + std::strerror (errno));

    return 0;
}
