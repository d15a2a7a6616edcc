// A command run on the database that --db names, brought up to date first, as the command table
// names it: inStore<handler> for the whole store, onLicence<handler> for the licence that --product
// and --email name.
// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include "command.h"

#include "licence_store.h"

#include <functional>
#include <string>

namespace rsahex
{
namespace commands
{
using StoreHandler = void (*) (LicenceStore& store, const Options& options, long long now);
using LicenceHandler = void (*) (LicenceStore& store, const LicenceRecord& licence, const Options& options,
                                 long long now);

// Whether a SQLite file missing where --db points is made (by a database's first product) or refused.
enum class Missing
{
    refused,
    made
};

// Refused when --db is a SQLite file that is not there: any command but a first product's was given
// a mistyped path, and would leave an empty database there, or serve no one from it. A PostgreSQL
// database is made by its administrator.
void requireDatabase (const std::string& db);

int runInStore (Options& options, const std::function<void (LicenceStore&, const Options&, long long)>& handler,
                Missing missing);
int runOnLicence (Options& options, LicenceHandler handler);

template <StoreHandler handler, Missing missing = Missing::refused>
int inStore (Options& options)
{
    return runInStore (options, handler, missing);
}

template <LicenceHandler handler>
int onLicence (Options& options)
{
    return runOnLicence (options, handler);
}
} // namespace commands
} // namespace rsahex
