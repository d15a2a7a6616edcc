// The vendor's JSON API under /api/v1: licences, machines, tokens' rights and the audit trail.
// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include "database.h"

#include <map>
#include <string>
#include <vector>

namespace rsahex
{
struct ApiRequest
{
    std::string method, path, body;
    std::string authorization, idempotencyKey; // the headers, empty when absent
    std::multimap<std::string, std::string> query;
};

struct ApiReply
{
    int status = 200;
    std::string body;     // JSON, or empty for 204
    std::string outcome;  // for the log: the error's code, or "ok"
    std::string allow {}; // of a 405: the methods the path takes
};

// A route of the API: its method, and its path as the OpenAPI document writes it, {name} for a
// parameter.
struct ApiRoute
{
    std::string method, path;
};

// Every route the API answers, the document's own too.
std::vector<ApiRoute> apiRoutes();

// Answers one request; throws DatabaseError when the database fails.
ApiReply answerApi (const ApiRequest& request, Database& database, long long now);

// Every error of the API, as {"error": {"code": ..., "message": ...}}.
ApiReply apiError (int status, const std::string& code, const std::string& message);

// The OpenAPI 3.1 document of it all.
const std::string& openApiDocument();
} // namespace rsahex
