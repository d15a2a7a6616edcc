// The dashboard's overview and CSV export on both databases: a business made through the vendor's
// commands, JUCE's unlock form and a shop's webhooks, then the pages in Debian's chromium, their
// numbers compared with the test's own bookkeeping, and the downloads read back by Python's csv module.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "unlock_server_process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <map>
#include <sys/stat.h>

namespace
{
using nlohmann::json;

const std::string ownerPassword = "the owner's long password";
const std::string supportPassword = "the helper's long password";
const std::string oddAddress = "a&b'c@example.com";
const std::string oddUser = "<b>Bo</b> & \"Al\" 'x'";
const std::string oddProduct = "<b>&\"'x";

std::string utc (long long time, const char* format)
{
    char text[32];
    std::tm parts {};
    auto t = (std::time_t) time;
    gmtime_r (&t, &parts);
    std::strftime (text, sizeof text, format, &parts);
    return text;
}

// The JSON after the marker on a line of the output, or null.
json lineOf (const std::string& output, const std::string& marker)
{
    auto at = output.find ("\n" + marker + " ");

    if (at == std::string::npos)
        return nullptr;

    at += marker.size() + 2;
    return json::parse (output.substr (at, output.find ('\n', at) - at));
}

// The rows of a CSV file as Python's csv module reads it, strict, each a list of fields.
json csvRows (const std::string& path)
{
    auto read = runProgram ("/usr/bin/python3",
                            { "-c",
                              "import csv, json, sys\n"
                              "with open(sys.argv[1], newline='', encoding='utf-8') as f:\n"
                              "    print(json.dumps(list(csv.reader(f, strict=True))))",
                              path },
                            60);
    return read.status == 0 ? json::parse (read.out) : json (read.err);
}

class VendorOverview : public testing::TestWithParam<std::string>
{
protected:
    Outcome run (std::vector<std::string> args, const std::string& input = {})
    {
        // After the command's words, before its first option or its file.
        auto options =
            std::find_if (args.begin(), args.end(), [] (const std::string& arg) { return arg.rfind ("--", 0) == 0; });
        args.insert (std::min (options, args.begin() + (args[0] == "vendor" ? 3 : 2)), { "--db", database.db });
        return unlockd (args, input.empty() ? StandardInput() : inputOf (input));
    }

    // The time of the one event of the action and the address, as the database has it.
    long long timeOf (const std::string& action, const std::string& email)
    {
        auto quoted = email;

        for (auto at = quoted.find ('\''); at != std::string::npos; at = quoted.find ('\'', at + 2))
            quoted.insert (at, "'");

        auto found =
            sql (database, "SELECT at FROM events WHERE action = '" + action + "' AND email = '" + quoted + "'");
        EXPECT_EQ (std::count (found.out.begin(), found.out.end(), '\n'), 1) << action << " " << email << found.err;
        return std::atoll (found.out.c_str());
    }

