// The vendor's API against its OpenAPI document, both ways: every path and method that the served
// document lists is answered by the server, with a token where the document asks for one, every
// other method of its paths is refused as not allowed, and the route table's rows of the API are the
// document's list, no more.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "routes.h"
#include "unlock_server_process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <set>

namespace
{
using Json = nlohmann::json;
using Operation = std::pair<std::string, std::string>; // the method, and the path as the document writes it

const std::set<std::string> httpMethods = { "GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS", "PATCH", "TRACE" };
const char* const walkedMethods[] = { "GET", "POST", "PUT", "PATCH", "DELETE" };

std::string inCapitals (std::string text)
{
    std::transform (text.begin(), text.end(), text.begin(), [] (unsigned char c) { return (char) std::toupper (c); });
    return text;
}

// Each operation of the document, and whether it asks for a token.
std::map<Operation, bool> operationsOf (const Json& document)
{
    std::map<Operation, bool> found;

    for (auto& [path, item] : document.at ("paths").items())
        for (auto& [key, operation] : item.items())
            if (httpMethods.count (inCapitals (key)))
                found[{ inCapitals (key), path }] =
                    ! (operation.contains ("security") ? operation["security"] : document.at ("security")).empty();

    return found;
}

struct Answer
{
    int status = 0;
    std::string code, allow;
};

class ApiContract : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ (addProduct (database).status, 0);
        auto made = unlockd ({ "token", "add", "--db", database.db, "--name", "walker" });
        ASSERT_EQ (made.status, 0) << made.err;
        token = made.out.substr (0, made.out.size() - 1);
        server = std::make_unique<UnlockServer> (
            std::vector<std::string> { "--db", database.db, "--listen", "127.0.0.1:0" });
        ASSERT_NE (server->port, 0) << server->log();
        auto served = httplib::Client ("127.0.0.1", server->port).Get ("/api/v1/openapi.json");
        ASSERT_TRUE (served);
        ASSERT_EQ (served->status, 200);
        document = Json::parse (served->body);
    }

    Answer call (const std::string& method, const std::string& path, bool withToken = true)
    {
        httplib::Client client ("127.0.0.1", server->port);
        client.set_read_timeout (30);
        httplib::Headers headers;

        if (withToken)
            headers.emplace ("Authorization", "Bearer " + token);

        auto body = std::string ("{}");
        auto result = method == "GET"     ? client.Get (path, headers)
                      : method == "POST"  ? client.Post (path, headers, body, "application/json")
                      : method == "PUT"   ? client.Put (path, headers, body, "application/json")
                      : method == "PATCH" ? client.Patch (path, headers, body, "application/json")
                                          : client.Delete (path, headers);

        if (! result)
            return { -1, "no reply", {} };

        auto json = Json::parse (result->body, nullptr, false);
        auto code = json.is_object() && json.contains ("error") ? json["error"].value ("code", "") : "";
        return { result->status, code, result->get_header_value ("Allow") };
    }

    // The path with a licence of its own in {id}, so that no answer is about a licence another call
    // changed, and a machine it never recorded in {machine}.
    std::string concrete (std::string path)
    {
        auto at = path.find ("{id}");

        if (at != std::string::npos)
        {
            auto made = addLicence (database.db, "walk" + std::to_string (++licences) + "@example.com", 2);
            EXPECT_EQ (made.status, 0) << made.err;
            auto listed = sql (database, "SELECT max(id) FROM licences");
            path.replace (at, 4, listed.out.substr (0, listed.out.find ('\n')));
        }

        if ((at = path.find ("{machine}")) != std::string::npos)
            path.replace (at, 9, "NEVER-SEEN");

        return path;
    }

    TestDatabase database { "sqlite" };
    std::string token;
    std::unique_ptr<UnlockServer> server;
    Json document;
    int licences = 0;
};

TEST_F (ApiContract, EveryDocumentedOperationIsAnsweredAndNoOtherMethodOfItsPath)
{
    auto operations = operationsOf (document);
    std::map<std::string, std::set<std::string>> methodsOf;

    for (auto& [operation, needsToken] : operations)
        methodsOf[operation.second].insert (operation.first);

    ASSERT_GE (methodsOf.size(), 5u);

    for (auto& [path, documented] : methodsOf)
    {
        for (std::string method : walkedMethods)
        {
            auto answer = call (method, concrete (path));

            if (documented.count (method))
            {
                // Answered by the route: whatever it says, not the router's refusal of the path or method.
                EXPECT_NE (answer.status, 405) << method << " " << path;
                EXPECT_FALSE (answer.status == 404 && answer.code == "not-found") << method << " " << path;
                EXPECT_NE (answer.status, 401) << method << " " << path;
                EXPECT_GT (answer.status, 0) << method << " " << path;
                continue;
            }

            EXPECT_EQ (answer.status, 405) << method << " " << path;
            EXPECT_EQ (answer.code, "method-not-allowed") << method << " " << path;
            std::set<std::string> allowed;

            for (size_t start = 0; start < answer.allow.size();)
            {
                auto end = std::min (answer.allow.find (", ", start), answer.allow.size());
                allowed.insert (answer.allow.substr (start, end - start));
                start = end + 2;
            }

            EXPECT_EQ (allowed, documented) << method << " " << path << ": Allow: " << answer.allow;
        }
    }

    // Without a token, only what the document lets anyone have.
    for (auto& [operation, needsToken] : operations)
    {
        auto answer = call (operation.first, concrete (operation.second), false);
        EXPECT_EQ (answer.status == 401, needsToken)
            << operation.first << " " << operation.second << " " << answer.status;
    }
}

TEST_F (ApiContract, TheRouterAnswersTheDocumentedRoutesAlone)
{
    std::set<Operation> served, routed;

    for (auto& [operation, needsToken] : operationsOf (document))
        served.insert (operation);

    for (auto& route : rsahex::apiRoutes())
        EXPECT_TRUE (routed.insert ({ route.method, route.path }).second)
            << "twice: " << route.method << " " << route.path;

    for (auto& operation : routed)
        EXPECT_TRUE (served.count (operation))
            << "routed, not documented: " << operation.first << " " << operation.second;

    for (auto& operation : served)
        EXPECT_TRUE (routed.count (operation))
            << "documented, not routed: " << operation.first << " " << operation.second;

    EXPECT_FALSE (routed.empty());
}
} // namespace
