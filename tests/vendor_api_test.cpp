// The vendor's JSON API through HTTP, on both databases: tokens, every endpoint's answers and errors,
// idempotent creation, pages that hold still while licences are added, the audit rows, and the
// OpenAPI document as a real linter reads it.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "unlock_server_process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <regex>
#include <set>

namespace
{
using Json = nlohmann::json;

// What call() brings back: a status of -1 means that no reply came. The body is null for an empty
// reply, and a discarded value for one that is not JSON.
struct Answer
{
    int status = 0;
    Json body;
};

// Runs its tests against a real server process, once per database named by the parameter. The
// command-line tool and the server share one database, so a test can change something through one
// and look at it through the other.
class VendorApi : public testing::TestWithParam<std::string>
{
protected:
    // The product and both tokens are put in the database before the server starts. A failed
    // ASSERT here makes GoogleTest skip the test body, so no test runs against a server without a
    // port.
    void SetUp() override
    {
        ASSERT_EQ (unlockd ({ "product", "add", "--db", db, "--product", product, "--private-key",
                              privateKeyIn (database.folder.path) })
                       .status,
                   0);
        writer = token ("shop", false);
        reader = token ("books", true);
        server = std::make_unique<UnlockServer> (std::vector<std::string> { "--db", db, "--listen", "127.0.0.1:0" });
        ASSERT_NE (server->port, 0) << server->log();
    }

    // Makes a token with the command-line tool and returns its text without the final newline. It
    // returns a value, so it has to use EXPECT: the ASSERT macros need a function returning void.
    // With no output, size() - 1 wraps round to the largest value and substr still gives an empty
    // string.
    std::string token (const std::string& name, bool readOnly)
    {
        std::vector<std::string> args { "token", "add", "--db", db, "--name", name };

        if (readOnly)
            args.push_back ("--read-only");

        auto made = unlockd (args);
        EXPECT_EQ (made.status, 0) << made.err;
        EXPECT_TRUE (std::regex_match (made.out, std::regex ("ru_[A-Za-z0-9_-]{43}\n"))) << made.out;
        return made.out.substr (0, made.out.size() - 1);
    }

    // Sends one request on a client of its own, which lets several threads call it at once. The
    // bearer words "writer" and "reader" stand for the fixture's two tokens; other text is sent as
    // the token itself, and an empty one leaves the Authorization header out.
    Answer call (const std::string& method, const std::string& path, const std::string& body = {},
                 const std::string& bearer = "writer", httplib::Headers headers = {})
    {
        httplib::Client client ("127.0.0.1", server->port);
        client.set_read_timeout (30);
        auto token = bearer == "writer" ? writer : bearer == "reader" ? reader : bearer;

        if (! token.empty())
            headers.emplace ("Authorization", "Bearer " + token);

        // GET and DELETE pass no body on, so a body given with them is dropped. A method that is
        // not named here is sent as DELETE.
        httplib::Result result = method == "GET"     ? client.Get (path.c_str(), headers)
                                 : method == "POST"  ? client.Post (path.c_str(), headers, body, "application/json")
                                 : method == "PATCH" ? client.Patch (path.c_str(), headers, body, "application/json")
                                 : method == "PUT"   ? client.Put (path.c_str(), headers, body, "application/json")
                                                     : client.Delete (path.c_str(), headers);

        if (! result)
            return { -1, Json() };

        // The false argument turns parse exceptions off, so a malformed reply fails the caller's
        // own comparison, where the body can be printed, instead of throwing here.
        return { result->status, result->body.empty() ? Json() : Json::parse (result->body, nullptr, false) };
    }

    // Adds a licence as the writer and returns its id for building paths. An error reply has no
    // "id" member, so it gives 0 after the failed expectation.
    long long create (const std::string& email, int machines = 2)
    {
        auto made = call ("POST", "/api/v1/licences",
                          Json { { "product", product }, { "email", email }, { "machines", machines } }.dump());
        EXPECT_EQ (made.status, 201) << made.body;
        return made.body.value ("id", 0LL);
    }

