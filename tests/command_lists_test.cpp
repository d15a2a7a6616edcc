// The vendor's lists on both databases: a header line over the tab-separated rows, and --json read by
// Python's own parser back to the same rows, whatever a value holds.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "unlock_server_process.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <sys/stat.h>

namespace
{
// Python's json module reads the whole output as one array of objects and writes it back as lines: the
// keys of each object, then its values, each marked with its JSON type.
const char* const jsonToLines = R"(
import json, sys
rows = json.loads(sys.stdin.buffer.read().decode('utf-8'))
assert isinstance(rows, list), 'not an array'
def cell(value):
    if value is None:
        return 'null'
    if isinstance(value, bool):
        return 'bool:' + str(value).lower()
    if isinstance(value, int):
        return 'int:' + str(value)
    if isinstance(value, dict):
        return 'obj:' + json.dumps(value, sort_keys=True, separators=(',', ':'), ensure_ascii=False)
    assert isinstance(value, str), repr(value)
    return 'str:' + value
out = ''
for row in rows:
    out += '\t'.join(row.keys()) + '\n' + '\t'.join(cell(v) for v in row.values()) + '\n'
sys.stdout.buffer.write(out.encode('utf-8'))
)";

// Python, the code given, reading a command's output on its standard input.
Outcome python (const std::string& code, const std::string& input)
{
    // The code goes in as an argument of -c, which leaves standard input free to carry the data it
    // reads.
    return runProgram ("/usr/bin/python3", { "-c", code }, 60, inputOf (input));
}

// std::getline gives no part after a final separator, so "a\nb\n" splits into two lines and not
// three, and an empty text into none. The row counts below rely on this for output that ends in a
// line break.
std::vector<std::string> split (const std::string& text, char separator)
{
    std::vector<std::string> parts;
    std::string part;
    std::istringstream stream (text);

    while (std::getline (stream, part, separator))
        parts.push_back (part);

    return parts;
}

// The cells of a tab-separated line; a line ending in a tab has an empty last cell.
std::vector<std::string> cells (const std::string& line)
{
    auto parts = split (line, '\t');

    // Puts back the last cell that split drops: "a\t" comes from it as one part and leaves here as
    // two cells, "a" and "". An empty line has no parts at all and becomes one empty cell.
    if (line.empty() || line.back() == '\t')
        parts.push_back ("");

    return parts;
}

// The lines that jsonToLines should print for these tab-separated rows: an empty cell or "-" is null,
// a cell of a number column a number, and one of an object column that object.
std::string expectedFromJson (const std::string& tsv, const std::set<std::string>& numbers,
                              const std::set<std::string>& objects)
{
    auto lines = split (tsv, '\n');
    std::string expected;

    for (size_t i = 1; i < lines.size(); ++i)
    {
        auto names = cells (lines[0]);
        auto values = cells (lines[i]);
        // The header is repeated before each row because jsonToLines prints the keys of each
        // object. The comparison therefore also fails when an object lacks a column or has its
        // keys in another order.
        expected += lines[0] + "\n";

        for (size_t j = 0; j < values.size(); ++j)
        {
            auto& value = values[j];
            // A row with more cells than the header gets an empty name for the surplus ones, so
            // they are compared as strings instead of reading past the end of names.
            auto name = j < names.size() ? names[j] : std::string();
            // In a product row, a name of "-" becomes "null" and key-file-days of 0 becomes
            // "int:0". A value that really is "-" could not be told from a missing one here. An
            // object's cell is taken as it stands, so it has to be written as jsonToLines writes
            // objects: keys sorted, no blanks between the parts.
            auto typed = value.empty() || value == "-" ? "null"
                         : numbers.count (name)        ? "int:" + value
                         : objects.count (name)        ? "obj:" + value
                                                       : "str:" + value;
            expected += (j == 0 ? "" : "\t") + typed;
        }

        expected += "\n";
    }

    return expected;
}

// A user's name with what HTML and JSON take specially, and letters past ASCII.
const std::string awkwardName = "Zo\xc3\xab \"Q\" O'Brien \\ <b>&amp;</b> \xe2\x9c\x93 \xf0\x9f\x8e\xb9";

