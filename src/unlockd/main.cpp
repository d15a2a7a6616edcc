// rsahex-unlockd: keeps products, licences and their machines, and serves the key files that JUCE's
// online unlocking asks for.
// SPDX-License-Identifier: AGPL-3.0-or-later
//
// The table of commands is here, each with its options, its usage and its handler; the handlers are
// in commands/, a file for each noun, and every command fails one way, by CommandFailure, which main
// reports.
#include "commands/command_failure.h"
#include "commands/commands.h"
#include "commands/in_store.h"
#include "commands/option_parsing.h"

#include "passwords.h"

#include <cstdio>
#include <cstring>

namespace rsahex
{
namespace commands
{
namespace
{
// One row is one command: the name main builds from the leading words, the options it must have,
// the options it may have, the synopsis usage prints, and the handler. The last field is true just
// for the commands that also take a bare FILE or URL. Rows that act on one existing licence go
// through onLicence and so require product and email; licence add requires them too but uses
// inStore, since its licence is yet to be made. The option lists don't tell a flag such as json
// from an option with a value. An option added here belongs in the synopsis as well, which nothing
// derives.
const Command commands[] = {
    { "product add",
      { "db", "product", "private-key" },
      { "name" },
      "--db DB --product ID --private-key FILE [--name NAME]",
      inStore<addProduct, Missing::made> },
    { "product update",
      { "db", "product" },
      { "private-key", "name", "key-file-days", "trial-days" },
      "--db DB --product ID [--private-key FILE] [--name NAME] [--key-file-days N] [--trial-days D]\n"
      "                      (key files that expire N days after they are made, trials of D days; 0 for none)",
      inStore<updateProduct> },
    { "product list", { "db" }, { "json" }, "--db DB [--json]", inStore<listProducts> },
    { "product delete",
      { "db", "product" },
      {},
      "--db DB --product ID   (refused while licences of it exist; its offers go with it)",
      inStore<deleteProduct> },
    { "licence add",
      { "db", "product", "email", "machines" },
      { "user", "expires", "no-password", "notify" },
      "--db DB --product ID --email EMAIL [--user NAME] --machines N\n"
      "                      [--expires YYYY-MM-DD]            (the password is the first line of standard input)\n"
      "                      [--no-password]                   (a licence that waits for one)\n"
      "                      [--notify]                        (no password: the customer is mailed a link to set one)",
      inStore<addLicence> },
    { "licence password",
      { "db", "product", "email" },
      {},
      "--db DB --product ID --email EMAIL   (the same)",
      onLicence<setPassword> },
    { "licence update",
      { "db", "product", "email" },
      { "machines", "expires", "user" },
      "--db DB --product ID --email EMAIL [--machines N] [--expires YYYY-MM-DD|never]\n"
      "                      [--user NAME]",
      onLicence<updateLicence> },
    { "licence revoke",
      { "db", "product", "email" },
      { "reason" },
      "--db DB --product ID --email EMAIL [--reason TEXT]   (the customer is mailed the reason)",
      onLicence<revokeLicence> },
    { "licence restore",
      { "db", "product", "email" },
      {},
      "--db DB --product ID --email EMAIL",
      onLicence<restoreLicence> },
    { "licence delete",
      { "db", "product", "email" },
      {},
      "--db DB --product ID --email EMAIL",
      onLicence<deleteLicence> },
    { "licence list", { "db" }, { "product", "json" }, "--db DB [--product ID] [--json]", inStore<listLicences> },
    { "licence import",
      { "db" },
      { "notify" },
      "--db DB [--notify] FILE   (CSV: product,email,user,machines,expires)",
      inStore<importLicences>,
      true },
    { "event list",
      { "db" },
      { "email", "since", "json" },
      "--db DB [--email EMAIL] [--since YYYY-MM-DD] [--json]",
      inStore<listEvents> },
    { "token add",
      { "db", "name" },
      { "read-only" },
      "--db DB --name NAME [--read-only]   (prints the token once)",
      inStore<addToken> },
    { "token list", { "db" }, { "json" }, "--db DB [--json]", inStore<listTokens> },
    { "token revoke", { "db", "name" }, {}, "--db DB --name NAME", inStore<revokeToken> },
    { "offer add",
      { "db", "name", "product", "machines" },
      { "days", "stripe-payment-link", "lemonsqueezy-variant", "paddle-price", "fastspring-product",
        "woocommerce-product", "subscription", "grace-days" },
      "--db DB --name NAME --product ID --machines N [--days D]\n"
      "                      [--stripe-payment-link ID] [--lemonsqueezy-variant ID] [--paddle-price ID]\n"
      "                      [--fastspring-product PATH] [--woocommerce-product ID]\n"
      "                      [--subscription [--grace-days N]]",
      inStore<addOffer> },
    { "offer update",
      { "db", "name" },
      { "machines", "days", "stripe-payment-link", "lemonsqueezy-variant", "paddle-price", "fastspring-product",
        "woocommerce-product", "grace-days" },
      "--db DB --name NAME [--machines N] [--days D|never]\n"
      "                      [--stripe-payment-link ID] [--lemonsqueezy-variant ID] [--paddle-price ID]\n"
      "                      [--fastspring-product PATH] [--woocommerce-product ID] [--grace-days N]\n"
      "                      (for purchases to come)",
      inStore<updateOffer> },
    { "offer retire", { "db", "name" }, {}, "--db DB --name NAME   (sold no more)", inStore<retireOffer> },
    { "offer list", { "db" }, { "json" }, "--db DB [--json]", inStore<listOffers> },
    { "store secret",
      { "db", "store" },
      { "test" },
      "--db DB --store stripe|lemonsqueezy|generic|paddle|fastspring|woocommerce [--test]\n"
      "                      (the secret on standard input)",
      inStore<setStoreSecret> },
    { "store api-key",
      { "db", "store" },
      {},
      "--db DB --store paddle   (the key on standard input)",
      inStore<setStoreApiKey> },
    { "store list", { "db" }, { "json" }, "--db DB [--json]", inStore<listShops> },
    { "webhook try",
      { "db", "store", "offer", "email" },
      { "refund", "test" },
      "--db DB --store S --offer NAME --email ADDRESS [--refund] [--test] URL\n"
      "                      (signed as the shop signs; the shop's secret on standard input)",
      inStore<tryShop>,
      true },
    { "session end",
      { "db", "email" },
      {},
      "--db DB --email EMAIL   (signs the address out everywhere)",
      inStore<endSessions> },
    { "trial list", { "db" }, { "product", "json" }, "--db DB [--product ID] [--json]", inStore<listTrials> },
    { "machine list",
      { "db", "product", "email" },
      { "json" },
      "--db DB --product ID --email EMAIL [--json]",
      onLicence<listMachines> },
    { "machine free",
      { "db", "product", "email", "machine" },
      {},
      "--db DB --product ID --email EMAIL --machine ID",
      onLicence<freeMachine> },
    { "vendor set",
      { "db" },
      { "name", "support-email", "support-url", "logo" },
      "--db DB [--name NAME] [--support-email ADDRESS] [--support-url URL]\n"
      "                      [--logo FILE.svg|FILE.png]   (the first needs --name and --support-email)",
      inStore<setVendor> },
    { "vendor show", { "db" }, {}, "--db DB", inStore<showVendor> },
    { "vendor user add",
      { "db", "email", "role" },
      { "mail" },
      "--db DB --email ADDRESS --role owner|support   (the password is the first line of standard input)\n"
      "                      [--mail]   (no password: the user is mailed a link to set one)",
      inStore<addVendorUser> },
    { "vendor user list", { "db" }, { "json" }, "--db DB [--json]", inStore<listVendorUsers> },
    { "vendor user remove",
      { "db", "email" },
      {},
      "--db DB --email ADDRESS   (its sessions end)",
      inStore<removeVendorUser> },
    { "vendor user reset",
      { "db", "email" },
      {},
      "--db DB --email ADDRESS   (second factor and recovery codes cleared, sessions ended: set up again)",
      inStore<resetVendorUser> },
    { "mail list",
      { "db" },
      { "email", "state", "json" },
      "--db DB [--email EMAIL] [--state queued|sent|failed|cancelled] [--json]",
      inStore<listMail> },
    { "mail resend", { "db", "id" }, {}, "--db DB --id N   (queued again, with a fresh link)", inStore<resendMail> },
    { "mail cancel", { "db", "id" }, {}, "--db DB --id N   (a queued mail is not sent)", inStore<cancelMail> },
    { "backup", { "db" }, {}, "--db DB FILE   (a copy of a SQLite database, taken while it serves)", backUp, true },
    { "serve",
      { "db", "listen" },
      { "tls-cert", "tls-key", "behind-proxy", "smtp", "mail-from", "public-url", "smtp-credentials", "smtp-ca",
        "templates", "self-service-frees", "deactivations", "log", "metrics-listen", "metrics-public", "keep-days",
        "keep-audit-days", "network-user", "keys", "paddle-api" },
      "--db DB --listen HOST:PORT [--tls-cert FILE --tls-key FILE]\n"
      "                      [--behind-proxy ADDRESS[,ADDRESS...]]\n"
      "                      [--smtp URL --mail-from ADDRESS --public-url URL [--smtp-credentials FILE]\n"
      "                       [--smtp-ca FILE] [--templates DIR]] [--self-service-frees N] [--deactivations N]\n"
      "                      [--log FILE]\n"
      "                      [--metrics-listen HOST:PORT [--metrics-public]]\n"
      "                      [--keep-days N] [--keep-audit-days N] [--paddle-api URL]\n"
      "                      [--network-user USER]   (started as root: the network side's user; rsahex-unlockd)\n"
      "                      [--keys DIR]   (the folder of the products' key files, root's own)",
      serveUnlocks },
};

// Builds the whole help text from the table, in the table's order, so that a command added there
// appears here without further work.
std::string usage()
{
    std::string text;

    // The text is still empty while the first row is put together, so that row alone gets "usage:
    // "; later rows get seven spaces of the same width. With the fifteen characters of
    // "rsahex-unlockd " that makes twenty-two, the indentation that the synopses write out for
    // their own continuation lines.
    for (auto& command : commands)
        text += std::string (text.empty() ? "usage: " : "       ") + "rsahex-unlockd " + command.name + " " +
                command.synopsis + "\n";

    // The version option and the form of DB are added by hand, because neither is a row of the
    // table.
    return text + "       rsahex-unlockd --version\nDB is the path of a SQLite file, or a postgresql:// URL.\n";
}

// Finds a row by its full name, such as "licence add"; a part of a name or an abbreviation matches
// nothing. The pointer is into the constant table, so it stays good for the whole run and nobody
// frees it. Null means that there is no such command, and main must check for it before use.
const Command* commandNamed (const std::string& name)
{
    for (auto& command : commands)
        if (command.name == name)
            return &command;

    return nullptr;
}

} // namespace
} // namespace commands
} // namespace rsahex