    TestDatabase database { GetParam() };
};

// What the business holds and did, by the test's own count, and the pages' view of it.
TEST_P (VendorOverview, ShowsTheBusinessAndExportsItInChromium)
{
    ASSERT_EQ (addProduct (database).status, 0);
    // Old events, first so that they are none of the latest: one on 2020-01-01 and 100,000 on the day
    // after, which the audit trail's export gives whole.
    auto bulk = sql (database, "INSERT INTO events (at, actor, action, licence, product, email, email_key)"
                               " WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100001)"
                               " SELECT CASE WHEN i = 1 THEN 1577836800 ELSE 1577923200 + i % 86400 END,"
                               " 'command:bulk', 'licence-update', NULL, 'com.example.synth', 'bulk@example.com',"
                               " 'bulk@example.com' FROM n");
    ASSERT_EQ (bulk.status, 0) << bulk.err;
    ASSERT_EQ (addGenericShop (database), "");
    ASSERT_EQ (
        run ({ "vendor", "user", "add", "--email", "owner@example.com", "--role", "owner" }, ownerPassword + "\n")
            .status,
        0);
    ASSERT_EQ (
        run ({ "vendor", "user", "add", "--email", "help@example.com", "--role", "support" }, supportPassword + "\n")
            .status,
        0);

    ASSERT_EQ (addLicence (database.db, "ann@example.com", 2).status, 0);
    ASSERT_EQ (run ({ "product", "add", "--product", oddProduct, "--private-key", privateKeyIn (database.folder.path) })
                   .status,
               0);
    ASSERT_EQ (run ({ "licence", "add", "--product", oddProduct, "--email", "bo@example.com", "--machines", "1" },
                    "pw-secret\n")
                   .status,
               0);
    ASSERT_EQ (
        run ({ "licence", "add", "--product", product, "--email", oddAddress, "--user", oddUser, "--machines", "2" },
             "pw-secret\n")
            .status,
        0);
    ASSERT_EQ (run ({ "licence", "add", "--product", product, "--email", "cy@example.com", "--user", "=1+2",
                      "--machines", "1", "--no-password" })
                   .status,
               0);
    auto csv = database.folder.path + "/import.csv";
    std::ofstream (csv) << "product,email,user,machines,expires\n"
                        << product << ",dee@example.com,Dee,1,\n"
                        << product << ",eve@example.com,Eve,3,2020-06-01\n";
    auto imported = run ({ "licence", "import", csv });
    ASSERT_EQ (imported.status, 0) << imported.err;
    ASSERT_EQ (run ({ "licence", "revoke", "--product", product, "--email", "dee@example.com" }).status, 0);

    UnlockServer server ({ "--db", database.db, "--listen", "127.0.0.1:0" });
    ASSERT_NE (server.port, 0) << server.log();

    for (auto [email, machine] :
         { std::pair { "ann@example.com", "ANN-1" }, { "ann@example.com", "ANN-2" }, { oddAddress.c_str(), "ODD-1" } })
        ASSERT_EQ (post (server.port, form (email, "pw-secret", machine)).rfind ("200 ", 0), 0u) << machine;

    ASSERT_NE (purchase (server.port, "o-1", "fay@example.com").find ("licence"), std::string::npos);
    auto refund = std::string (R"({"event": "refund", "id": "g-2", "order": "o-1"})");
    auto refunded = httplib::Client ("127.0.0.1", server.port)
                        .Post ("/webhooks/generic", { { "X-Signature", "sha256=" + hmacHex (genericSecret, refund) } },
                               refund, "application/json");
    ASSERT_TRUE (refunded && refunded->status == 200) << (refunded ? refunded->body : "no reply");

    // Dee's licence made three days ago, Eve's 40: in the charts, and outside the export of two days.
    auto now = (long long) std::time (nullptr);
    auto moved = sql (database, "UPDATE events SET at = at - 3 * 86400 WHERE action = 'licence-import' AND email ="
                                " 'dee@example.com'; UPDATE events SET at = at - 40 * 86400 WHERE action ="
                                " 'licence-import' AND email = 'eve@example.com'");
    ASSERT_EQ (moved.status, 0) << moved.err;

    // Each count's events, and the day and the month of each.
    std::map<std::string, std::vector<long long>> made {
        { "licences",
          { timeOf ("licence-add", "ann@example.com"), timeOf ("licence-add", oddAddress),
            timeOf ("licence-add", "cy@example.com"), timeOf ("licence-add", "bo@example.com"),
            timeOf ("licence-import", "dee@example.com"), timeOf ("licence-import", "eve@example.com"),
            timeOf ("store-purchase", "fay@example.com") } },
        { "machines", {} },
        { "purchases", { timeOf ("store-purchase", "fay@example.com") } },
        { "refunds", { timeOf ("store-refund-revoke", "fay@example.com") } },
    };
    auto machineTimes = sql (database, "SELECT at FROM events WHERE action = 'machine-add' ORDER BY id");

    for (std::size_t at = 0; at < machineTimes.out.size(); at = machineTimes.out.find ('\n', at) + 1)
        made["machines"].push_back (std::atoll (machineTimes.out.c_str() + at));

    ASSERT_EQ (made["machines"].size(), 3u) << machineTimes.out;

    auto shots = GetParam() == "sqlite" ? std::string (RSAHEX_SCREENSHOTS) : std::string();
    mkdir (RSAHEX_SCREENSHOTS, 0755);
    auto today = utc (now, "%Y-%m-%d");
    auto browse = [&] (const std::string& email, const std::string& password, const std::string& role)
    {
        return runProgram (RSAHEX_NODE,
                           { std::string (RSAHEX_NPM_DIR) + "/vendor-overview.js",
                             "http://127.0.0.1:" + std::to_string (server.port), email, password,
                             role == "owner" ? shots : std::string(), database.folder.path, today, role },
                           300);
    };
    auto browser = browse ("owner@example.com", ownerPassword, "owner");
    ASSERT_EQ (browser.status, 0) << browser.out << browser.err;
    auto helper = browse ("help@example.com", supportPassword, "support");
    EXPECT_EQ (helper.status, 0) << helper.out << helper.err;
    auto log = server.log();
    EXPECT_EQ (server.stop(), 0);
    auto page = lineOf (browser.out, "DATA");
    ASSERT_TRUE (page.is_object()) << browser.out;

    // Now: Ann's, Bo's and the odd address's licences active, Cy's waiting, Eve's expired, Dee's revoked
    // by the vendor and Fay's by the refund; three machines.
    EXPECT_EQ (page["counts"], (json { { "active", "3" },
                                       { "waiting", "1" },
                                       { "expired", "1" },
                                       { "revoked", "2" },
                                       { "total", "7" },
                                       { "machines", "3" } }));

    // Each measure's tables, day by day and month by month, as the test counts them.
    for (auto& [measure, times] : made)
        for (auto [span, count, format] : { std::tuple { "days", 30, "%Y-%m-%d" }, { "months", 12, "%Y-%m" } })
        {
            json rows = json::array();

            for (auto i = count - 1; i >= 0; --i)
            {
                std::tm parts {};
                auto t = (std::time_t) now;
                gmtime_r (&t, &parts);

                if (std::string (span) == "days")
                    parts.tm_mday -= i;
                else
                    parts.tm_mon -= i, parts.tm_mday = 1;

                auto label = utc ((long long) timegm (&parts), format);
                auto inIt = std::count_if (times.begin(), times.end(),
                                           [&, timeFormat = format] (long long time)
                                           { return utc (time, timeFormat) == label; });
                rows.push_back ({ label, std::to_string (inIt) });
            }

            EXPECT_EQ (page["tables"][measure + "-" + span + "-table"], rows) << measure << " " << span;
        }

    ASSERT_EQ (page["charts"].size(), 8u);

    for (auto& chart : page["charts"])
        EXPECT_EQ (
            chart,
            (json { { "role", "img" }, { "title", chart["title"] }, { "labelled", true }, { "described", true } }))
            << chart;

    EXPECT_EQ (page["charts"][0]["title"], "Licences made in the last 30 days");
    EXPECT_EQ (page["markup"], 0);

    // The latest events: the audit trail's newest 20 before the first export, as event list has them.
    auto trail = json::parse (run ({ "event", "list", "--json" }).out);
    auto firstExport = std::find_if (trail.begin(), trail.end(),
                                     [] (const json& event) { return event["action"] == "export-licences"; });
    std::vector<json> before (trail.begin(), firstExport);
    ASSERT_GE (before.size(), 20u);
    ASSERT_EQ (page["events"].size(), 20u);
    bool oddLinked = false, oddNamed = false;

    for (std::size_t i = 0; i < 20; ++i)
    {
        auto& shown = page["events"][i];
        auto& event = before[before.size() - 1 - i];
        EXPECT_EQ (shown["at"], event["time"]) << i;
        EXPECT_EQ (shown["actor"], event["actor"]) << i;
        EXPECT_EQ (shown["action"], event["action"]) << i;
        EXPECT_EQ (shown["product"], event["product"].is_null() ? json ("") : event["product"]) << i;
        EXPECT_EQ (shown["email"], event["email"].is_null() ? json ("") : event["email"]) << i;

        if (! event["email"].is_null())
        {
            EXPECT_EQ (shown["linked"], event["email"]) << i;
            EXPECT_EQ (shown["path"], "/vendor/customer") << i;
        }

        oddLinked = oddLinked || (shown["action"] == "machine-add" && shown["linked"] == oddAddress);
        oddNamed = oddNamed || shown["product"] == oddProduct;
    }

    EXPECT_TRUE (oddLinked && oddNamed) << page["events"];
    // The latest change of the business, after the users' own sign-in rows.
    auto latest =
        std::find_if (page["events"].begin(), page["events"].end(),
                      [] (const json& shown) { return shown["action"].get<std::string>().rfind ("vendor-", 0) != 0; });
    ASSERT_NE (latest, page["events"].end());
    EXPECT_EQ ((*latest)["action"], "store-refund-revoke");

    // Each export an audit row of its own, of the user who made it and of nothing else.
    std::map<std::string, int> exports;

    for (auto& event : trail)
        if (event["action"].get<std::string>().rfind ("export-", 0) == 0)
        {
            ++exports[event["action"].get<std::string>() + " " + event["actor"].get<std::string>()];
            EXPECT_TRUE (event["product"].is_null() && event["email"].is_null()) << event;
            EXPECT_TRUE (event["before"].is_null() && event["after"].is_null()) << event;
        }

    EXPECT_EQ (exports, (std::map<std::string, int> { { "export-licences vendor:owner@example.com", 2 },
                                                      { "export-audit vendor:owner@example.com", 8 },
                                                      { "export-licences vendor:help@example.com", 1 } }));

    auto heads = lineOf (browser.out, "HEADS");
    auto yesterday = utc (now - 86400, "%Y-%m-%d");
    EXPECT_EQ (heads,
               (json { { "licences",
                         { { "status", 200 },
                           { "type", "text/csv; charset=utf-8" },
                           { "disposition", "attachment; filename=\"licences-" + today + ".csv\"" },
                           { "cache", "no-store" } } },
                       { "audit",
                         { { "status", 200 },
                           { "type", "text/csv; charset=utf-8" },
                           { "disposition", "attachment; filename=\"audit-" + yesterday + "-to-" + today + ".csv\"" },
                           { "cache", "no-store" } } } }));

    // The licences' file: every licence, the user's name as it was given, a formula's start quoted.
    auto licences = csvRows (database.folder.path + "/licences.csv");
    ASSERT_TRUE (licences.is_array()) << licences;
    EXPECT_EQ (licences[0], (json { "id", "product", "email", "user", "machines", "used", "expires", "state", "created",
                                    "last_used" }));
    std::map<std::string, json> byAddress;

    for (std::size_t i = 1; i < licences.size(); ++i)
        byAddress[licences[i][2]] = { licences[i][1], licences[i][3], licences[i][4],
                                      licences[i][5], licences[i][6], licences[i][7] };

    EXPECT_EQ (byAddress.size(), 7u);
    EXPECT_EQ (byAddress["bo@example.com"], (json { oddProduct, "", "1", "0", "", "active" }));
    EXPECT_EQ (byAddress["ann@example.com"], (json { product, "", "2", "2", "", "active" }));
    EXPECT_EQ (byAddress[oddAddress], (json { product, oddUser, "2", "1", "", "active" }));
    EXPECT_EQ (byAddress["cy@example.com"], (json { product, "'=1+2", "1", "0", "", "waiting" }));
    EXPECT_EQ (byAddress["dee@example.com"], (json { product, "Dee", "1", "0", "", "revoked" }));
    EXPECT_EQ (byAddress["eve@example.com"], (json { product, "Eve", "3", "0", "2020-06-01", "expired" }));
    EXPECT_EQ (byAddress["fay@example.com"][5], "revoked");

    // The audit trail's file of yesterday and today: the events of those days before it was made, in
    // order, none of the days before, though Dee's and Eve's were made among them.
    auto audit = csvRows (database.folder.path + "/audit.csv");
    ASSERT_TRUE (audit.is_array()) << audit;
    EXPECT_EQ (audit[0], (json { "id", "at", "actor", "action", "licence", "product", "email", "before", "after" }));
    json expected = json::array();
    auto start = utc (now - 86400, "%Y-%m-%dT00:00:00Z");

    for (auto& event : trail)
    {
        if (event["action"] == "export-audit")
            break;

        // event list gives an empty product or address as null.
        auto text = [] (const json& field) { return field.is_null() ? json ("") : field; };

        if (event["time"].get<std::string>() >= start)
            expected.push_back ({ event["time"], event["actor"], event["action"], text (event["product"]),
                                  text (event["email"]), event["before"], event["after"] });
    }

    json got = json::array();

    for (std::size_t i = 1; i < audit.size(); ++i)
    {
        auto state = [] (const json& field) { return field == "" ? json() : json::parse (field.get<std::string>()); };
        got.push_back ({ audit[i][1], audit[i][2], audit[i][3], audit[i][5], audit[i][6], state (audit[i][7]),
                         state (audit[i][8]) });
    }

    EXPECT_EQ (got, expected);
    EXPECT_GE (got.size(), 10u);

    // The log names each page's outcome.
    for (auto line :
         { " GET /vendor 200 ", " GET /vendor/export/licences.csv 200 ", " GET /vendor/export/audit.csv 200 " })
        EXPECT_NE (log.find (line), std::string::npos) << line << log;

    for (auto outcome : { "\" overview\n", "\" export-licences\n", "\" export-audit\n", "\" export-audit-refused\n" })
        EXPECT_NE (log.find (outcome), std::string::npos) << outcome;

    EXPECT_EQ (log.find (ownerPassword), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P (Databases, VendorOverview, testing::Values ("sqlite", "postgresql"));
} // namespace