// The parameter is the kind of database. Each test gets a fresh fixture, and so a TestDatabase of
// its own.
class CommandLists : public testing::TestWithParam<std::string>
{
protected:
    // The product added here is the single row that the product list is expected to have, and the
    // one that the licences and offers below belong to.
    void SetUp() override
    {
        auto added = addProduct (database);
        ASSERT_EQ (added.status, 0) << added.err;
    }

    Outcome run (std::vector<std::string> args)
    {
        // The option goes in after the two words of the command, so args needs at least two
        // elements: token list --json becomes token list --db DB --json. args is a copy, and the
        // caller's list stays as it was.
        args.insert (args.begin() + 2, { "--db", db });
        return unlockd (args);
    }

    std::vector<std::string> withJson (std::vector<std::string> args)
    {
        args.push_back ("--json");
        return args;
    }

    TestDatabase database { GetParam() };
    // A short name for the member of database, which is declared first and so is constructed
    // before this is bound.
    const std::string& db = database.db;
};

struct ListCase
{
    std::vector<std::string> args;
    std::string header;
    std::set<std::string> numbers; // the columns that JSON gives as numbers
    // Rows of data, without the header line.
    size_t rows;
    // Last and with a default, so that the lists without object columns can leave it out.
    std::set<std::string> objects = {}; // and as objects
};

const std::vector<ListCase> everyList = {
    { { "product", "list" },
      "product\tprivate-key\tname\tkey-file-days\ttrial-days",
      { "key-file-days", "trial-days" },
      1 },
    { { "licence", "list" }, "product\temail\tuser\tmachines\texpires\tstate", {}, 2 },
    { { "licence", "list", "--product", product }, "product\temail\tuser\tmachines\texpires\tstate", {}, 2 },
    { { "machine", "list", "--product", product, "--email", "ann@example.com" },
      "machine\tfirst-seen\tlast-seen\tos",
      {},
      2 },
    { { "event", "list", "--email", "ann@example.com" },
      "time\tactor\taction\tproduct\temail\tbefore\tafter",
      {},
      4,
      { "before", "after" } },
    { { "token", "list" }, "name\taccess\tmade\tstate", {}, 2 },
    { { "offer", "list" },
      "name\tproduct\tmachines\tdays\tstripe-payment-link\tlemonsqueezy-variant\tstate\tpaddle-price\t"
      "fastspring-product\twoocommerce-product\tgrace-days",
      { "machines", "days", "grace-days" },
      2 },
    { { "store", "list" }, "store\tsecret-set\tlast-event\tmode", {}, 6 },
};