    // The order of these members matters: db refers into database, so it must come after it, and
    // server comes last so that it is destroyed first, while the database it uses still exists.
    TestDatabase database { GetParam() };
    const std::string& db = database.db;
    std::string writer, reader;
    std::unique_ptr<UnlockServer> server;
};

// Gives an empty string when the reply holds no error, which is what lets the tables below write
// "" for success. The contains() check is needed because [] on a const Json must not be used with
// a missing key.
std::string codeOf (const Answer& answer)
{
    return answer.body.is_object() && answer.body.contains ("error") ? answer.body["error"].value ("code", "") : "";
}

TEST_P (VendorApi, TokensDecideWhoMayReadAndWrite)
{
    struct Case
    {
        std::string method, bearer;
        int status;
        std::string code;
    };

    // The made-up token has the very form that token() checks, ru_ and then 3 × 14 + 1 = 43
    // characters, so its shape does not give it away.
    const Case cases[] = {
        { "GET", "", 401, "unauthorized" },
        { "GET", "ru_notatokenatallnotatokenatallnotatokenatall0", 401, "unauthorized" },
        { "GET", "reader", 200, "" },
        { "POST", "reader", 403, "forbidden" },
        { "POST", "writer", 201, "" },
    };

    for (auto& c : cases)
    {
        // Both POST rows send the same valid body, so only the token can make their answers
        // differ. The reader's refused attempt must also have stored nothing, or the writer's
        // would meet an existing licence instead of getting 201.
        auto answer = c.method == "GET" ? call ("GET", "/api/v1/licences", {}, c.bearer)
                                        : call ("POST", "/api/v1/licences",
                                                R"({"product": "com.example.synth", "email": "a@example.com",
                                                    "machines": 1})",
                                                c.bearer);
        EXPECT_EQ (answer.status, c.status) << c.method << " " << c.bearer;
        EXPECT_EQ (codeOf (answer), c.code) << answer.body;
    }

    // Revoked, a token answers as if it never was; the database keeps neither token.
    ASSERT_EQ (unlockd ({ "token", "revoke", "--db", db, "--name", "books" }).status, 0);
    // The revocation was made by another process while this server was running, so it has to take
    // effect without a restart.
    EXPECT_EQ (call ("GET", "/api/v1/licences", {}, "reader").status, 401);
    auto listed = unlockd ({ "token", "list", "--db", db });
    // The rows come sorted by name, since books was made after shop. A time such as
    // 2027-01-02T03:04:05Z has the 20 characters the pattern asks for.
    EXPECT_TRUE (std::regex_match (listed.out, std::regex ("name\taccess\tmade\tstate\n"
                                                           "books\tread-only\t[0-9T:Z-]{20}\trevoked\n"
                                                           "shop\tread-write\t[0-9T:Z-]{20}\tactive\n")))
        << listed.out;
    auto again = unlockd ({ "token", "add", "--db", db, "--name", "shop" });
    EXPECT_EQ (again.err, "rsahex-unlockd: there is already a token shop\n");
    EXPECT_EQ (again.status, 1);

    // Only with SQLite is db the path of a file whose bytes can be searched.
    if (GetParam() == "sqlite")
    {
        EXPECT_EQ (server->stop(), 0);
        // SQLite in write-ahead mode can keep recent commits in the -wal file, so searching the
        // main file alone could miss a token. The server is stopped first so that it is not
        // writing during the read.
        auto bytes = readFile (db) + readFile (db + "-wal");
        EXPECT_EQ (bytes.find (writer), std::string::npos);
        EXPECT_EQ (bytes.find (reader), std::string::npos);
    }
}

