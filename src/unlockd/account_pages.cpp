// Every page is a mustache template rendered by mstch, whose {{name}} escapes what it puts in; no
// page has a script, and its style is a file of the server's own, as the CSP asks.
#include "account_pages.h"

#include "api_tokens.h"
#include "key_text.h"
#include "licence_store.h"
#include "passwords.h"
#include "plain_text.h"
#include "unlock_request.h"

#include <mstch/mstch.hpp>
#include <openssl/crypto.h>

namespace rsahex
{
namespace
{
// csrfFor puts the token in this cookie and in the form's hidden csrf field; setPassword accepts a
// POST when the two agree.
const char* const csrfCookie = "rsahex_csrf";
// The form's label, its two minlength attributes and the refusal text in setPassword spell out 8
// on their own, so they have to change together with this number.
constexpr size_t shortestPassword = 8;

// page() supplies the content partial. It is rendered with the same values as the layout, so a
// content template can use title as well.
const std::string layout = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>{{title}}</title>
<link rel="stylesheet" href="/account/style.css">
</head>
<body>
<main>
<h1>{{title}}</h1>
{{> content}}
</main>
</body>
</html>
)";

// The hidden token field carries the link's token from the GET to the POST. On the first showing
// problem is an empty string, which mstch treats as false, so the paragraph is left out.
const std::string passwordForm = R"(<p>This sets the password of the licence of <strong>{{product}}</strong> for
<strong>{{email}}</strong>.</p>
{{#problem}}<p class="problem" role="alert">{{problem}}</p>{{/problem}}
<form method="post" action="/account/password">
<input type="hidden" name="token" value="{{token}}">
<input type="hidden" name="csrf" value="{{csrf}}">
<label for="password">New password (at least 8 characters)</label>
<input id="password" name="password" type="password" autocomplete="new-password" minlength="8" maxlength="1024" required>
<label for="confirm">The same password again</label>
<input id="confirm" name="confirm" type="password" autocomplete="new-password" minlength="8" maxlength="1024" required>
<button type="submit">Set the password</button>
</form>
)";

// The second paragraph appears when next has text; said() passes an empty one where there is no
// further step to give.
const std::string message = R"(<p>{{message}}</p>
{{#next}}<p>{{next}}</p>{{/next}}
)";

const std::string style =
    R"(body { font-family: system-ui, sans-serif; line-height: 1.5; margin: 0; color: #1a1a1a; background: #fafafa; }
main { max-width: 32rem; margin: 0 auto; padding: 1.5rem 1rem; }
h1 { font-size: 1.5rem; }
label { display: block; margin-top: 1rem; font-weight: 600; }
input { display: block; width: 100%; box-sizing: border-box; padding: 0.6rem; font-size: 1rem; border: 1px solid #555; border-radius: 4px; }
button { margin-top: 1.5rem; padding: 0.7rem 1.2rem; font-size: 1rem; color: #fff; background: #1f4fa8; border: 0; border-radius: 4px; }
button:focus, input:focus { outline: 3px solid #f0a500; outline-offset: 2px; }
.problem { color: #a00000; font-weight: 600; }
)";

// Takes values by copy because it adds title to them. It builds a whole new reply with its own
// header list, so a caller that has other headers to send must append them afterwards, as
// passwordPage does with its cookie.
HttpReply page (int status, const std::string& title, const std::string& content, mstch::map values)
{
    values["title"] = title;
    HttpReply reply;
    reply.status = status;
    reply.contentType = "text/html; charset=utf-8";
    reply.body = mstch::render (layout, values, { { "content", content } });
    // No script, no frame, no form sent elsewhere; the link's token never leaves in a Referer.
    reply.headers = { { "Content-Security-Policy", "default-src 'self'; frame-ancestors 'none'; form-action 'self'" },
                      { "X-Content-Type-Options", "nosniff" },
                      { "Referrer-Policy", "no-referrer" },
                      { "Cache-Control", "no-store" } };
    return reply;
}

HttpReply said (int status, const std::string& title, const std::string& text, const std::string& next = {})
{
    return page (status, title, message, { { "message", text }, { "next", next } });
}

// Returns the value of the first cookie with this name, or an empty string. For the header "a=1;
// rsahex_csrf=xyz" the second item is " rsahex_csrf=xyz": the leading space is skipped, the 12
// characters "rsahex_csrf=" match, and "xyz" is returned.
std::string cookie (const HttpRequest& request, const std::string& name)
{
    for (auto& line : request.headerLines ("cookie"))
    {
        size_t start = 0;

        while (start < line.size())
        {
            // The last item has no semicolon after it; the min turns npos into the line's length,
            // so start then passes the end and the loop stops.
            auto end = std::min (line.find (';', start), line.size());
            auto item = line.substr (start, end - start);
            start = end + 1;
            auto first = item.find_first_not_of (' ');

            // Comparing the equals sign along with the name keeps a longer name such as
            // rsahex_csrf2 from matching.
            if (first != std::string::npos && item.compare (first, name.size() + 1, name + "=") == 0)
                return item.substr (first + name.size() + 1);
        }
    }

    return {};
}

// The form's CSRF token: the cookie's when it has one, or a new one that the reply sets.
std::string csrfFor (const HttpRequest& request, HttpReply& reply, const PageSettings& settings)
{
    auto token = cookie (request, csrfCookie);

    // Keeping a usable token lets forms open in two tabs both work: a new cookie for the second
    // would no longer agree with the first one's hidden field.
    if (token.size() == 46 && isPlainText (token))
        return token;

    token = makeToken();
    // The cookie lasts an hour from when it is set, and reusing it does not renew it. After that
    // the browser stops sending it, and setPassword answers that the form has expired.
    reply.headers.push_back ({ "Set-Cookie", std::string (csrfCookie) + "=" + token +
                                                 "; Path=/account; HttpOnly; SameSite=Strict; Max-Age=3600" +
                                                 (settings.secureCookies ? "; Secure" : "") });
    return token;
}

bool sameToken (const std::string& a, const std::string& b)
{
    // The empty check refuses a request with neither cookie nor csrf value, which would otherwise
    // compare equal. The sizes must agree before CRYPTO_memcmp, which reads a.size() bytes of
    // both; its time does not depend on where they differ.
    return ! a.empty() && a.size() == b.size() && CRYPTO_memcmp (a.data(), b.data(), a.size()) == 0;
}

// One answer for a used, an old and an unknown link, so the page does not tell which it was.
HttpReply linkGone()
{
    auto reply =
        said (410, "This link no longer works", "The link has been used, or is older than 7 days, or was never sent.",
              "Ask the shop for a new one.");
    reply.outcome = "link-gone";
    return reply;
}

// Serves both the first GET, with an empty problem and status 200, and a refused POST, with a
// problem and status 400. The link is looked up again each time, so a form is shown just for a
// link the store still accepts.
HttpReply passwordPage (const HttpRequest& request, LicenceStore& store, const PageSettings& settings,
                        const std::string& token, const std::string& problem, long long now)
{
    auto licence = store.linkLicence (tokenHash (token), "password", now);
    auto record = licence ? store.licenceById (*licence) : std::nullopt;

    if (! record)
        return linkGone();

    HttpReply reply;
    auto csrf = csrfFor (request, reply, settings);
    // page() below replaces the whole reply, so a Set-Cookie header added by csrfFor is saved here
    // and appended afterwards. Without it a first visitor would have no cookie to match the form.
    auto headers = reply.headers;
    reply = page (problem.empty() ? 200 : 400, "Set your password", passwordForm,
                  { { "product", record->product },
                    { "email", record->email },
                    { "token", token },
                    { "csrf", csrf },
                    { "problem", problem } });
    reply.headers.insert (reply.headers.end(), headers.begin(), headers.end());
    reply.email = record->email;
    reply.product = record->product;
    reply.outcome = problem.empty() ? "password-form" : "password-refused";
    return reply;
}

// The checks run from the request to the password: form, CSRF token, link, password rules, then
// the repeat. Hashing comes after all of them, so a refused form costs no hash.
HttpReply setPassword (const HttpRequest& request, LicenceStore& store, const PageSettings& settings, long long now)
{
    std::map<std::string, std::string> form;

    // Four entries with these four names means exactly these fields: an extra or a missing one is
    // refused.
    if (! readForm (request.body, form).empty() || form.size() != 4 || ! form.count ("token") ||
        ! form.count ("csrf") || ! form.count ("password") || ! form.count ("confirm"))
        return said (400, "The form cannot be read", "Open the link in the mail again.");

    // References into the map, not copies, so that clearText at the end wipes the strings the form
    // itself holds.
    auto& token = form["token"];
    auto& password = form["password"];
    auto& confirm = form["confirm"];
    HttpReply reply;

    if (! sameToken (form["csrf"], cookie (request, csrfCookie)))
    {
        reply = said (403, "The form has expired", "Open the link in the mail again, and set the password there.");
        reply.outcome = "csrf";
    }
    else if (token.size() != 46 || ! isPlainText (token) || ! store.linkLicence (tokenHash (token), "password", now))
    {
        reply = linkGone();
    }
    else if (password.size() < shortestPassword || password.size() > 1024 || ! isUtf8 (password) ||
             password.find ('\0') != std::string::npos)
    {
        // The form comes back with the same token and empty password fields. setPasswordByLink has
        // not been called yet, so the customer can try again at once.
        reply = passwordPage (request, store, settings, token, "The password must have 8 to 1024 characters.", now);
    }
    else if (password != confirm)
    {
        reply = passwordPage (request, store, settings, token, "The two passwords differ.", now);
    }
    else
    {
        auto licence = store.licenceById (*store.linkLicence (tokenHash (token), "password", now));
        auto hash = hashPassword (password);

        // An empty hash means that hashing failed. Nothing has been stored at this point, so the
        // same link can be used for another try.
        if (hash.empty())
            reply = said (503, "The server is busy", "Please try again in a minute.");
        else if (! store.setPasswordByLink (tokenHash (token), hash, now) || ! licence)
            reply = linkGone();
        else
        {
            reply = said (200, "Your password is set",
                          "Unlock " + licence->product + " with " + licence->email + " and this password.");
            reply.outcome = "password-set";
            reply.email = licence->email;
            reply.product = licence->product;
        }
    }

    // Each branch above sets reply rather than returning, so that both passwords are wiped
    // whichever way the request went.
    clearText (password);
    clearText (confirm);
    return reply;
}
} // namespace

// Sends the request on by path and method; a known path with another method gets the same 404 as
// an unknown path. The store is opened under the name "customer".
HttpReply answerAccount (const HttpRequest& request, Database& database, const PageSettings& settings, long long now)
{
    LicenceStore store (database, "customer");

    // Unlike the pages, which are sent with no-store, the style holds nothing about a customer and
    // may be cached for an hour.
    if (request.path == "/account/style.css" && request.method == "GET")
    {
        HttpReply reply;
        reply.contentType = "text/css; charset=utf-8";
        reply.body = style;
        reply.headers = { { "Cache-Control", "max-age=3600" }, { "X-Content-Type-Options", "nosniff" } };
        return reply;
    }

    if (request.path == "/account/password" && request.method == "GET")
    {
        auto found = request.query.find ("token");
        auto token = found == request.query.end() ? std::string() : found->second;

        // A token of the wrong shape is turned away before it is hashed or looked up in the store.
        if (token.size() != 46 || ! isPlainText (token))
            return linkGone();

        return passwordPage (request, store, settings, token, {}, now);
    }

    if (request.path == "/account/password" && request.method == "POST")
        return setPassword (request, store, settings, now);

    auto reply = said (404, "No such page", "There is no page at this address.");
    reply.outcome = "not-found";
    return reply;
}

// Gives a failure met outside answerAccount the look of the other pages. The 403 text speaks of
// plain HTTP alone, so a caller should pass 403 for that case and no other.
HttpReply accountFailure (int status)
{
    auto reply = status >= 500   ? said (status, "The server cannot answer now", "Please try again in a minute.")
                 : status == 403 ? said (status, "Not over plain HTTP", "Open this page with https:// instead.")
                                 : said (status, "The request cannot be read", "Open the link in the mail again.");
    reply.outcome = "failed";
    return reply;
}
} // namespace rsahex