// Joins the leading words into a command's name, looks it up, reads the remaining arguments by its
// row and runs its handler, whose result is the exit status. Help and version are answered before
// that, without a database or libsodium.
int main (int argc, char* argv[])
{
    using namespace rsahex;
    using namespace rsahex::commands;

    // The count is tested first, as argv[1] is no argument when argc is 1. Whatever follows the
    // word is ignored, so "help serve" prints the full text too.
    if (argc >= 2 && (std::strcmp (argv[1], "--help") == 0 || std::strcmp (argv[1], "help") == 0))
    {
        std::fputs (usage().c_str(), stdout);
        // Output is buffered, so a full disk or a closed pipe may show only at the flush; the
        // status is then 1, and a script doesn't take cut-off text for success.
        return std::fflush (stdout) == 0 ? 0 : 1;
    }

    // Unlike help, this has to stand alone: "--version x" goes on to the lookup as a command's
    // name and is refused there.
    if (argc == 2 && std::strcmp (argv[1], "--version") == 0)
    {
        // The literals on either side are joined to RSAHEX_VERSION by the compiler, so the macro
        // has to expand to a quoted string.
        std::fputs ("rsahex-unlockd " RSAHEX_VERSION "\n", stdout);
        return std::fflush (stdout) == 0 ? 0 : 1;
    }

    // Without arguments the name is empty, matches no row, and ends in the same "no command"
    // failure as a misspelt one.
    auto command = std::string (argc >= 2 ? argv[1] : "");
    // The index in argv of the first argument after the command's words; it has to grow with each
    // word joined to the name, or readOptions would take that word for an argument.
    auto first = 2;

    // Names have two words except these two. Without the exception "serve --db x" would be looked
    // up as "serve --db". Another command of one word has to be named here as well as in the
    // table.
    if (command != "serve" && command != "backup" && argc >= 3)
    {
        command += std::string (" ") + argv[2];
        // For "product add --db x" the name is now "product add", and the options start at
        // argv[3].
        first = 3;
    }

    // The vendor's users have names of three words: "vendor user add --db x" takes "add" from
    // argv[3] and leaves first at 4. A bare "vendor user" stays as it is and matches no row, while
    // "vendor set" never comes in here.
    if (command == "vendor user" && argc >= 4)
        command += std::string (" ") + argv[first++];

    // The lookup, the options and the handler all fail by throwing CommandFailure, so a single
    // catch turns each of them into a message and an exit status.
    try
    {
        auto known = commandNamed (command);

        // The lines below use known without another check, so they rely on fail throwing and not
        // returning.
        if (known == nullptr)
            fail ("no command '" + command + "'; see rsahex-unlockd --help");

        // Read against the row's own lists, and before libsodium is started, so that a mistake on
        // the command line is reported first.
        auto options = readOptions (*known, first, argc, argv);

        // Has to come before the handler, as commands that set or check passwords need libsodium
        // ready.
        if (! startPasswords())
            fail ("cannot start libsodium");

        // The handler runs inside the try, so what it throws as CommandFailure is caught below.
        return known->run (options);
    }
    catch (const CommandFailure& failure)
    {
        // Tells report whether it was serve that failed, by the joined name, which is declared
        // outside the try so that it can still be read here.
        report (failure, command == "serve");
        // The status travels with the failure, so the place that fails chooses it and main adds
        // none of its own.
        return failure.status;
    }
}