TEST_P (VendorApi, EveryEndpointAnswersOrRefusesInOneForm)
{
    // The licence allows two machines, and the two unlocks below fill both places. The rows of the
    // table about machines depend on that.
    auto id = std::to_string (create ("ann@example.com", 2));
    ASSERT_TRUE (unlockd ({ "licence", "password", "--db", db, "--product", product, "--email", "ann@example.com" },
                          inputOf ("pw-secret\n"))
                     .status == 0);
    // The first three characters of the reply are its status. That both machines were recorded
    // shows later, when the table's attempt to lower the limit to 1 is refused.
    ASSERT_EQ (post (server->port, form ("ann@example.com", "pw-secret", "M1")).substr (0, 3), "200");
    ASSERT_EQ (post (server->port, form ("ann@example.com", "pw-secret", "M2")).substr (0, 3), "200");

    struct Case
    {
        std::string method, path, body;
        int status;
        std::string code; // of the error, or empty
    };

    // The rows run in order on one licence, so moving one can change the answers after it. With
    // two machines recorded, a limit of 1 is refused and 3 accepted; then m2 is freed, and M2 is
    // no longer found, because case is ignored. Restoring works only between a revocation and the
    // next restore. Among the bad values, 2027 is not a leap year, so it has no 29 February,
    // %2A%2A decodes to two asterisks, and 2027-13-01 names a thirteenth month. The 9000 spaces
    // are refused for their size before they are judged as JSON.
    const Case cases[] = {
        { "GET", "/api/v1/products", "", 200, "" },
        { "POST", "/api/v1/licences", R"({"product": "com.example.synth", "email": "ANN@example.com", "machines": 1})",
          409, "exists" },
        { "POST", "/api/v1/licences", R"({"product": "com.example.drums", "email": "b@example.com", "machines": 1})",
          404, "no-product" },
        { "POST", "/api/v1/licences", R"({"product": "com.example.synth", "email": "b@example.com", "machines": 0})",
          400, "invalid" },
        { "POST", "/api/v1/licences",
          R"({"product": "com.example.synth", "email": "b@example.com", "machines": 1, "seats": 2})", 400, "invalid" },
        { "POST", "/api/v1/licences",
          R"({"product": "com.example.synth", "email": "b@example.com", "machines": 1, "expires": "2027-02-29"})", 400,
          "invalid" },
        { "POST", "/api/v1/licences",
          R"({"product": "com.example.synth", "email": "b\u0000@example.com", "machines": 1})", 400, "invalid" },
        { "POST", "/api/v1/licences", "{\"product\": ", 400, "invalid-json" },
        { "POST", "/api/v1/licences", "[1, 2]", 400, "invalid-json" },
        { "GET", "/api/v1/licences?state=lost", "", 400, "invalid" },
        { "GET", "/api/v1/licences?limit=0", "", 400, "invalid" },
        { "GET", "/api/v1/licences?cursor=%2A%2A", "", 400, "invalid" },
        { "GET", "/api/v1/licences/" + id, "", 200, "" },
        { "GET", "/api/v1/licences/999999", "", 404, "not-found" },
        { "GET", "/api/v1/licences/x", "", 404, "not-found" },
        { "PATCH", "/api/v1/licences/" + id, R"({"machines": 1})", 409, "below-recorded" },
        { "PATCH", "/api/v1/licences/" + id, R"({"machines": 3, "expires": "2099-12-31", "user": "Ann A."})", 200, "" },
        { "PATCH", "/api/v1/licences/" + id, R"({"expires": null})", 200, "" },
        { "DELETE", "/api/v1/licences/" + id + "/machines/m2", "", 204, "" },
        { "DELETE", "/api/v1/licences/" + id + "/machines/M2", "", 404, "no-machine" },
        { "POST", "/api/v1/licences/" + id + "/restore", "", 409, "not-revoked" },
        { "POST", "/api/v1/licences/" + id + "/revoke", "", 200, "" },
        { "POST", "/api/v1/licences/" + id + "/revoke", "", 409, "already-revoked" },
        { "POST", "/api/v1/licences/" + id + "/restore", "", 200, "" },
        { "PUT", "/api/v1/licences/" + id + "/password", R"({"password": ""})", 400, "invalid" },
        { "PUT", "/api/v1/licences/" + id + "/password", R"({"password": "new password"})", 204, "" },
        { "DELETE", "/api/v1/sessions", "", 400, "invalid" },
        { "DELETE", "/api/v1/sessions?email=ANN%40example.com", "", 200, "" },
        { "GET", "/api/v1/events?since=2027-13-01", "", 400, "invalid" },
        { "GET", "/api/v1/nothing", "", 404, "not-found" },
        { "POST", "/api/v1/licences", std::string (9000, ' '), 413, "too-large" },
    };

    for (auto& c : cases)
    {
        auto answer = call (c.method, c.path, c.body);
        EXPECT_EQ (answer.status, c.status) << c.method << " " << c.path << " " << answer.body;
        EXPECT_EQ (codeOf (answer), c.code) << c.method << " " << c.path;

        // Successful rows have no error object, so the message is looked at only where a code is
        // expected.
        if (! c.code.empty())
            EXPECT_TRUE (answer.body["error"]["message"].is_string());
    }

    // The sum of the accepted rows: the limit went from 2 to 3, two recorded machines less the
    // freed one leave 1, the second PATCH cleared the expiry that the first had set, and the
    // restore undid the revocation.
    auto licence = call ("GET", "/api/v1/licences/" + id).body;
    EXPECT_EQ (licence["machines"], 3);
    EXPECT_EQ (licence["used"], 1);
    EXPECT_EQ (licence["user"], "Ann A.");
    EXPECT_TRUE (licence["expires"].is_null());
    EXPECT_EQ (licence["state"], "active");
    ASSERT_EQ (licence["recorded"].size(), 1u);
    EXPECT_EQ (licence["recorded"][0]["machine"], "M1");
    EXPECT_EQ (licence["recorded"][0]["os"], "Linux");
    EXPECT_TRUE (std::regex_match (licence["recorded"][0]["first_seen"].get<std::string>(),
                                   std::regex ("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z")));

    // The new password unlocks; the old does not.
    EXPECT_EQ (post (server->port, form ("ann@example.com", "new pw", "M1")).substr (0, 3), "200");
    // The whole reply is compared, because a refused unlock also arrives with status 200 and
    // differs in its body.
    EXPECT_EQ (post (server->port, form ("ann@example.com", "pw-secret", "M1")),
               "200 <ERROR error=\"The e-mail address or the password is wrong.\"/>");

    // Deleted, it is gone.
    EXPECT_EQ (call ("DELETE", "/api/v1/licences/" + id).status, 204);
    // A second deletion gets the same answer as reading a licence that does not exist, so
    // repeating it is an error and not a silent success.
    EXPECT_EQ (codeOf (call ("GET", "/api/v1/licences/" + id)), "not-found");
    EXPECT_EQ (codeOf (call ("DELETE", "/api/v1/licences/" + id)), "not-found");

    // The changes, each one the token's, in the audit trail.
    std::vector<std::string> actions;

    // The large limit is there to get the whole trail in one page, since "next" is not followed.
    auto trail = call ("GET", "/api/v1/events?limit=1000");

    for (auto& event : trail.body["items"])
        if (event["actor"] == "token:shop")
            actions.push_back (event["action"]);

    // Eight rows, oldest first: the creation, the two accepted PATCHes, then one for each later
    // change to the licence. Refused requests add none, and neither does ending the sessions,
    // though it answered 200.
    const std::vector<std::string> expected {
        "licence-add",    "licence-update",  "licence-update",   "machine-free",
        "licence-revoke", "licence-restore", "licence-password", "licence-delete"
    };
    EXPECT_EQ (actions, expected);
}

