// rsahex-unlockd: keeps products, licences and their machines, and serves the key files that JUCE's
// online unlocking asks for.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "api_tokens.h"
#include "client_address.h"
#include "field_bounds.h"
#include "key_loading.h"
#include "key_text.h"
#include "licence_import.h"
#include "licence_state.h"
#include "licence_store.h"
#include "list_output.h"
#include "log_file.h"
#include "mail_address.h"
#include "passwords.h"
#include "plain_text.h"
#include "progress.h"
#include "server.h"
#include "settings_actions.h"
#include "terminal_line.h"
#include "unlock_request.h"
#include "vendor.h"
#include "webhook_events.h"
#include "webhook_try.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <openssl/crypto.h>
#include <pwd.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace rsahex
{
namespace
{
using Options = std::map<std::string, std::string>;

// Set for serve, whose refusals at start are lines of the server's log, each with its time.
bool serving = false;

[[noreturn]] void fail (const std::string& message)
{
    if (serving)
        logLine ("rsahex-unlockd: " + message);
    else
        std::fprintf (stderr, "rsahex-unlockd: %s\n", message.c_str());

    std::exit (1);
}

// Each command: its options, how the usage shows it, and what runs it.
struct Command
{
    std::string name;
    std::set<std::string> required, optional;
    const char* synopsis;
    int (*run) (Options& options);
    bool takesFile = false; // one operand among the options
};

// The options that are flags, without a value.
const std::set<std::string> flags = { "no-password", "read-only", "metrics-public", "notify", "json",
                                      "mail",        "test",      "subscription",   "refund" };

// The options and the operand in any order, as most tools take them; after "--", every word is an
// operand, so that a FILE may begin with "--".
Options readOptions (const Command& takes, int first, int argc, char* argv[])
{
    auto& command = takes.name;
    Options options;
    auto operandsOnly = false;

    for (auto i = first; i < argc; ++i)
    {
        std::string name = argv[i];

        if (name == "--" && ! operandsOnly)
        {
            operandsOnly = true;
            continue;
        }

        auto bare = ! operandsOnly && name.rfind ("--", 0) == 0 ? name.substr (2) : std::string();

        if (takes.takesFile && bare.empty() && ! options.count ("file"))
        {
            options["file"] = name;
            continue;
        }

        if (! takes.required.count (bare) && ! takes.optional.count (bare))
            fail ("rsahex-unlockd " + command + " takes no option " + name + "; see rsahex-unlockd --help");

        auto value = std::string ("yes");

        if (! flags.count (bare))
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

    if (takes.takesFile && options["file"].empty())
        fail ("rsahex-unlockd " + command + " needs a FILE; see rsahex-unlockd --help");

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

// The first line of standard input, so that a secret never stands on a command line. Reading stops
// at the line's end, so that one typed at a terminal needs no end of input after it; there, it is
// asked for and not shown. The caller clears it.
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

long long machineCount (const std::string& text)
{
    long long count = 0;

    if (! readMachineCount (text, count))
        fail ("--machines takes a whole number of machines from 1 up, not '" + text + "'");

    return count;
}

// --expires: a day, or "never" where the licence may already have one.
std::string expiryOf (const std::string& text, bool neverAllowed)
{
    juce::Time day;

    if (neverAllowed && text == "never")
        return {};

    if (! readDay (text, day))
        fail ("--expires takes a date as YYYY-MM-DD" + std::string (neverAllowed ? " or never" : "") + ", not '" +
              text + "'");

    return text;
}

// The one who ran the command, for the audit trail.
std::string userName()
{
    auto entry = getpwuid (geteuid());
    return entry != nullptr ? entry->pw_name : std::to_string (geteuid());
}

void print (const std::string& text)
{
    if (std::fputs (text.c_str(), stdout) == EOF)
        fail (std::string ("write error: ") + std::strerror (errno));
}

// A list as the command prints it: lines under a header, or with --json one JSON array.
ListOutput listOf (const Options& options, std::vector<ListColumn> columns)
{
    return ListOutput (std::move (columns), options.count ("json") != 0, print);
}

LicenceRecord findLicence (LicenceStore& store, const Options& options)
{
    auto licence = store.licences.licence (options.at ("product"), options.at ("email"));

    if (! licence)
        fail ("no licence of " + options.at ("product") + " for " + options.at ("email"));

    return *licence;
}

// The absolute path of --private-key, once it is known to hold a private key for its owner alone:
// the server reads the file whenever it starts or has SIGHUP, from wherever it runs.
std::string keyFilePath (const Options& options)
{
    auto path = options.at ("private-key");
    Key key;
    auto problem = readKeyFile (path, path, true, key);

    if (! problem.empty())
        fail (problem);

    char* absolute = realpath (path.c_str(), nullptr);

    if (absolute == nullptr)
        fail ("cannot resolve " + path + ": " + std::strerror (errno));

    std::string resolved = absolute;
    std::free (absolute);

    // The path is kept as text, in the database and the audit trail's JSON.
    if (! isUtf8 (resolved))
        fail ("the path of " + path + " is not UTF-8 text: move the key to a folder whose name is");

    return resolved;
}

// --name: what the pages and mail call a product or the vendor.
std::string displayName (const Options& options)
{
    auto& name = options.at ("name");

    if (! isDisplayName (name))
        fail ("--name takes 1 to 100 characters of UTF-8 text, not blank, without control characters or line "
              "breaks");

    return name;
}

void addProduct (LicenceStore& store, const Options& options, long long)
{
    auto id = field (options, "product", longest::product);
    Product product { id, keyFilePath (options), options.count ("name") ? displayName (options) : std::string() };

    if (! store.licences.addProduct (product, (long long) std::time (nullptr)))
        fail ("there is already a product " + id);
}

void addLicence (LicenceStore& store, const Options& options, long long)
{
    LicenceRecord licence;
    licence.product = field (options, "product", longest::product);
    licence.email = field (options, "email", longest::email);

    if (! isMailbox (licence.email))
        fail ("--email takes " + std::string (mailboxForm) + ", not '" + licence.email + "'");

    licence.user = field (options, "user", longest::user);
    licence.machines = machineCount (options.at ("machines"));
    licence.expires = options.count ("expires") ? expiryOf (options.at ("expires"), false) : std::string();

    if (! store.licences.product (licence.product))
        fail ("there is no product " + licence.product + "; add it with rsahex-unlockd product add");

    if (store.licences.licence (licence.product, licence.email))
        fail ("there is already a licence of " + licence.product + " for " + licence.email);

    // Without a password the licence unlocks nothing until one is set: with --notify, by the link that
    // the customer is mailed.
    auto notify = options.count ("notify") != 0;
    licence.passwordHash = options.count ("no-password") || notify ? std::string() : readPassword();

    if (! store.licences.addLicence (licence, (long long) std::time (nullptr), notify))
        fail ("there is already a licence of " + licence.product + " for " + licence.email);
}

// A page at a time, each a short statement: a list of any length is never held whole, nor one
// statement long enough to meet the database's bound on a statement's time.
void listLicences (LicenceStore& store, const Options& options, long long)
{
    auto product = options.count ("product") ? options.at ("product") : std::string();
    auto list =
        listOf (options, { { "product" }, { "email" }, { "user" }, { "machines" }, { "expires" }, { "state" } });
    std::string afterProduct, afterKey;

    for (;;)
    {
        auto page = store.licences.licencesAfter (product, afterProduct, afterKey, 1000);

        for (auto& licence : page)
            list.row ({ licence.product, licence.email, licence.user.empty() ? licence.email : licence.user,
                        std::to_string (licence.used) + "/" + std::to_string (licence.machines),
                        licence.expires.empty() ? "never" : licence.expires,
                        stateName (licenceState (licence, (long long) std::time (nullptr))) });

        if (page.size() < 1000)
            break;

        afterProduct = page.back().product;
        afterKey = emailKey (page.back().email);
    }

    list.finish();
}

void updateLicence (LicenceStore& store, const LicenceRecord& licence, const Options& options, long long now)
{
    LicenceChange change;

    if (options.count ("machines"))
        change.machines = machineCount (options.at ("machines"));

    if (options.count ("expires"))
        change.expires = expiryOf (options.at ("expires"), true);

    if (options.count ("user"))
        change.user = field (options, "user", longest::user);

    if (! change.machines && ! change.expires && ! change.user)
        fail ("rsahex-unlockd licence update needs --machines, --expires or --user; see rsahex-unlockd --help");

    auto changed = store.licences.updateLicence (licence.id, change, now);

    if (changed == Changed::belowRecorded)
        fail ("the licence of " + licence.product + " for " + licence.email + " records " +
              std::to_string (licence.used) + " machines, more than " + std::to_string (*change.machines) +
              ": free some first");

    if (changed == Changed::noLicence)
        fail ("no licence of " + licence.product + " for " + licence.email);
}

void importLicences (LicenceStore& store, const Options& options, long long now)
{
    auto& path = options.at ("file");
    std::string text, problem;
    auto fd = open (path.c_str(), O_RDONLY | O_CLOEXEC);

    if (fd < 0)
        fail ("cannot read " + path + ": " + std::strerror (errno));

    auto read = readAll (fd, 256 * 1024 * 1024, text);
    auto error = errno;
    close (fd);

    if (read == ReadResult::failed)
        fail ("cannot read " + path + ": " + std::strerror (error));

    if (read == ReadResult::tooLong)
        fail (path + " is larger than 256 MiB: import it in parts");

    std::vector<LicenceRecord> licences;
    problem = readLicenceCsv (text, licences);

    if (! problem.empty())
        fail (path + " " + problem + "; nothing was imported");

    Progress progress ("licences imported", (long long) licences.size());
    auto refused = store.licences.importLicences (licences, now, options.count ("notify") != 0,
                                                  [&progress] (long long done) { progress.update (done); });
    progress.finish();

    if (refused >= 0)
    {
        auto& licence = licences[(size_t) refused];
        fail (path + ": " +
              (store.licences.product (licence.product)
                   ? "there is already a licence of " + licence.product + " for " + licence.email
                   : "there is no product " + licence.product) +
              "; nothing was imported");
    }

    print ("imported " + std::to_string (licences.size()) + " licences\n");
}

void listEvents (LicenceStore& store, const Options& options, long long)
{
    juce::Time day;

    if (options.count ("since") && ! readDay (options.at ("since"), day))
        fail ("--since takes a date as YYYY-MM-DD, not '" + options.at ("since") + "'");

    auto since = options.count ("since") ? (long long) (day.toMilliseconds() / 1000) : 0LL;

    auto email = options.count ("email") ? options.at ("email") : std::string();
    auto orNone = [] (const std::string& text) { return text.empty() ? ListCell() : text; };
    auto json = ListColumn::Type::json;
    auto list = listOf (
        options,
        { { "time" }, { "actor" }, { "action" }, { "product" }, { "email" }, { "before", json }, { "after", json } });

    // Shown only when the list goes elsewhere than the terminal, which the line would mix into.
    Progress progress ("events listed", 0, isatty (STDOUT_FILENO) != 1);

    if (progress.shown() && email.empty() && since == 0)
        progress.setTotal (store.auditTrail.eventsAbout());
    long long listed = 0;

    for (long long after = 0;;)
    {
        auto events = store.auditTrail.events (email, since, after, 1000);

        for (auto& event : events)
            list.row ({ utcText (event.at, isoTime), event.actor, event.action, event.product, event.email,
                        orNone (event.before), orNone (event.after) });

        listed += (long long) events.size();
        progress.update (listed);

        if (events.size() < 1000)
            break;

        after = events.back().id;
    }

    list.finish();
    progress.finish();
}

// --days: a whole number of days, or "never" where the offer may already have some.
long long offerDays (const std::string& days, bool neverAllowed)
{
    auto read = readOfferDays (days, neverAllowed);

    if (! read)
        fail ("--days takes a whole number of days from 1 to 36500" + std::string (neverAllowed ? " or never" : "") +
              ", not '" + days + "'");

    return *read;
}

// --grace-days: a subscription's days past its period paid for, for a late payment.
long long graceDays (const Options& options, bool subscription)
{
    if (! options.count ("grace-days"))
        return 0;

    if (! subscription)
        fail ("--grace-days is for an offer sold by --subscription");

    auto read = readOfferDays (options.at ("grace-days"), false);

    if (! read && options.at ("grace-days") != "0")
        fail ("--grace-days takes a whole number of days from 0 to 36500, not '" + options.at ("grace-days") + "'");

    return read.value_or (0);
}

// What a purchase grants, each shop's name for it taken once.
void addOffer (LicenceStore& store, const Options& options, long long now)
{
    Offer offer;
    offer.name = field (options, "name", longest::offerName);
    offer.product = options.at ("product");
    offer.machines = machineCount (options.at ("machines"));
    offer.stripePaymentLink = field (options, "stripe-payment-link", longest::storeId);
    offer.lemonSqueezyVariant = field (options, "lemonsqueezy-variant", longest::storeId);

    if (options.count ("days"))
        offer.days = offerDays (options.at ("days"), false);

    offer.subscription = options.count ("subscription") != 0;
    offer.graceDays = graceDays (options, offer.subscription);

    if (! store.licences.product (offer.product))
        fail ("there is no product " + offer.product);

    if (! store.orders.addOffer (offer, now))
        fail ("there is already an offer " + offer.name + ", or one with that payment link or variant");
}

// What future purchases of an offer grant; an empty link or variant takes it away.
void updateOffer (LicenceStore& store, const Options& options, long long now)
{
    OfferChange change;
    auto& name = options.at ("name");

    if (options.count ("machines"))
        change.machines = machineCount (options.at ("machines"));

    if (options.count ("days"))
        change.days = offerDays (options.at ("days"), true);

    if (options.count ("stripe-payment-link"))
        change.stripePaymentLink = field (options, "stripe-payment-link", longest::storeId);

    if (options.count ("lemonsqueezy-variant"))
        change.lemonSqueezyVariant = field (options, "lemonsqueezy-variant", longest::storeId);

    if (options.count ("grace-days"))
        change.graceDays = graceDays (options, true);

    if (! change.machines && ! change.days && ! change.stripePaymentLink && ! change.lemonSqueezyVariant &&
        ! change.graceDays)
        fail ("offer update changes --machines, --days, --stripe-payment-link, --lemonsqueezy-variant or --grace-days:"
              " give one");

    auto changed = store.orders.updateOffer (name, change, now);

    if (changed == OfferChanged::noOffer)
        fail ("there is no offer " + name);

    if (changed == OfferChanged::taken)
        fail ("another offer has that payment link or variant");
}

void retireOffer (LicenceStore& store, const Options& options, long long now)
{
    if (! store.orders.retireOffer (options.at ("name"), now))
        fail ("there is no offer " + options.at ("name") + " on sale");
}

void deleteProduct (LicenceStore& store, const Options& options, long long now)
{
    auto& id = options.at ("product");
    auto licences = store.licences.deleteProduct (id, now);

    if (licences < 0)
        fail ("there is no product " + id);

    if (licences > 0)
        fail ("the product " + id + " has " + std::to_string (licences) + (licences == 1 ? " licence" : " licences") +
              ": delete them first");
}

// A whole number of days from 0 to 3650, when the option is given.
std::optional<long long> daysOption (const Options& options, const std::string& name)
{
    if (! options.count (name))
        return std::nullopt;

    auto& days = options.at (name);
    auto read = readProductDays (days);

    if (! read)
        fail ("--" + name + " takes a whole number of days from 0 to 3650, not '" + days + "'");

    return read;
}

void updateProduct (LicenceStore& store, const Options& options, long long now)
{
    auto keyFileDays = daysOption (options, "key-file-days");
    auto trialDays = daysOption (options, "trial-days");

    if (! options.count ("private-key") && ! options.count ("name") && ! keyFileDays && ! trialDays)
        fail ("product update changes --private-key, --name, --key-file-days or --trial-days: give one");

    auto& id = options.at ("product");
    auto name = options.count ("name") ? displayName (options) : std::string();
    auto path = options.count ("private-key") ? keyFilePath (options) : std::string();

    if ((! path.empty() || ! name.empty()) && ! store.licences.updateProduct ({ id, path, name }, now))
        fail ("there is no product " + id);

    if ((keyFileDays || trialDays) && ! store.licences.updateProductDays (id, keyFileDays, trialDays, now))
        fail ("there is no product " + id);
}

void listProducts (LicenceStore& store, const Options& options, long long)
{
    auto list = listOf (options, { { "product" },
                                   { "private-key" },
                                   { "name" },
                                   { "key-file-days", ListColumn::Type::number },
                                   { "trial-days", ListColumn::Type::number } });

    for (auto& product : store.licences.products())
        list.row ({ product.id, product.keyPath, product.name.empty() ? ListCell() : ListCell (product.name),
                    std::to_string (product.keyFileDays), std::to_string (product.trialDays) });

    list.finish();
}

// The logo file, checked: a PNG by its signature or an SVG, at most longest::logo bytes; its bytes
// and type.
std::pair<std::string, std::string> logoFile (const std::string& path)
{
    std::string bytes;
    mode_t mode = 0;
    auto problem = readSmallFile (path, path, bytes, mode);

    if (! problem.empty())
        fail ("--logo: " + problem);

    if (bytes.size() > longest::logo)
        fail ("--logo: " + path + " is larger than 256 KiB");

    auto type = logoTypeOf (bytes);

    if (type.empty())
        fail ("--logo takes a PNG or an SVG file, and " + path + " is neither");

    return { bytes, type };
}

// The first vendor set names the vendor and its support address; later ones change what they give.
void setVendor (LicenceStore& store, const Options& options, long long now)
{
    VendorChange change;

    if (options.count ("name"))
        change.name = displayName (options);

    if (options.count ("support-email"))
    {
        if (! isMailbox (options.at ("support-email")))
            fail (std::string ("--support-email takes ") + mailboxForm + ", not '" + options.at ("support-email") +
                  "'");

        change.supportEmail = options.at ("support-email");
    }

    if (options.count ("support-url"))
    {
        auto& url = options.at ("support-url");

        if (! url.empty() && ! isSupportUrl (url))
            fail ("--support-url takes an absolute https:// or http:// address without blanks, quotes or angle "
                  "brackets, at most 2048 bytes, or \"\" for none");

        change.supportUrl = url;
    }

    if (options.count ("logo"))
    {
        auto& path = options.at ("logo");
        auto logo = path.empty() ? std::pair<std::string, std::string>() : logoFile (path);
        change.logo = logo.first;
        change.logoType = logo.second;
    }

    if (! change.name && ! change.supportEmail && ! change.supportUrl && ! change.logo)
        fail ("vendor set changes --name, --support-email, --support-url or --logo: give one");

    if (store.vendor.set (change, now) == VendorSet::unnamed)
        fail ("the first vendor set needs --name and --support-email");
}

void showVendor (LicenceStore& store, const Options&, long long)
{
    auto settings = store.vendor.settings();

    if (! settings)
        return;

    auto logo = settings->logoType.empty() ? std::optional<std::pair<std::string, std::string>>() : store.vendor.logo();
    print ("name\t" + settings->name + "\nsupport-email\t" + settings->supportEmail + "\nsupport-url\t" +
           (settings->supportUrl.empty() ? "-" : settings->supportUrl) + "\nlogo\t" +
           (logo ? logo->second + ", " + std::to_string (logo->first.size()) + " bytes" : std::string ("-")) +
           "\nchanged\t" + utcText (settings->changed, isoTime) + "\n");
}

void listTrials (LicenceStore& store, const Options& options, long long)
{
    auto list = listOf (options, { { "time" }, { "product" }, { "machines" }, { "client" }, { "expires" } });

    for (auto& trial : store.trials.trials (options.count ("product") ? options.at ("product") : std::string()))
        list.row ({ utcText (trial.at, isoTime), trial.product, trial.machines, trial.client,
                    utcText (trial.expires, isoTime) });

    list.finish();
}

void addToken (LicenceStore& store, const Options& options, long long now)
{
    auto name = field (options, "name", longest::tokenName);
    auto token = makeToken();

    if (! store.tokens.addToken (name, tokenHash (token), options.count ("read-only") != 0, now))
        fail ("there is already a token " + name);

    print (token + "\n");
    clearText (token);
}

void listTokens (LicenceStore& store, const Options& options, long long)
{
    auto list = listOf (options, { { "name" }, { "access" }, { "made" }, { "state" } });

    for (auto& token : store.tokens.tokens())
        list.row ({ token.name, token.readOnly ? "read-only" : "read-write", utcText (token.created, isoTime),
                    token.revoked ? "revoked" : "active" });

    list.finish();
}

void revokeToken (LicenceStore& store, const Options& options, long long now)
{
    if (! store.tokens.revokeToken (options.at ("name"), now))
        fail ("there is no active token " + options.at ("name"));
}

void listOffers (LicenceStore& store, const Options& options, long long)
{
    auto orNone = [] (const std::string& text) { return text.empty() ? ListCell() : text; };
    auto number = ListColumn::Type::number;
    auto list = listOf (options, { { "name" },
                                   { "product" },
                                   { "machines", number },
                                   { "days", number },
                                   { "stripe-payment-link" },
                                   { "lemonsqueezy-variant" },
                                   { "state" },
                                   { "grace-days", number } });

    for (auto& offer : store.orders.offers())
        list.row ({ offer.name, offer.product, std::to_string (offer.machines),
                    offer.days == 0 ? ListCell() : std::to_string (offer.days), orNone (offer.stripePaymentLink),
                    orNone (offer.lemonSqueezyVariant), offer.retired ? "retired" : "on-sale",
                    offer.subscription ? std::to_string (offer.graceDays) : ListCell() });

    list.finish();
}

// Each shop: when its secret was set and the last of its events kept, or "-"; never the secret.
// A purchase of the offer, or its refund, as the shop would send it, signed with the secret given as
// store secret takes it; the server's status and answer printed.
void tryShop (LicenceStore& store, const Options& options, long long now)
{
    auto shop = findShop (options.at ("store"));
    auto offers = store.orders.offers();
    auto offer = std::find_if (offers.begin(), offers.end(), [&] (auto& o) { return o.name == options.at ("offer"); });

    if (shop == nullptr)
        fail ("--store takes " + shopNames() + ", not '" + options.at ("store") + "'");

    if (offer == offers.end())
        fail ("there is no offer " + options.at ("offer"));

    if (options.count ("test") && shop->name == std::string ("generic"))
        fail ("--test is for stripe and lemonsqueezy, whose events say whether they are of the test mode");

    auto tried = triedOrder (*offer, field (options, "email", longest::email), options.count ("refund") != 0,
                             options.count ("test") != 0);
    auto secret = readSecretLine ("secret", longest::storeSecret);
    auto answer = tryWebhook (*shop, tried, secret, options.at ("file"), now);
    clearText (secret);

    if (! answer.problem.empty())
        fail (answer.problem);

    std::printf ("%s %s: %ld\n%s\n", tried.refund ? "refund of" : "purchase", tried.order.c_str(), answer.status,
                 answer.body.c_str());

    if (answer.status < 200 || answer.status > 299)
        fail ("the server refused the event");
}

void listShops (LicenceStore& store, const Options& options, long long)
{
    auto timeOrNone = [] (std::optional<long long> at) { return at ? utcText (*at, isoTime) : ListCell(); };
    auto list = listOf (options, { { "store" }, { "secret-set" }, { "last-event" }, { "mode" } });

    for (auto& shop : shops())
    {
        auto set = store.orders.storeSecretSet (shop.name);
        list.row ({ shop.name, timeOrNone (set), timeOrNone (store.orders.lastStoreEvent (shop.name)),
                    ! set                                   ? ListCell()
                    : store.orders.storeTesting (shop.name) ? ListCell ("test")
                                                            : ListCell ("live") });
    }

    list.finish();
}

void setStoreSecret (LicenceStore& store, const Options& options, long long now)
{
    auto& shop = options.at ("store");

    if (findShop (shop) == nullptr)
        fail ("--store takes " + shopNames() + ", not '" + shop + "'");

    // The generic webhook's events say nothing of a test mode.
    auto testing = options.count ("test") != 0;

    if (testing && shop == "generic")
        fail ("--test is for stripe and lemonsqueezy, whose events say whether they are of the test mode");

    auto secret = readSecretLine ("secret", longest::storeSecret);

    if (! isStoreSecret (secret))
    {
        clearText (secret);
        fail ("the secret is not UTF-8 text without control characters");
    }

    auto replaced = store.orders.setStoreSecret (shop, secret, now, testing);
    clearText (secret);

    // Vendors rotate their secrets, so a second one replaces the first, as it always has; but not
    // unseen.
    if (replaced)
        std::fprintf (stderr, "rsahex-unlockd: replaced the secret of %s, set %s\n", shop.c_str(),
                      utcText (*replaced, isoTime).c_str());
}

void endSessions (LicenceStore& store, const Options& options, long long now)
{
    auto ended = store.sessions.endSessions (field (options, "email", longest::email), now);
    print ("ended " + std::to_string (ended) + (ended == 1 ? " session\n" : " sessions\n"));
}

// A vendor user of the pages at /vendor, with a password as licence password reads one, or with
// --mail a link to set one; its second factor is set up at its first sign-in.
void addVendorUser (LicenceStore& store, const Options& options, long long now)
{
    auto email = field (options, "email", longest::email);
    auto role = vendorRoleNamed (options.at ("role"));

    if (! isMailbox (email))
        fail ("--email takes " + std::string (mailboxForm) + ", not '" + email + "'");

    if (! role)
        fail ("--role takes owner or support, not '" + options.at ("role") + "'");

    if (store.vendorUsers.user (email))
        fail ("there is already a vendor user " + email);

    auto hash = options.count ("mail") ? std::string() : readPassword();

    if (! store.vendorUsers.addUser (email, *role, hash, now))
        fail ("there is already a vendor user " + email);
}

// An owner's way out for a user whose authenticator is lost: the next sign-in sets a new one up.
void resetVendorUser (LicenceStore& store, const Options& options, long long now)
{
    if (! store.vendorUsers.resetSecondFactor (field (options, "email", longest::email), now))
        fail ("there is no vendor user " + options.at ("email"));
}

void listVendorUsers (LicenceStore& store, const Options& options, long long)
{
    auto list = listOf (options, { { "email" }, { "role" }, { "second-factor" }, { "made" } });

    for (auto& user : store.vendorUsers.users())
        list.row ({ user.email, nameOf (user.role), user.secondFactor ? "set-up" : "waiting",
                    utcText (user.created, isoTime) });

    list.finish();
}

// Its sessions end with it.
void removeVendorUser (LicenceStore& store, const Options& options, long long now)
{
    if (! store.vendorUsers.removeUser (field (options, "email", longest::email), now))
        fail ("there is no vendor user " + options.at ("email"));
}

// The rest are about one licence.
std::string named (const LicenceRecord& licence, const Options& options)
{
    return "the licence of " + licence.product + " for " + options.at ("email");
}

void setPassword (LicenceStore& store, const LicenceRecord& licence, const Options&, long long now)
{
    store.licences.setPassword (licence.product, licence.email, readPassword(), now);
}

void revokeLicence (LicenceStore& store, const LicenceRecord& licence, const Options& options, long long now)
{
    if (! store.licences.revoke (licence.product, licence.email, now, field (options, "reason", longest::reason)))
        fail (named (licence, options) + " is already revoked");
}

void restoreLicence (LicenceStore& store, const LicenceRecord& licence, const Options& options, long long now)
{
    if (! store.licences.restore (licence.product, licence.email, now))
        fail (named (licence, options) + " is not revoked");
}

void deleteLicence (LicenceStore& store, const LicenceRecord& licence, const Options&, long long now)
{
    store.licences.deleteLicence (licence.id, now);
}

void listMachines (LicenceStore& store, const LicenceRecord& licence, const Options& options, long long)
{
    auto list = listOf (options, { { "machine" }, { "first-seen" }, { "last-seen" }, { "os" } });

    for (auto& machine : store.machines.machines (licence.id))
        list.row (
            { machine.machine, utcText (machine.firstSeen, isoTime), utcText (machine.lastSeen, isoTime), machine.os });

    list.finish();
}

void freeMachine (LicenceStore& store, const LicenceRecord& licence, const Options& options, long long now)
{
    auto machine = field (options, "machine", longest::machine);

    if (! store.machines.freeMachine (licence.id, inCapitals (machine), now))
        fail (named (licence, options) + " has no machine " + machine);
}

// --id: a mail's number.
long long mailId (const Options& options)
{
    auto& id = options.at ("id");

    if (id.empty() || id.size() > 18 || id.find_first_not_of ("0123456789") != std::string::npos)
        fail ("--id takes a mail's number, as mail list shows it, not '" + id + "'");

    return std::stoll (id);
}

void listMail (LicenceStore& store, const Options& options, long long)
{
    auto state = options.count ("state") ? options.at ("state") : std::string();

    if (! state.empty() && state != "queued" && state != "sent" && state != "failed" && state != "cancelled")
        fail ("--state takes queued, sent, failed or cancelled, not '" + state + "'");

    auto mail = store.mail.mailList (options.count ("email") ? options.at ("email") : std::string(), state);
    auto list = listOf (options, { { "id", ListColumn::Type::number },
                                   { "made" },
                                   { "kind" },
                                   { "to" },
                                   { "licence", ListColumn::Type::number },
                                   { "state" },
                                   { "tries", ListColumn::Type::number },
                                   { "problem" } });

    // A relay's answer may hold anything; the list keeps it one field on one line.
    for (auto& row : mail)
        list.row ({ std::to_string (row.id), utcText (row.made, isoTime), row.kind, row.to,
                    std::to_string (row.licence), row.state, std::to_string (row.tries),
                    row.problem.empty() ? ListCell() : ListCell (row.problem) });

    list.finish();
}

void resendMail (LicenceStore& store, const Options& options, long long now)
{
    auto id = mailId (options);
    long long resent = 0;
    auto outcome = store.mail.resend (id, now, resent);

    if (outcome == MailResent::noMail)
        fail ("there is no mail " + std::to_string (id));

    if (outcome == MailResent::hasPassword)
        fail ("mail " + std::to_string (id) +
              " asks the customer to set a password, and the licence has one now:"
              " not sent again");

    print ("queued mail " + std::to_string (resent) + "\n");
}

void cancelMail (LicenceStore& store, const Options& options, long long now)
{
    auto id = mailId (options);
    auto outcome = store.mail.cancel (id, now);

    if (outcome == MailCancelled::noMail)
        fail ("there is no mail " + std::to_string (id));

    if (outcome == MailCancelled::notQueued)
        fail ("mail " + std::to_string (id) + " is " + store.mail.mailById (id)->state +
              ", not queued: only a queued"
              " mail can be cancelled");
}

template <void (*command) (LicenceStore&, const LicenceRecord&, const Options&, long long)>
void withLicence (LicenceStore& store, const Options& options, long long now)
{
    command (store, findLicence (store, options), options, now);
}

// Only a database's first product makes one: any other command that finds no SQLite file where --db
// points was given a mistyped path, and would leave an empty database there, or serve no one from it.
// A PostgreSQL database is made by its administrator.
void requireDatabase (const std::string& db)
{
    struct stat info;

    if (! isPostgresUrl (db) && stat (db.c_str(), &info) != 0)
        fail ("cannot open " + db + ": " + std::strerror (errno));
}

enum class Missing
{
    refused,
    made
};

// A command on the database, brought up to date first.
template <void (*command) (LicenceStore&, const Options&, long long), Missing missing = Missing::refused>
int inStore (Options& options)
{
    if (missing == Missing::refused)
        requireDatabase (options.at ("db"));

    try
    {
        auto database =
            openDatabase (options.at ("db"), missing == Missing::made ? IfMissing::make : IfMissing::refuse);
        LicenceStore store (*database, "command:" + userName());
        store.migrate();
        command (store, options, (long long) std::time (nullptr));
    }
    catch (const DatabaseError& failure)
    {
        fail (failure.what());
    }

    if (std::fflush (stdout) != 0)
        fail (std::string ("write error: ") + std::strerror (errno));

    return 0;
}

// A command on one licence, the one --product and --email name.
template <void (*command) (LicenceStore&, const LicenceRecord&, const Options&, long long)>
int onLicence (Options& options)
{
    return inStore<withLicence<command>> (options);
}

int serveUnlocks (Options& options)
{
    requireDatabase (options.at ("db"));
    std::set<std::string> proxies;
    std::string bad;

    if (options.count ("behind-proxy") && ! readProxies (options.at ("behind-proxy"), proxies, bad))
        fail ("--behind-proxy takes the proxies' addresses, ADDRESS[,ADDRESS...], not '" + bad + "'");

    ServeSettings settings;
    settings.database = options.at ("db");
    settings.listen = options.at ("listen");
    settings.tlsCert = options["tls-cert"];
    settings.tlsKey = options["tls-key"];
    settings.proxies = proxies;
    if (options.count ("self-service-frees"))
    {
        auto& frees = options.at ("self-service-frees");

        if (frees.empty() || frees.size() > 4 || frees.find_first_not_of ("0123456789") != std::string::npos)
            fail ("--self-service-frees takes a whole number of machines from 0 to 9999, not '" + frees + "'");

        settings.selfServiceFrees = std::stoll (frees);
    }

    if (options.count ("deactivations"))
    {
        auto& count = options.at ("deactivations");

        if (count.empty() || count.size() > 4 || count.find_first_not_of ("0123456789") != std::string::npos ||
            std::stoll (count) > 1000)
            fail ("--deactivations takes a whole number of machines from 0 to 1000, not '" + count + "'");

        settings.deactivations = std::stoll (count);
    }

    for (auto name : { "keep-days", "keep-audit-days" })
    {
        if (! options.count (name))
            continue;

        auto& days = options.at (name);

        if (days.empty() || days.size() > 5 || days.find_first_not_of ("0123456789") != std::string::npos ||
            std::stoll (days) < 1 || std::stoll (days) > 36500)
            fail (std::string ("--") + name + " takes a whole number of days from 1 to 36500, not '" + days + "'");

        (std::string (name) == "keep-days" ? settings.keepDays : settings.keepAuditDays.emplace()) = std::stoll (days);
    }

    settings.log = options["log"];
    settings.networkUser = options["network-user"];
    settings.metricsListen = options["metrics-listen"];
    settings.metricsPublic = options.count ("metrics-public") > 0;

    if (settings.metricsPublic && settings.metricsListen.empty())
        fail ("--metrics-public goes with --metrics-listen HOST:PORT");

    settings.mail = { options["smtp"],
                      options["mail-from"],
                      options["public-url"],
                      options["smtp-credentials"],
                      options["smtp-ca"],
                      options["templates"],
                      {},
                      {},
                      {} };
    return serve (settings);
}

// A copy, never a change: the database is not brought up to date first.
int backUp (Options& options)
{
    if (isPostgresUrl (options.at ("db")))
        fail ("rsahex-unlockd backup copies a SQLite database: back up PostgreSQL with pg_dump -Fc, and restore "
              "it with pg_restore (see Backups and restore in doc/deployment.md)");

    requireDatabase (options.at ("db"));
    Progress progress ("pages copied", 0);
    auto problem = backupSqlite (options.at ("db"), options.at ("file"),
                                 [&progress] (long long done, long long total)
                                 {
                                     progress.setTotal (total);
                                     progress.update (done);
                                 });
    progress.finish();

    if (! problem.empty())
        fail (problem);

    return 0;
}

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
      { "days", "stripe-payment-link", "lemonsqueezy-variant", "subscription", "grace-days" },
      "--db DB --name NAME --product ID --machines N [--days D]\n"
      "                      [--stripe-payment-link ID] [--lemonsqueezy-variant ID]\n"
      "                      [--subscription [--grace-days N]]",
      inStore<addOffer> },
    { "offer update",
      { "db", "name" },
      { "machines", "days", "stripe-payment-link", "lemonsqueezy-variant", "grace-days" },
      "--db DB --name NAME [--machines N] [--days D|never]\n"
      "                      [--stripe-payment-link ID] [--lemonsqueezy-variant ID] [--grace-days N]\n"
      "                      (for purchases to come)",
      inStore<updateOffer> },
    { "offer retire", { "db", "name" }, {}, "--db DB --name NAME   (sold no more)", inStore<retireOffer> },
    { "offer list", { "db" }, { "json" }, "--db DB [--json]", inStore<listOffers> },
    { "store secret",
      { "db", "store" },
      { "test" },
      "--db DB --store stripe|lemonsqueezy|generic [--test]   (the secret on standard input)",
      inStore<setStoreSecret> },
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
        "keep-audit-days", "network-user" },
      "--db DB --listen HOST:PORT [--tls-cert FILE --tls-key FILE]\n"
      "                      [--behind-proxy ADDRESS[,ADDRESS...]]\n"
      "                      [--smtp URL --mail-from ADDRESS --public-url URL [--smtp-credentials FILE]\n"
      "                       [--smtp-ca FILE] [--templates DIR]] [--self-service-frees N] [--deactivations N]\n"
      "                      [--log FILE]\n"
      "                      [--metrics-listen HOST:PORT [--metrics-public]]\n"
      "                      [--keep-days N] [--keep-audit-days N]\n"
      "                      [--network-user USER]   (started as root: the network side's user; rsahex-unlockd)",
      serveUnlocks },
};

