// A vendor's browser for the benchmarks that time the dashboard as whole requests: its cookies on one
// server over a kept-alive connection, and the owner's sign-in with a password and a TOTP code.
// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include <httplib.h>

#include <map>
#include <string>

namespace bench
{
// The owner that the benchmarks make, and its password.
extern const std::string owner, ownerPassword;

class Visitor
{
public:
    // Each reply waits at most the seconds given.
    Visitor (int port, int readSeconds);

    httplib::Result get (const std::string& path);
    httplib::Result post (const std::string& path, const std::string& body);

    // The Cookie header line of the cookies kept, for a request made another way.
    httplib::Headers headers();

private:
    httplib::Result keep (httplib::Result reply);

    httplib::Client client;
    std::map<std::string, std::string> cookies;
};

// The owner signed in: the password, then the second factor's set-up with a code that Debian's oathtool
// makes from the secret the page shows, as the owner's authenticator app would. Throws when refused.
void signIn (Visitor& visitor);
} // namespace bench