TEST_P (VendorApi, ACreationWithAKeyHappensOnce)
{
    auto body = Json { { "product", product }, { "email", "cy@example.com" }, { "machines", 2 } }.dump();
    httplib::Headers key { { "Idempotency-Key", "order-1001" } };
    auto first = call ("POST", "/api/v1/licences", body, "writer", key);
    ASSERT_EQ (first.status, 201);
    // Without the key this would be a second licence for the same address, which is refused with
    // 409. With it, the first answer is given again, down to the same id.
    auto repeat = call ("POST", "/api/v1/licences", body, "writer", key);
    EXPECT_EQ (repeat.status, 201);
    EXPECT_EQ (repeat.body, first.body);
    // The key belongs to the body it first came with: another body under it is refused, neither
    // answered with the first licence nor used to make a new one.
    auto other =
        call ("POST", "/api/v1/licences",
              Json { { "product", product }, { "email", "dee@example.com" }, { "machines", 2 } }.dump(), "writer", key);
    EXPECT_EQ (codeOf (other), "key-reused");

    // Many at once with one key: one licence, and every answer the first or told to wait.
    auto parallelBody = Json { { "product", product }, { "email", "eve@example.com" }, { "machines", 1 } }.dump();
    // The vector has its full size before the threads start, and each writes only to its own
    // element, so no lock is needed.
    std::vector<Answer> answers (12);
    allAtOnce (answers.size(),
               [&] (size_t i)
               {
                   answers[i] = call ("POST", "/api/v1/licences", parallelBody, "writer",
                                      { { "Idempotency-Key", "order-1002" } });
                   return std::string();
               });
    // A set keeps equal texts once, so a size of 1 means that at least one request got 201 and
    // that all such answers were identical. If every request had been told to wait, it would be 0.
    std::set<std::string> bodies;

    for (auto& answer : answers)
    {
        if (answer.status == 201)
            bodies.insert (answer.body.dump());
        else
            EXPECT_EQ (codeOf (answer), "key-in-progress") << answer.body;
    }

    EXPECT_EQ (bodies.size(), 1u);
    // Asks the server as well, since matching answers alone would not show that a second licence
    // had not been stored. The address is in capitals because the filter ignores case.
    auto eve = call ("GET", "/api/v1/licences?email=EVE@example.com").body.at ("items");
    EXPECT_EQ (eve.size(), 1u);
}

