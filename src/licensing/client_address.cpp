// Reading X-Forwarded-For only where a proxy of the vendor's wrote it: every line counts, and only the
// entries the proxies appended are believed.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "client_address.h"

#include <algorithm>
#include <arpa/inet.h>

namespace rsahex
{
namespace
{
// The address in the form inet_ntop writes, or empty when the text is none; an IPv4 address mapped
// into IPv6 is written as IPv4, as the library reports a peer. A link's address comes with its zone
// ("fe80::1%eth0"), which names this machine's interface, not the client: it is left out, so that
// the addresses of one link are one /64 as any other IPv6 network's are.
std::string canonical (const std::string& text)
{
    unsigned char bytes[16];
    char written[INET6_ADDRSTRLEN];

    if (inet_pton (AF_INET, text.c_str(), bytes) == 1)
        return inet_ntop (AF_INET, bytes, written, sizeof (written));

    if (inet_pton (AF_INET6, text.substr (0, text.find ('%')).c_str(), bytes) != 1)
        return {};

    static const unsigned char mapped[12] = { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff };

    if (std::equal (mapped, mapped + 12, bytes))
        return inet_ntop (AF_INET, bytes + 12, written, sizeof (written));

    return inet_ntop (AF_INET6, bytes, written, sizeof (written));
}

std::string trimmed (const std::string& text)
{
    auto first = text.find_first_not_of (" \t");
    auto last = text.find_last_not_of (" \t");
    return first == std::string::npos ? std::string() : text.substr (first, last - first + 1);
}

std::vector<std::string> entriesOf (const std::vector<std::string>& lines)
{
    std::vector<std::string> entries;

    for (auto& line : lines)
    {
        size_t start = 0;

        for (;;)
        {
            auto comma = line.find (',', start);
            entries.push_back (
                trimmed (line.substr (start, comma == std::string::npos ? std::string::npos : comma - start)));

            if (comma == std::string::npos)
                break;

            start = comma + 1;
        }
    }

    return entries;
}
} // namespace

bool readProxies (const std::string& list, std::set<std::string>& proxies, std::string& bad)
{
    for (auto& entry : entriesOf ({ list }))
    {
        auto address = canonical (entry);

        if (address.empty())
        {
            bad = entry;
            return false;
        }

        proxies.insert (address);
    }

    return ! proxies.empty();
}

std::string clientAddress (const std::string& peer, const std::vector<std::string>& forwardedLines,
                           const std::set<std::string>& proxies)
{
    auto self = canonical (peer).empty() ? peer : canonical (peer);

    if (! proxies.count (self))
        return self;

    auto entries = entriesOf (forwardedLines);

    for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry)
    {
        auto address = canonical (*entry);

        // What the nearest proxy wrote is an address; anything else is no one's, and the proxy's
        // own address stands for it.
        if (address.empty())
            return self;

        if (! proxies.count (address))
            return address;
    }

    return self;
}

std::string clientGroup (const std::string& client)
{
    unsigned char bytes[16] {};
    char written[INET6_ADDRSTRLEN];
    auto address = canonical (client);

    if (address.empty())
        return client;

    if (inet_pton (AF_INET6, address.c_str(), bytes) != 1)
        return address;

    std::fill (bytes + 8, bytes + 16, 0);
    return std::string (inet_ntop (AF_INET6, bytes, written, sizeof (written))) + "/64";
}

bool isProxy (const std::string& address, const std::set<std::string>& proxies)
{
    return proxies.count (canonical (address)) != 0;
}

bool isLoopbackAddress (const std::string& address)
{
    unsigned char bytes[16];

    if (inet_pton (AF_INET, canonical (address).c_str(), bytes) == 1)
        return bytes[0] == 127;

    static const unsigned char loopback[16] = { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 };
    return inet_pton (AF_INET6, address.c_str(), bytes) == 1 && std::equal (loopback, loopback + 16, bytes);
}
} // namespace rsahex
