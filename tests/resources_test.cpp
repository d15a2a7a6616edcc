// What the server sends is the files under resources/ as the build found them: the style and the API's
// document byte for byte, and each page with every line of its templates that holds no tag.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "unlock_server_process.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <sstream>

namespace
{
// Runs the server on a scratch database that holds one product, then compares its HTTP answers
// with the resource files read from disk during the test. One client fetches both the files sent
// whole and the rendered pages.
std::string resource (const std::string& path)
{
    return readFile (std::string (RSAHEX_RESOURCES_DIR) + "/" + path);
}

TEST (Resources, TheServerSendsTheFilesUnderResources)
{
    ScratchFolder folder;
    auto db = folder.path + "/licences.db";
    ASSERT_EQ (
        unlockd ({ "product", "add", "--db", db, "--product", product, "--private-key", privateKeyIn (folder.path) })
            .status,
        0);
    // Port 0 lets the system pick a free port, so the client must use server.port.
    UnlockServer server ({ "--db", db, "--listen", "127.0.0.1:0" });
    ASSERT_NE (server.port, 0) << server.log();
    httplib::Client client ("127.0.0.1", server.port);

    for (auto [path, file] : { std::pair { "/account/style.css", "pages/style.css" },
                               std::pair { "/api/v1/openapi.json", "api/openapi.json" } })
    {
        auto served = client.Get (path);
        ASSERT_TRUE (served) << path;
        EXPECT_EQ (served->status, 200) << path;
        EXPECT_EQ (served->body, resource (file)) << path;
    }

    // The sign-in page is checked twice because its text comes from two templates, its own and the
    // layout.
    for (auto [path, file] : { std::pair { "/account/sign-in", "pages/sign-in.mustache" },
                               std::pair { "/account/sign-in", "pages/layout.mustache" },
                               std::pair { "/account/forgot", "pages/forgot.mustache" } })
    {
        auto served = client.Get (path);
        ASSERT_TRUE (served) << path;
        EXPECT_EQ (served->status, 200) << path;
        std::istringstream lines (resource (file));
        int plain = 0;

        for (std::string line; std::getline (lines, line);)
        {
            // Rendering replaces tags, so a line such as "<h1>{{title}}</h1>" would not appear as
            // written.
            if (line.find ("{{") != std::string::npos)
                continue;

            ++plain;
            // getline drops the newline; putting it back makes the match reach the line's end.
            EXPECT_NE (served->body.find (line + "\n"), std::string::npos)
                << path << " lacks " << file << "'s " << line;
        }

        // An empty template would pass the loop without one comparison; at least three plain lines
        // are required.
        EXPECT_GT (plain, 2) << file;
    }
}
} // namespace
