// vendor set and show, vendor user add, list, remove and reset: the vendor's name and support, and
// the users of its pages at /vendor.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "commands.h"

#include "command_failure.h"
#include "command_output.h"
#include "option_checks.h"
#include "secret_input.h"

#include "field_bounds.h"
#include "key_loading.h"
#include "vendor.h"

namespace rsahex
{
namespace commands
{
// The first vendor set names the vendor and its support address; later ones change what they give.
void setVendor (LicenceStore& store, const Options& options, long long now)
{
    VendorChange change;

    if (options.count ("name"))
        change.name = displayName (options);

    if (options.count ("support-email"))
        change.supportEmail = mailboxOption ("support-email", options.at ("support-email"));

    if (options.count ("support-url"))
        change.supportUrl = supportUrl (options.at ("support-url"));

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

// A vendor user of the pages at /vendor, with a password as licence password reads one, or with
// --mail a link to set one; its second factor is set up at its first sign-in.
void addVendorUser (LicenceStore& store, const Options& options, long long now)
{
    auto email = mailboxOption ("email", field (options, "email", longest::email));
    auto role = vendorRole (options.at ("role"));

    if (store.vendorUsers.user (email))
        fail ("there is already a vendor user " + email);

    auto hash = options.count ("mail") ? std::string() : readPassword();

    if (! store.vendorUsers.addUser (email, role, hash, now))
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
} // namespace commands
} // namespace rsahex
