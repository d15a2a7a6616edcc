// Opening the store for a command, and the licence a command is about.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "in_store.h"

#include "command_failure.h"
#include "command_output.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace rsahex
{
namespace commands
{
namespace
{
// The one who ran the command, for the audit trail.
std::string userName()
{
    auto entry = getpwuid (geteuid());
    return entry != nullptr ? entry->pw_name : std::to_string (geteuid());
}

LicenceRecord findLicence (LicenceStore& store, const Options& options)
{
    auto licence = store.licences.licence (options.at ("product"), options.at ("email"));

    if (! licence)
        fail ("no licence of " + options.at ("product") + " for " + options.at ("email"));

    return *licence;
}
} // namespace

void requireDatabase (const std::string& db)
{
    struct stat info;

    if (! isPostgresUrl (db) && stat (db.c_str(), &info) != 0)
        fail ("cannot open " + db + ": " + std::strerror (errno));
}

int runInStore (Options& options, const std::function<void (LicenceStore&, const Options&, long long)>& handler,
                Missing missing)
{
    if (missing == Missing::refused)
        requireDatabase (options.at ("db"));

    try
    {
        auto database =
            openDatabase (options.at ("db"), missing == Missing::made ? IfMissing::make : IfMissing::refuse);
        LicenceStore store (*database, "command:" + userName());
        store.migrate();
        handler (store, options, (long long) std::time (nullptr));
    }
    catch (const DatabaseError& failure)
    {
        fail (failure.what());
    }

    flushOutput();
    return 0;
}

int runOnLicence (Options& options, LicenceHandler handler)
{
    return runInStore (
        options,
        [handler] (LicenceStore& store, const Options& given, long long now)
        { handler (store, findLicence (store, given), given, now); },
        Missing::refused);
}
} // namespace commands
} // namespace rsahex