std::string usage()
{
    std::string text;

    for (auto& command : commands)
        text += std::string (text.empty() ? "usage: " : "       ") + "rsahex-unlockd " + command.name + " " +
                command.synopsis + "\n";

    return text + "       rsahex-unlockd --version\nDB is the path of a SQLite file, or a postgresql:// URL.\n";
}

const Command* commandNamed (const std::string& name)
{
    for (auto& command : commands)
        if (command.name == name)
            return &command;

    return nullptr;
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

    if (argc == 2 && std::strcmp (argv[1], "--version") == 0)
    {
        std::fputs ("rsahex-unlockd " RSAHEX_VERSION "\n", stdout);
        return std::fflush (stdout) == 0 ? 0 : 1;
    }

    auto command = std::string (argc >= 2 ? argv[1] : "");
    auto first = 2;

    if (command != "serve" && command != "backup" && argc >= 3)
    {
        command += std::string (" ") + argv[2];
        first = 3;
    }

    if (command == "vendor user" && argc >= 4)
        command += std::string (" ") + argv[first++];

    serving = command == "serve";
    auto known = commandNamed (command);

    if (known == nullptr)
        fail ("no command '" + command + "'; see rsahex-unlockd --help");

    auto options = readOptions (*known, first, argc, argv);

    if (! startPasswords())
        fail ("cannot start libsodium");

    return known->run (options);
}
