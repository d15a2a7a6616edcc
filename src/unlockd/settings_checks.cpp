// The server's settings, each checked before anything starts: the addresses it listens on, TLS or
// what stands in for it, and the bounds of the numbers.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "settings_checks.h"
#include "whole_numbers.h"

#include "client_address.h"

#include <netdb.h>

namespace rsahex
{
namespace
{
// Every address the host name stands for must be a loopback one.
std::string checkLoopback (const std::string& host, bool& loopback)
{
    addrinfo hints {}, *found = nullptr;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    auto result = getaddrinfo (host.empty() ? nullptr : host.c_str(), "0", &hints, &found);

    if (result != 0)
        return "cannot listen on " + host + ": " + gai_strerror (result);

    loopback = true;

    for (auto address = found; address != nullptr; address = address->ai_next)
    {
        char text[NI_MAXHOST];
        loopback =
            loopback &&
            getnameinfo (address->ai_addr, address->ai_addrlen, text, sizeof (text), nullptr, 0, NI_NUMERICHOST) == 0 &&
            isLoopbackAddress (text);
    }

    freeaddrinfo (found);
    return {};
}

// HOST:PORT, with an IPv6 host in brackets.
bool readListen (const std::string& listen, std::string& host, int& port)
{
    auto colon = listen.rfind (':');

    if (colon == std::string::npos || colon + 1 == listen.size() || listen.size() - colon > 6)
        return false;

    host = listen.substr (0, colon);

    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr (1, host.size() - 2);

    port = 0;

    for (auto c : listen.substr (colon + 1))
    {
        if (c < '0' || c > '9')
            return false;

        port = port * 10 + (c - '0');
    }

    return port <= 65535;
}

// The metrics tell how much the service is used: on loopback, unless the operator says otherwise.
std::string checkMetricsListen (const ServeSettings& settings, std::string& host, int& port)
{
    if (! readListen (settings.metricsListen, host, port))
        return "--metrics-listen takes HOST:PORT, not '" + settings.metricsListen + "'";

    auto loopback = false;
    auto problem = checkLoopback (host, loopback);

    if (problem.empty() && ! loopback && ! settings.metricsPublic)
        problem = "--metrics-listen " + settings.metricsListen +
                  " is not a loopback address: give --metrics-public too to serve the metrics there";

    return problem;
}

// The whole numbers, by the rules the commands read them by, for a server started by a program of its own.
std::string checkWholeNumbers (const ServeSettings& settings)
{
    if (! allows (wholeNumbers::keepDays, settings.keepDays))
        return ruleText (wholeNumbers::keepDays);

    if (settings.keepAuditDays && ! allows (wholeNumbers::keepAuditDays, *settings.keepAuditDays))
        return ruleText (wholeNumbers::keepAuditDays);

    if (! allows (wholeNumbers::deactivations, settings.deactivations))
        return ruleText (wholeNumbers::deactivations);

    if (! allows (wholeNumbers::selfServiceFrees, settings.selfServiceFrees))
        return ruleText (wholeNumbers::selfServiceFrees);

    return {};
}

} // namespace

std::string checkSettings (const ServeSettings& settings, Endpoints& endpoints)
{
    auto loopback = false;

    if (! readListen (settings.listen, endpoints.host, endpoints.port))
        return "--listen takes HOST:PORT, not '" + settings.listen + "'";

    auto problem = checkLoopback (endpoints.host, loopback);

    if (! problem.empty())
        return problem;

    endpoints.tls = ! settings.tlsCert.empty() || ! settings.tlsKey.empty();

    if (endpoints.tls && (settings.tlsCert.empty() || settings.tlsKey.empty()))
        return "--tls-cert and --tls-key go together";

    // Products send the password in the request.
    if (! loopback && ! endpoints.tls && settings.proxies.empty())
        return "plain HTTP carries the passwords in the clear: listen on a loopback address, or give "
               "--tls-cert FILE --tls-key FILE, or --behind-proxy ADDRESS when a TLS proxy is in front";

    if (! settings.metricsListen.empty() &&
        ! (problem = checkMetricsListen (settings, endpoints.metricsHost, endpoints.metricsPort)).empty())
        return problem;

    return checkWholeNumbers (settings);
}
} // namespace rsahex
