// Whose request it is: the peer's address, or, on a connection from one of the vendor's proxies, the
// address the proxies put in X-Forwarded-For.
// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include <set>
#include <string>
#include <vector>

namespace rsahex
{
// The proxies of --behind-proxy ADDRESS[,ADDRESS...], as IP addresses in their one written form;
// false, with the entry it could not read, when one is not an address.
bool readProxies (const std::string& list, std::set<std::string>& proxies, std::string& bad);

// The client: from a proxy, the last address of all the X-Forwarded-For lines taken together that is
// not a proxy's own (the one the nearest proxy saw connect); from any other peer, the peer.
std::string clientAddress (const std::string& peer, const std::vector<std::string>& forwardedLines,
                           const std::set<std::string>& proxies);

// The client as the guessing limits count it: an IPv6 address by its /64 ("2001:db8:1:2::/64"), which
// one holder is as likely to have whole as one address, as the connection limits group them; an IPv4
// address, or anything else, as it is.
std::string clientGroup (const std::string& client);

bool isLoopbackAddress (const std::string& address);

// Whether the address, in any of its written forms, is one of the proxies.
bool isProxy (const std::string& address, const std::set<std::string>& proxies);
} // namespace rsahex