TEST_P (CommandLists, EveryListHasAHeaderAndTheSameRowsInJson)
{
    ASSERT_EQ (run ({ "licence", "add", "--product", product, "--email", "ann@example.com", "--machines", "3", "--user",
                      awkwardName, "--no-password" })
                   .status,
               0);
    // Called through unlockd itself, because run has no way to pass standard input. The password
    // is the one that the unlock forms below send.
    ASSERT_EQ (unlockd ({ "licence", "password", "--db", db, "--product", product, "--email", "ann@example.com" },
                        inputOf ("pw-secret\n"))
                   .status,
               0);
    ASSERT_EQ (run ({ "licence", "add", "--product", product, "--email", "bob@example.com", "--machines", "1",
                      "--expires", "2031-02-03", "--no-password" })
                   .status,
               0);
    // The quotes, the backslash and the letter past ASCII have to survive both the table and the
    // JSON; the exact name is compared at the end.
    ASSERT_EQ (run ({ "token", "add", "--name", "shop \"A\" \\ \xc3\xa9", "--read-only" }).status, 0);
    ASSERT_EQ (run ({ "token", "add", "--name", "script" }).status, 0);
    // Each of the two offers leaves out what the other has: this one the days and the variant, the
    // next one the payment link. Both lists are thus also compared where a column has no value.
    ASSERT_EQ (run ({ "offer", "add", "--name", "synth-2", "--product", product, "--machines", "2",
                      "--stripe-payment-link", "plink_1Nxyz" })
                   .status,
               0);
    ASSERT_EQ (run ({ "offer", "add", "--name", "synth-year", "--product", product, "--machines", "1", "--days", "365",
                      "--lemonsqueezy-variant", "4711" })
                   .status,
               0);
    ASSERT_EQ (unlockd ({ "store", "secret", "--db", db, "--store", "generic" }, inputOf (genericSecret + "\n")).status,
               0);
    {
        // Two unlocks by different machines make the two rows of the machine list. The server is
        // stopped before anything is listed, so it cannot change a row between the reading of the
        // table and that of the JSON.
        UnlockServer server ({ "--db", db, "--listen", "127.0.0.1:0" });
        ASSERT_NE (post (server.port, form ("ann@example.com", "pw-secret", "M1")).find ("200"), std::string::npos);
        ASSERT_NE (post (server.port, form ("ann@example.com", "pw-secret", "M2")).find ("200"), std::string::npos);
        ASSERT_EQ (server.stop(), 0);
    }

    for (auto& list : everyList)
    {
        SCOPED_TRACE (list.args[0] + " " + list.args[1]);
        auto tsv = run (list.args);
        ASSERT_EQ (tsv.status, 0) << tsv.err;
        auto lines = split (tsv.out, '\n');
        ASSERT_EQ (lines.size(), list.rows + 1) << tsv.out;
        EXPECT_EQ (lines[0], list.header);

        // A tab let through from inside a value would give its line more cells than the header
        // has.
        for (auto& line : lines)
            EXPECT_EQ (cells (line).size(), cells (list.header).size()) << line;

        // A second run of the same command, compared row by row with the first, so both forms must
        // also list the rows in the same order.
        auto json = run (withJson (list.args));
        ASSERT_EQ (json.status, 0) << json.err;
        EXPECT_EQ (json.err, "");
        auto read = python (jsonToLines, json.out);
        ASSERT_EQ (read.status, 0) << read.err << json.out;
        EXPECT_EQ (read.out, expectedFromJson (tsv.out, list.numbers, list.objects)) << json.out;
    }

    // The values themselves, exactly as given, not only as the lines show them.
    auto users = python ("import json, sys; sys.stdout.buffer.write('\\n'.join(r['user'] for r in "
                         "json.load(sys.stdin)).encode('utf-8'))",
                         run ({ "licence", "list", "--json" }).out);
    // Compared with the C++ string directly, since the loop above would not notice a value changed
    // in the same way in both forms.
    EXPECT_EQ (users.out, awkwardName + "\nbob@example.com") << users.err;
    auto tokens = python ("import json, sys; sys.stdout.buffer.write('\\n'.join(r['name'] + '|' + r['access'] "
                          "for r in json.load(sys.stdin)).encode('utf-8'))",
                          run ({ "token", "list", "--json" }).out);
    // "script" was added second and is expected first, so this also fixes the order of the tokens.
    EXPECT_EQ (tokens.out, "script|read-write\nshop \"A\" \\ \xc3\xa9|read-only") << tokens.err;
}

// Nothing to list: the header alone, or an empty array; never an error.
TEST_P (CommandLists, AnEmptyListIsItsHeaderOrAnEmptyArray)
{
    ASSERT_EQ (run ({ "licence", "add", "--product", product, "--email", "ann@example.com", "--machines", "1",
                      "--no-password" })
                   .status,
               0);
    const std::vector<std::pair<std::vector<std::string>, std::string>> empty = {
        { { "licence", "list", "--product", "com.example.other" }, "product\temail\tuser\tmachines\texpires\tstate" },
        { { "machine", "list", "--product", product, "--email", "ann@example.com" },
          "machine\tfirst-seen\tlast-seen\tos" },
        { { "event", "list", "--since", "2999-01-01" }, "time\tactor\taction\tproduct\temail\tbefore\tafter" },
        { { "event", "list", "--email", "nobody@example.com" }, "time\tactor\taction\tproduct\temail\tbefore\tafter" },
        { { "token", "list" }, "name\taccess\tmade\tstate" },
        { { "trial", "list" }, "time\tproduct\tmachines\tclient\texpires" },
        { { "offer", "list" },
          "name\tproduct\tmachines\tdays\tstripe-payment-link\tlemonsqueezy-variant\tstate\tpaddle-price\t"
          "fastspring-product\twoocommerce-product\tgrace-days" },
    };

    for (auto& [args, header] : empty)
    {
        SCOPED_TRACE (args[0] + " " + args[1]);
        auto tsv = run (args);
        EXPECT_EQ (tsv.out, header + "\n");
        EXPECT_EQ (tsv.err, "");
        EXPECT_EQ (tsv.status, 0);
        auto json = run (withJson (args));
        EXPECT_EQ (json.out, "[]\n");
        EXPECT_EQ (json.err, "");
        EXPECT_EQ (json.status, 0);
    }

    ASSERT_EQ (run ({ "licence", "delete", "--product", product, "--email", "ann@example.com" }).status, 0);
    ASSERT_EQ (run ({ "product", "delete", "--product", product }).status, 0);
    EXPECT_EQ (run ({ "product", "list" }).out, "product\tprivate-key\tname\tkey-file-days\ttrial-days\n");
    EXPECT_EQ (run ({ "product", "list", "--json" }).out, "[]\n");
    EXPECT_EQ (run ({ "licence", "list", "--json" }).out, "[]\n");
}

