// The vendor's JSON API under /api/v1: licences, machines, tokens' rights and the audit trail.
// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include "database.h"

#include <map>
#include <optional>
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

class LicenceStore;

// What a route's answer is given: the store under the token's name (no actor for a route open
// without a token), the request, and the values of the path's parameters.
struct ApiCall
{
    LicenceStore& store;
    const ApiRequest& request;
    const std::string& token;
    const std::map<std::string, std::string>& parameters;
    long long now;
};

// The refusal of a request's token (401 without one, or with one unknown or revoked; 403 for a write
// with a token that may only read), or nothing and its name.
std::optional<ApiReply> refusedToken (const ApiRequest& request, Database& database, std::string& name);

// One route's answer, its refusals in the API's form; throws DatabaseError when the database fails.
ApiReply answerApi (const ApiRequest& request, Database& database, const std::string& token,
                    const std::map<std::string, std::string>& parameters, long long now, ApiReply (*answer) (ApiCall&));

// A path no route answers (404), or that routes answer with other methods (405, with those).
ApiReply noRoute (const std::string& allowed);

// The routes' answers, each a row of the server's route table (routes.cpp), which the contract test
// holds to the OpenAPI document.
namespace api
{
ApiReply serveDocument (ApiCall& call);
ApiReply listProducts (ApiCall& call);
ApiReply listLicences (ApiCall& call);
ApiReply addLicence (ApiCall& call);
ApiReply showLicence (ApiCall& call);
ApiReply changeLicence (ApiCall& call);
ApiReply deleteLicence (ApiCall& call);
ApiReply revokeLicence (ApiCall& call);
ApiReply restoreLicence (ApiCall& call);
ApiReply setLicencePassword (ApiCall& call);
ApiReply freeMachine (ApiCall& call);
ApiReply listEvents (ApiCall& call);
ApiReply endSessions (ApiCall& call);
} // namespace api

// Every error of the API, as {"error": {"code": ..., "message": ...}}.
ApiReply apiError (int status, const std::string& code, const std::string& message);

// The OpenAPI 3.1 document of it all.
const std::string& openApiDocument();
} // namespace rsahex
