// Serving unlock requests over HTTP or HTTPS until SIGTERM or SIGINT; SIGHUP reopens the log, and sent
// to the signer alone reloads the keys.
// SPDX-License-Identifier: AGPL-3.0-or-later
//
// The server's files by role: main.cpp and commands/, the command line; serve.cpp, the process's life
// (start, threads, signals, stop); settings_checks.cpp and whole_numbers.cpp, the settings checked at
// start; routes.cpp, the one route table and the guards every door needs; doors.cpp, the doors it leads to;
// reply_forms.cpp, a reply's form for each kind of client; thread_database.cpp, each worker's connection;
// replies.cpp, what a product is told; webhook_outcomes.cpp, a shop's event's outcome words; signer.cpp,
// the process that alone holds the keys, and key_folder.cpp, root's folder it takes them from;
// privileges.cpp, giving up root; upkeep.cpp, the health probe and the pruning; metrics.cpp, the counts.
// api/, the vendor's API and its OpenAPI document; pages/, the customer's and the vendor's pages and their
// page kit; mail/, the mail and the reset requests that make it. The HTTP layer is src/http, and the rules
// src/licensing.
#pragma once

#include "mail/mailer.h"

#include <optional>
#include <set>
#include <string>

namespace rsahex
{
struct ServeSettings
{
    std::string database, listen, tlsCert, tlsKey;
    std::set<std::string> proxies; // whose X-Forwarded-For is believed
    MailSettings mail;
    long long selfServiceFrees = 3; // machines a customer may free of a licence in 30 days
    long long deactivations = 10;   // machines a product may free, or move to another ID, of a licence in 30 days
    std::string log;                // empty: standard error
    std::string metricsListen;      // empty: no metrics
    bool metricsPublic = false;     // the metrics may be served on an address other than loopback
    long long keepDays = 400;       // sessions, links, mail sent, kept answers, shops' event IDs
    std::optional<long long> keepAuditDays;
    std::string networkUser; // started by root, the network side's user; empty: rsahex-unlockd
    std::string keys;        // the folder of the products' key files; empty: wherever the database says
    std::string paddleApi;   // the base URL of Paddle's API; empty: Paddle's own, live or sandbox as the secret's mode
};

// Checks the settings, then serves; the exit status. Every refusal is one line on standard error.
int serve (const ServeSettings& settings);
} // namespace rsahex
