// The benchmarks' vendor browser: cookies kept from reply to reply, and the owner's sign-in.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "vendor_visitor.h"

#include "unlock_server_process.h"

#include <ctime>
#include <stdexcept>

namespace bench
{
// Plays one browser against a local server. Each request sends the cookies gathered so far, and
// its reply passes through keep, which throws when none came and otherwise stores the cookies it
// sets. The sign-in builds on this in a fixed order: each post needs the csrf field of the page
// fetched just before it, and the TOTP code needs the secret on the set-up page.
const std::string owner = "owner@example.com", ownerPassword = "the owner's long password";

namespace
{
// Empty when before is missing; when only after is missing, the count is huge and substr stops at
// the page's end.
std::string between (const std::string& page, const std::string& before, const std::string& after)
{
    auto at = page.find (before);

    if (at == std::string::npos)
        return {};

    at += before.size();
    return page.substr (at, page.find (after, at) - at);
}
} // namespace

Visitor::Visitor (int port, int readSeconds) : client ("127.0.0.1", port)
{
    client.set_keep_alive (true);
    client.set_read_timeout (readSeconds, 0);
}

httplib::Result Visitor::get (const std::string& path)
{
    return keep (client.Get (path, headers()));
}

httplib::Result Visitor::post (const std::string& path, const std::string& body)
{
    return keep (client.Post (path, headers(), body, "application/x-www-form-urlencoded"));
}

httplib::Headers Visitor::headers()
{
    std::string line;

    // Cookies a=1 and b=2 give "a=1; b=2", in order of name.
    for (auto& [name, value] : cookies)
        line += (line.empty() ? "" : "; ") + name + "=" + value;

    return line.empty() ? httplib::Headers() : httplib::Headers { { "Cookie", line } };
}

httplib::Result Visitor::keep (httplib::Result reply)
{
    if (! reply)
        throw std::runtime_error ("no reply from the server");

    for (auto [at, end] = reply->headers.equal_range ("Set-Cookie"); at != end; ++at)
    {
        // "sid=abc; Path=/" is cut to "sid=abc" and stored as sid with value abc, replacing an
        // earlier sid. Only the first "=" splits, so a value may contain more.
        auto pair = at->second.substr (0, at->second.find (';'));
        cookies[pair.substr (0, pair.find ('='))] = pair.substr (pair.find ('=') + 1);
    }

    return reply;
}

void signIn (Visitor& visitor)
{
    auto form = visitor.get ("/vendor/sign-in");
    auto password =
        visitor.post ("/vendor/sign-in", "csrf=" + fieldIn (form->body, "csrf") + "&email=" + encoded (owner) +
                                             "&password=" + encoded (ownerPassword));

    // The client doesn't follow redirects by default, so the 303 itself is seen here.
    if (password->status != 303)
        throw std::runtime_error ("the password was refused: " + std::to_string (password->status));

    auto setUp = visitor.get ("/vendor/set-up");
    auto secret = between (setUp->body, "<code id=\"secret\">", "</code>");
    auto code =
        runProgram ("/usr/bin/oathtool",
                    { "--totp", "-b", "-N", "@" + std::to_string ((long long) std::time (nullptr)), secret }, 10);

    if (secret.empty() || code.status != 0)
        throw std::runtime_error ("no TOTP code for the set-up: " + code.err);

    // Six characters leave out the newline after the code. This reply's status isn't read; the
    // next request shows whether the code was taken.
    visitor.post ("/vendor/set-up", "csrf=" + fieldIn (setUp->body, "csrf") + "&code=" + code.out.substr (0, 6));

    // Signed in, a page that no part knows is not found, where before it was the way to the sign-in;
    // the overview is left for the first timed request.
    if (visitor.get ("/vendor/no-such-page")->status != 404)
        throw std::runtime_error ("the TOTP code was refused");
}
} // namespace bench
