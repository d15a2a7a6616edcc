// The forms of a reply by the path's clients.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "reply_forms.h"

#include "pages/account_pages.h"

#include <map>

namespace rsahex
{
namespace
{
bool isApi (const std::string& path)
{
    // Position 0 anchors the search at the start. The closing slash is part of the prefix, so
    // "/api/v1" alone and "/api/v10/x" are not the API's.
    return path.rfind ("/api/v1/", 0) == 0;
}

bool isPages (const std::string& path)
{
    // The bare path and the slashed prefix are tested apart, so "/account" and "/account/free"
    // match but "/accounts" does not.
    return path == "/account" || path.rfind ("/account/", 0) == 0 || path == "/vendor" ||
           path.rfind ("/vendor/", 0) == 0;
}
} // namespace

HttpReply xmlReply (const Reply& reply)
{
    HttpReply answered;
    answered.status = reply.status;
    answered.contentType = "text/xml; charset=utf-8";
    answered.body = reply.xml;
    answered.outcome = reply.outcome;
    return answered;
}

HttpReply jsonReply (const ApiReply& reply)
{
    HttpReply answered;
    answered.status = reply.status;
    answered.outcome = reply.outcome;
    answered.headers = { { "Cache-Control", "no-store" }, { "X-Content-Type-Options", "nosniff" } };

    if (! reply.allow.empty())
        answered.headers.emplace_back ("Allow", reply.allow);

    // Without a body the content type stays at HttpReply's own default.
    if (! reply.body.empty())
    {
        answered.contentType = "application/json";
        answered.body = reply.body;
    }

    return answered;
}

HttpReply unavailable()
{
    return jsonReply (apiError (503, "unavailable", "the database cannot answer now; try again later"));
}

// Only the XML form carries the outcome given here; a caller that needs it logged for the other
// forms sets it on the reply afterwards, as notFound does.
HttpReply refusal (int status, const std::string& path, const std::string& outcome)
{
    if (isPages (path))
        return accountFailure (status);

    // Shops' paths fall through to the JSON below, though isApi does not take them.
    if (! isApi (path) && path.rfind ("/webhooks/", 0) != 0)
        return xmlReply (refuse (status, outcome));

    static const std::map<int, std::pair<const char*, const char*>> errors = {
        { 400, { "invalid", "the request cannot be read" } },
        { 404, { "not-found", "nothing here answers this method and path" } },
        { 408, { "timeout", "the request took too long to arrive" } },
        { 411, { "length-required", "a body needs a Content-Length" } },
        { 413, { "too-large", "the body is larger than the server takes here" } },
        { 415, { "unsupported-encoding", "bodies are taken as they are, without Content-Encoding" } },
        { 417, { "invalid", "the only expectation met is 100-continue" } },
        { 431, { "headers-too-large", "the header lines are too many or too long" } },
        { 500, { "failed", "the server failed; try again later" } },
        { 503, { "unavailable", "the server is busy; try again later" } },
    };
    auto known = errors.find (status);
    // A status outside the table, 405 say, keeps its number and borrows the words of 400.
    // make_pair decays both literals to const char*, so the two branches have one type.
    auto error = known != errors.end() ? known->second : std::make_pair ("invalid", "the request cannot be read");
    return jsonReply (apiError (status, error.first, error.second));
}

HttpReply notFound (const std::string& path)
{
    HttpReply reply;

    // A path under /webhooks/ takes the empty form here, while refusal would give it JSON.
    if (isApi (path) || isPages (path))
        reply = refusal (404, path, "not-found");
    else
    {
        reply.status = 404;
        reply.headers = { { "Cache-Control", "no-store" }, { "X-Content-Type-Options", "nosniff" } };
    }

    reply.outcome = "not-found";
    return reply;
}
} // namespace rsahex
