// Serving unlock requests over HTTP or HTTPS until SIGTERM or SIGINT; SIGHUP reopens the log.
// SPDX-License-Identifier: AGPL-3.0-or-later
//
// The server's files by role: main.cpp, the commands; server.cpp, the router from paths to doors,
// and the settings checked at start; replies.cpp, what a product is told; signer.cpp, the process
// that alone holds the keys; upkeep.cpp, the health probe and the pruning; metrics.cpp, the counts.
// api/, the vendor's API and its OpenAPI document; pages/, the customer's pages; mail/, the mail
// and the reset requests that make it. The HTTP layer is src/http, and the rules src/licensing.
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
    std::string paddleApi;   // the base URL of Paddle's API; empty: Paddle's own, live or sandbox as the secret's mode
};

// Checks the settings, then serves; the exit status. Every refusal is one line on standard error.
int serve (const ServeSettings& settings);
} // namespace rsahex
