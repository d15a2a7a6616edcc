// The handlers of rsahex-unlockd's commands, a file for each noun; the table in main.cpp names them.
// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include "command.h"

#include "licence_store.h"

namespace rsahex
{
namespace commands
{
// product_commands.cpp: products, and the trials of them.
void addProduct (LicenceStore& store, const Options& options, long long now);
void updateProduct (LicenceStore& store, const Options& options, long long now);
void listProducts (LicenceStore& store, const Options& options, long long now);
void deleteProduct (LicenceStore& store, const Options& options, long long now);
void listTrials (LicenceStore& store, const Options& options, long long now);

// licence_commands.cpp: licences, their machines, and their holders' sessions.
void addLicence (LicenceStore& store, const Options& options, long long now);
void listLicences (LicenceStore& store, const Options& options, long long now);
void importLicences (LicenceStore& store, const Options& options, long long now);
void updateLicence (LicenceStore& store, const LicenceRecord& licence, const Options& options, long long now);
void setPassword (LicenceStore& store, const LicenceRecord& licence, const Options& options, long long now);
void revokeLicence (LicenceStore& store, const LicenceRecord& licence, const Options& options, long long now);
void restoreLicence (LicenceStore& store, const LicenceRecord& licence, const Options& options, long long now);
void deleteLicence (LicenceStore& store, const LicenceRecord& licence, const Options& options, long long now);
void listMachines (LicenceStore& store, const LicenceRecord& licence, const Options& options, long long now);
void freeMachine (LicenceStore& store, const LicenceRecord& licence, const Options& options, long long now);
void endSessions (LicenceStore& store, const Options& options, long long now);

// event_commands.cpp: the audit trail.
void listEvents (LicenceStore& store, const Options& options, long long now);

// token_commands.cpp: the API's tokens.
void addToken (LicenceStore& store, const Options& options, long long now);
void listTokens (LicenceStore& store, const Options& options, long long now);
void revokeToken (LicenceStore& store, const Options& options, long long now);

// offer_commands.cpp: what a purchase grants.
void addOffer (LicenceStore& store, const Options& options, long long now);
void updateOffer (LicenceStore& store, const Options& options, long long now);
void retireOffer (LicenceStore& store, const Options& options, long long now);
void listOffers (LicenceStore& store, const Options& options, long long now);

// store_commands.cpp: the shops' webhook secrets and API keys.
void setStoreSecret (LicenceStore& store, const Options& options, long long now);
void setStoreApiKey (LicenceStore& store, const Options& options, long long now);
void listShops (LicenceStore& store, const Options& options, long long now);

// webhook_commands.cpp: an order tried against a running server, as its shop would send it.
void tryShop (LicenceStore& store, const Options& options, long long now);

// vendor_commands.cpp: the vendor's name and support, and the users of its pages.
void setVendor (LicenceStore& store, const Options& options, long long now);
void showVendor (LicenceStore& store, const Options& options, long long now);
void addVendorUser (LicenceStore& store, const Options& options, long long now);
void listVendorUsers (LicenceStore& store, const Options& options, long long now);
void removeVendorUser (LicenceStore& store, const Options& options, long long now);
void resetVendorUser (LicenceStore& store, const Options& options, long long now);

// mail_commands.cpp: the mail owed to customers.
void listMail (LicenceStore& store, const Options& options, long long now);
void resendMail (LicenceStore& store, const Options& options, long long now);
void cancelMail (LicenceStore& store, const Options& options, long long now);

// backup_command.cpp, serve_command.cpp: the two that run on their own, without the store.
int backUp (Options& options);
int serveUnlocks (Options& options);
} // namespace commands
} // namespace rsahex
