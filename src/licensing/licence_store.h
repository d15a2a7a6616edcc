// The store: the database and the actor of every change, with a part for each thing it keeps, the
// same on SQLite and PostgreSQL: store.licences, store.machines, store.attempts, store.auditTrail,
// store.tokens, store.orders, store.mail, store.sessions, store.vendor, store.trials, store.vendorUsers
// and store.dashboard.
// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include "api_tokens.h"
#include "attempts.h"
#include "audit_trail.h"
#include "dashboard.h"
#include "database.h"
#include "licences.h"
#include "machines.h"
#include "mail_queue.h"
#include "orders.h"
#include "schema.h"
#include "sessions.h"
#include "trials.h"
#include "vendor.h"
#include "vendor_users.h"

#include <optional>
#include <string>

namespace rsahex
{
class LicenceStore
{
public:
    // Changes are put down in the audit trail as the actor's: "command:USER", "client:ADDRESS".
    explicit LicenceStore (Database& database, std::string actorName = "library")
        : licences (database, actorName), machines (database, actorName), attempts (database, actorName),
          auditTrail (database, actorName), tokens (database, actorName), orders (database, actorName),
          mail (database, actorName), sessions (database, actorName), vendor (database, actorName),
          trials (database, actorName), vendorUsers (database, actorName), dashboard (database, actorName),
          db (database), actor (std::move (actorName))
    {
    }

    // Creates the tables, or brings an older database up to date; throws SchemaMismatch for a newer one.
    void migrate();

    // Deletes what is older than the time given: sessions, links used or expired, mail sent, kept API
    // answers and the shops' event IDs; the audit trail only with a time of its own. The rows deleted.
    long long prune (long long before, std::optional<long long> auditBefore = {});

    Licences licences; // and products
    Machines machines;
    Attempts attempts;
    AuditTrail auditTrail;
    Tokens tokens;  // of the vendor's API, and the answers kept for them
    Orders orders;  // offers, the shops' secrets and their events
    MailQueue mail; // and its links
    Sessions sessions;
    Vendor vendor; // its names, support contact and logo
    Trials trials;
    VendorUsers vendorUsers; // who signs in at /vendor, and their sessions
    Dashboard dashboard;     // what the vendor's dashboard reads

private:
    Database& db;
    std::string actor;
};
} // namespace rsahex