TEST_P (VendorApi, PagesHoldStillWhileLicencesAreAdded)
{
    for (auto i = 0; i < 5; ++i)
        create ("p" + std::to_string (i) + "@example.com");

    std::vector<std::string> seen;
    std::string cursor;

    // Ten pages are more than six licences need at two a page, so the limit only stops a server
    // that never ends its cursor from holding the test for ever.
    for (auto page = 0; page < 10; ++page)
    {
        // The cursor goes back just as the server gave it. The pages should be p0 and p1, then p2
        // and p3, then p4 and q0.
        auto answer = call ("GET", "/api/v1/licences?limit=2" + (cursor.empty() ? "" : "&cursor=" + cursor));
        ASSERT_EQ (answer.status, 200) << answer.body;

        for (auto& item : answer.body["items"])
            seen.push_back (item["email"]);

        // Licences made between pages come after the ones already listed.
        if (page == 0)
            create ("q0@example.com");

        // A null "next" marks the last page.
        if (answer.body["next"].is_null())
            break;

        cursor = answer.body["next"];
    }

    const std::vector<std::string> expected { "p0@example.com", "p1@example.com", "p2@example.com",
                                              "p3@example.com", "p4@example.com", "q0@example.com" };
    // Comparing the ordered lists catches a licence that was skipped, listed twice or out of
    // place.
    EXPECT_EQ (seen, expected);

    // Filters: by product, by address without regard to case, by state.
    create ("r0@example.com");
    auto id = create ("r1@example.com");
    ASSERT_EQ (call ("POST", "/api/v1/licences/" + std::to_string (id) + "/revoke").status, 200);
    // A date already past is accepted at creation, which gives the state filter an expired licence
    // without waiting for one.
    ASSERT_EQ (call ("POST", "/api/v1/licences",
                     Json { { "product", product },
                            { "email", "old@example.com" },
                            { "machines", 1 },
                            { "expires", "2020-01-01" } }
                         .dump())
                   .status,
               201);
    // Collects the addresses matching one filter, in a single page large enough for every licence
    // made here.
    auto emails = [&] (const std::string& query)
    {
        std::vector<std::string> found;

        auto page = call ("GET", "/api/v1/licences?limit=1000&" + query);

        for (auto& item : page.body["items"])
            found.push_back (item["email"]);

        return found;
    };

    EXPECT_EQ (emails ("email=R1%40EXAMPLE.com"), std::vector<std::string> { "r1@example.com" });
    EXPECT_EQ (emails ("state=revoked"), std::vector<std::string> { "r1@example.com" });
    EXPECT_EQ (emails ("state=expired"), std::vector<std::string> { "old@example.com" });
    // Nine licences exist by now: six from the paging, then r0, r1 and old. One is revoked and one
    // expired, which leaves 9 - 2 = 7 active.
    EXPECT_EQ (emails ("state=active").size(), 7u);
    EXPECT_EQ (emails ("product=com.example.drums").size(), 0u);
    EXPECT_EQ (emails ("product=com.example.synth").size(), 9u);
}