// A key file's path is whatever the filesystem allows: a tab or a line break in it never splits a
// row; and bytes that are not UTF-8, which only a hand in a SQLite database can write, still leave JSON
// that parses.
TEST_P (CommandLists, APathWithControlCharactersKeepsEveryRowWhole)
{
    // The folder's name holds a tab, a line break and a two-byte UTF-8 letter: the first two must
    // be escaped in the table, the letter must not.
    auto folder = database.folder.path + "/keys\tof\nsynth \xc3\xa9";
    ASSERT_EQ (mkdir (folder.c_str(), 0700), 0);
    auto key = privateKeyIn (folder);
    auto added = run ({ "product", "add", "--product", "com.example.drums", "--private-key", key });
    ASSERT_EQ (added.status, 0) << added.err;

    // A path that is not UTF-8 is refused before it reaches the database.
    auto latin1 = database.folder.path + "/synth \xe9";
    // The byte E9 alone is no valid UTF-8, yet the filesystem takes it in a name, so the key
    // really exists and only its path can be the reason for the refusal.
    ASSERT_EQ (mkdir (latin1.c_str(), 0700), 0);
    auto refused = run ({ "product", "add", "--product", "com.example.bass", "--private-key", privateKeyIn (latin1) });
    EXPECT_EQ (refused.status, 1);
    EXPECT_EQ (refused.err, "rsahex-unlockd: the path of " + latin1 +
                                "/product.private is not UTF-8 text: move the "
                                "key to a folder whose name is\n");
    // Reads the first object only, which has to be com.example.drums. It writes bytes to the
    // buffer, so that Python's own output encoding plays no part.
    auto firstPath =
        "import json, sys; sys.stdout.buffer.write(json.load(sys.stdin)[0]['private-key'].encode('utf-8'))";

    auto tsv = run ({ "product", "list" });
    ASSERT_EQ (tsv.status, 0) << tsv.err;
    auto lines = split (tsv.out, '\n');
    // The header, the new product and the one from SetUp. A raw line break in the path would make
    // a fourth line, and the refused product would add one too.
    ASSERT_EQ (lines.size(), 3u) << tsv.out;
    auto drums = cells (lines[1]);
    ASSERT_EQ (drums.size(), 5u) << lines[1];
    EXPECT_EQ (drums[0], "com.example.drums");
    // The table shows the tab and the line break as the four characters \x09 and \x0A, while the
    // JSON below has to parse back to the path itself.
    EXPECT_EQ (drums[1], database.folder.path + "/keys\\x09of\\x0Asynth \xc3\xa9/product.private");
    auto json = run ({ "product", "list", "--json" });
    ASSERT_EQ (json.status, 0) << json.err;
    auto read = python (firstPath, json.out);
    EXPECT_EQ (read.out, key) << read.err;

    if (GetParam() == "sqlite")
    {
        // The hexadecimal bytes are "/no/", then FF, which UTF-8 never uses, then a tab. The cast
        // makes SQLite store them as text without checking them.
        ASSERT_EQ (sql (database, "UPDATE products SET key_path = CAST (X'2f6e6f2fff09' AS TEXT) WHERE id = "
                                  "'com.example.drums'")
                       .status,
                   0);
        // The table passes the byte FF through as it is and escapes only the tab.
        EXPECT_EQ (
            run ({ "product", "list" }).out,
            "product\tprivate-key\tname\tkey-file-days\ttrial-days\ncom.example.drums\t/no/\xff\\x09\t-\t0\t0\n" +
                std::string (product) + "\t" + database.folder.path + "/product.private\t-\t0\t0\n");
        json = run ({ "product", "list", "--json" });
        ASSERT_EQ (json.status, 0) << json.err;
        read = python (firstPath, json.out);
        // JSON text has to be UTF-8, so the bad byte arrives as U+FFFD, the replacement character,
        // whose bytes are EF BF BD. The tab comes back whole.
        EXPECT_EQ (read.out, "/no/\xef\xbf\xbd\t") << read.err;
    }
}

