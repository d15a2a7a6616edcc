// licence add, list, update, import, password, revoke, restore and delete; machine list and free;
// session end: the licences, the machines each has unlocked, and the sessions of their holders.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "commands.h"

#include "command_failure.h"
#include "command_output.h"
#include "option_checks.h"
#include "secret_input.h"

#include "field_bounds.h"
#include "key_loading.h"
#include "key_text.h"
#include "licence_import.h"
#include "licence_state.h"
#include "progress.h"
#include "unlock_request.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace rsahex
{
namespace commands
{
namespace
{
// "the licence of PRODUCT for EMAIL", the address as --email gave it.
std::string named (const LicenceRecord& licence, const Options& options)
{
    return "the licence of " + licence.product + " for " + options.at ("email");
}
} // namespace

void addLicence (LicenceStore& store, const Options& options, long long)
{
    LicenceRecord licence;
    licence.product = field (options, "product", longest::product);
    licence.email = mailboxOption ("email", field (options, "email", longest::email));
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
    std::string text;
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
    auto csv = readLicenceCsv (text, licences);

    if (! csv)
        fail (path + " " + csv.reason() + "; nothing was imported");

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

    if (! store.machines.freeMachine (licence.id, machine, now))
        fail (named (licence, options) + " has no machine " + machine);
}

void endSessions (LicenceStore& store, const Options& options, long long now)
{
    auto ended = store.sessions.endSessions (field (options, "email", longest::email), now);
    print ("ended " + std::to_string (ended) + (ended == 1 ? " session\n" : " sessions\n"));
}
} // namespace commands
} // namespace rsahex