// curl -X POST sends neither Content-Length nor Transfer-Encoding: such a request has an empty body
// (RFC 9112, 6.3), and is answered as one with Content-Length: 0, on a connection that stays open.
TEST_P (VendorApi, APostWithoutALengthHasAnEmptyBody)
{
    auto id = std::to_string (create ("ann@example.com"));
    // The request is written out by hand so that it has exactly these headers; an HTTP client
    // library may add a length of its own.
    auto revoke = [&] (const std::string& token)
    {
        return "POST /api/v1/licences/" + id + "/revoke HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
               "User-Agent: curl/7.88.1\r\nAccept: */*\r\nAuthorization: Bearer " + token + "\r\n\r\n";
    };
    // With no blank line in the reply, find() gives npos, and adding 4 wraps it round to 3. The
    // min() keeps the start inside a shorter reply, where substr would otherwise throw.
    auto bodyOf = [] (const std::string& reply)
    { return Json::parse (reply.substr (std::min (reply.size(), reply.find ("\r\n\r\n") + 4)), nullptr, false); };

    // Both requests use this one connection, so the second can be answered only if the refusal
    // left it open and the server was not still waiting for a body.
    RawConnection connection (server->port);
    ASSERT_TRUE (connection.send (revoke (reader)));
    auto refused = connection.receiveReply();
    EXPECT_EQ (refused.substr (0, 13), "HTTP/1.1 403 ") << refused;
    EXPECT_EQ (bodyOf (refused)["error"]["code"], "forbidden") << refused;

    ASSERT_TRUE (connection.send (revoke (writer)));
    auto revoked = connection.receiveReply();
    EXPECT_EQ (revoked.substr (0, 13), "HTTP/1.1 200 ") << revoked;
    EXPECT_EQ (bodyOf (revoked)["state"], "revoked") << revoked;
    // Read again on another connection, to show that the revocation was stored and not merely
    // reported.
    EXPECT_EQ (call ("GET", "/api/v1/licences/" + id).body["state"], "revoked");
}

// Runs each TEST_P above twice; GetParam() gives the name that the fixture hands to TestDatabase.
INSTANTIATE_TEST_SUITE_P (Databases, VendorApi, testing::Values ("sqlite", "postgresql"));

// The document the server serves, as Redocly's linter from npm reads it.
TEST (VendorApiDocument, PassesTheOpenApiLinter)
{
    TestDatabase database ("sqlite");
    ASSERT_EQ (addProduct (database).status, 0);
    auto& folder = database.folder;
    UnlockServer server ({ "--db", database.db, "--listen", "127.0.0.1:0" });
    ASSERT_NE (server.port, 0) << server.log();
    // No Authorization header is sent, so the document has to be readable without a token.
    auto served = httplib::Client ("127.0.0.1", server.port).Get ("/api/v1/openapi.json");
    ASSERT_TRUE (served);
    ASSERT_EQ (served->status, 200);
    // This parse may throw, which GoogleTest reports as a failure of the test.
    auto document = Json::parse (served->body);
    EXPECT_EQ (document["openapi"], "3.1.0");
    auto path = folder.path + "/openapi.json";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the linter opens it.
    std::ofstream (path) << served->body;
    // env sets the two variables for this one run and then starts Node with the linter's script.
    auto linted = runProgram ("/usr/bin/env",
                              { "REDOCLY_TELEMETRY=off", "REDOCLY_SUPPRESS_UPDATE_NOTICE=true", RSAHEX_NODE,
                                std::string (RSAHEX_NPM_DIR) + "/node_modules/.bin/redocly", "lint", "--format",
                                "stylish", path },
                              120);
    EXPECT_EQ (linted.status, 0) << linted.out << linted.err;
    // The two outputs are joined so that it does not matter which stream the linter uses for its
    // verdict.
    EXPECT_NE ((linted.out + linted.err).find ("Your API description is valid"), std::string::npos)
        << linted.out << linted.err;
}
} // namespace
