// A browser's side of the pages for the server tests: its cookies, the TOTP codes of an authenticator
// app, and the texts read out of a page.
// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include "unlock_server_process.h"

#include <ctime>
#include <map>
#include <string>
#include <vector>

// The TOTP code of the secret, base32, at now and the seconds given, by oathtool.
inline std::string totp (const std::string& secret, long long seconds = 0)
{
    auto at = "@" + std::to_string ((long long) std::time (nullptr) + seconds);
    auto made = runProgram ("/usr/bin/oathtool", { "--totp", "-b", "-N", at, secret }, 10);
    return made.status == 0 ? made.out.substr (0, made.out.find ('\n')) : std::string ("oathtool failed");
}

// A text between two others in a page.
inline std::string between (const std::string& page, const std::string& before, const std::string& after)
{
    auto at = page.find (before);

    if (at == std::string::npos)
        return {};

    at += before.size();
    return page.substr (at, page.find (after, at) - at);
}

// A browser's cookies for one server over plain HTTP: each Set-Cookie kept, a Max-Age=0 forgotten.
class Visitor
{
public:
    explicit Visitor (int port) : Visitor (port, {})
    {
    }

    // Through a proxy of the server's (--behind-proxy 127.0.0.1), for a client of the test's choosing.
    // A page may wait 5 seconds for the guessing limits before it answers.
    Visitor (int port, std::string forwardedFor) : client ("127.0.0.1", port), from (std::move (forwardedFor))
    {
        client.set_read_timeout (15, 0);
    }

    httplib::Result get (const std::string& path)
    {
        return keep (client.Get (path, headers()));
    }

    httplib::Result post (const std::string& path, const std::string& body)
    {
        return keep (client.Post (path, headers(), body, "application/x-www-form-urlencoded"));
    }

    std::map<std::string, std::string> cookies;

private:
    httplib::Headers headers()
    {
        std::string line;

        for (auto& [name, value] : cookies)
            line += (line.empty() ? "" : "; ") + name + "=" + value;

        httplib::Headers headers;

        if (! line.empty())
            headers.emplace ("Cookie", line);

        if (! from.empty())
            headers.emplace ("X-Forwarded-For", from);

        return headers;
    }

    httplib::Result keep (httplib::Result reply)
    {
        if (! reply)
            return reply;

        for (auto [at, end] = reply->headers.equal_range ("Set-Cookie"); at != end; ++at)
        {
            auto pair = at->second.substr (0, at->second.find (';'));
            auto name = pair.substr (0, pair.find ('='));

            if (at->second.find ("Max-Age=0") != std::string::npos)
                cookies.erase (name);
            else
                cookies[name] = pair.substr (pair.find ('=') + 1);
        }

        return reply;
    }

    httplib::Client client;
    std::string from;
};

// A vendor user's sign-in: the set-up's TOTP code, then a new one from its secret, a recovery code.
struct SignedIn
{
    std::string secret, csrf;
    std::vector<std::string> codes;
};

// Once the password is right: the second step set up in the visitor's session, with its secret and codes.
inline SignedIn setUpSecondStep (Visitor& visitor)
{
    SignedIn result;
    auto setUp = visitor.get ("/vendor/set-up");
    result.secret = between (setUp->body, "<code id=\"secret\">", "</code>");
    auto codes =
        visitor.post ("/vendor/set-up", "csrf=" + fieldIn (setUp->body, "csrf") + "&code=" + totp (result.secret));

    for (std::string rest = codes ? codes->body : std::string(); rest.find ("<li><code>") != std::string::npos;)
    {
        result.codes.push_back (between (rest, "<li><code>", "</code>"));
        rest = rest.substr (rest.find ("<li><code>") + 10);
    }

    result.csrf = fieldIn (visitor.get ("/vendor")->body, "csrf");
    return result;
}
