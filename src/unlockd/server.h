// Serving unlock requests over HTTP or HTTPS until SIGTERM or SIGINT.
#pragma once

#include "mailer.h"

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
};

// Checks the settings, then serves; the exit status. Every refusal is one line on standard error.
int serve (const ServeSettings& settings);
} // namespace rsahex