// The most memory (KiB) a command took, as the kernel counted it for Python's resource module, and its
// output's lines and distinct lines.
struct Measured
{
    long long kilobytes = 0, lines = 0, distinct = 0;
    std::string problem;
};

Measured measured (const std::vector<std::string>& args)
{
    const char* code = R"(
import resource, subprocess, sys
ran = subprocess.run(sys.argv[1:], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
lines = ran.stdout.split(b'\n')
print(ran.returncode, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss, len(lines) - 1, len(set(lines)) - 1,
      ran.stderr.decode('utf-8', 'replace').replace('\n', ' '))
)";
    std::vector<std::string> command { "-c", code, RSAHEX_UNLOCKD_EXECUTABLE };
    command.insert (command.end(), args.begin(), args.end());
    auto ran = runProgram ("/usr/bin/python3", command, 120);
    std::istringstream fields (ran.out);
    int status = -1;
    Measured result;
    std::string errors;
    fields >> status >> result.kilobytes >> result.lines >> result.distinct;
    std::getline (fields, errors);

    if (ran.status != 0 || status != 0)
        result.problem = "failed: " + ran.err + errors;

    return result;
}

// Every list that reads a whole table holds a page of it at a time: 8,000 rows take what 2,000 took,
// and with a bound on a statement's time far below what a whole table would need at a million, each
// statement stays within it.
TEST_P (CommandLists, ListsOfAWholeTableTakeTheSameMemoryHoweverLong)
{
    auto csv = database.folder.path + "/licences.csv";
    auto import = [&] (int from, int to)
    {
        std::ofstream file (csv);
        file << "product,email,user,machines,expires\n";

        for (auto i = from; i < to; ++i)
            file << product << ",someone." << i << "@example.com,Some One " << i << " " << std::string (60, 'x')
                 << ",3,2031-01-01\n";
    };
    auto listDb = GetParam() == "postgresql" ? db + "&options=-c%20statement_timeout%3D250" : db;
    const std::vector<std::vector<std::string>> lists { { "licence", "list", "--db", listDb, "--json" },
                                                        { "licence", "list", "--db", listDb },
                                                        { "licence", "list", "--db", listDb, "--product", product },
                                                        { "event", "list", "--db", listDb, "--json" } };
    std::vector<Measured> before;

    import (0, 2000);
    ASSERT_EQ (run ({ "licence", "import", csv }).status, 0);

    for (auto& list : lists)
        before.push_back (measured (list));

    import (2000, 8000);
    ASSERT_EQ (run ({ "licence", "import", csv }).status, 0);

    for (std::size_t i = 0; i < lists.size(); ++i)
    {
        auto after = measured (lists[i]);
        ASSERT_EQ (before[i].problem + after.problem, "") << lists[i][1];
        // Every row once: a header line or the array's two lines, and a line each.
        EXPECT_EQ (after.lines - before[i].lines, 6000) << lists[i][1];
        EXPECT_EQ (after.distinct, after.lines) << lists[i][1];

        // AddressSanitizer keeps freed memory aside, so that a peak grows with all that was ever freed.
        if (! addressSanitized)
            EXPECT_LT (after.kilobytes - before[i].kilobytes, 2048)
                << lists[i][1] << " " << before[i].kilobytes << " KiB, then " << after.kilobytes << " KiB";
    }
}

// Runs every TEST_P above once for each name, which GetParam hands to TestDatabase.
INSTANTIATE_TEST_SUITE_P (Databases, CommandLists, testing::Values ("sqlite", "postgresql"));
} // namespace
