// The dashboard's reads through the library on both databases: the counts' days and months at their
// edges, each kind of search and its pages, a customer's whole picture, and the CSV exports as
// Python's csv module reads them.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "unlock_server_process.h"

#include "licence_store.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>

using namespace rsahex;

namespace
{
// 2024-03-10 12:00:00 UTC: the last 30 days begin on 2024-02-10, the last 12 months in April 2023.
constexpr long long now = 1710072000;

class DashboardTest : public testing::TestWithParam<std::string>
{
protected:
    void SetUp() override
    {
        connection = openDatabase (database.db);
        store = std::make_unique<LicenceStore> (*connection, "command:test");
        store->migrate();
        ASSERT_TRUE (store->licences.addProduct ({ "p", privateKeyIn (database.folder.path) }, 1));
        ASSERT_TRUE (store->licences.addProduct ({ "q", privateKeyIn (database.folder.path) }, 1));
        ASSERT_TRUE (store->orders.addOffer ({ "two", "p", 2, 0 }, 1));
    }

    LicenceRecord add (const std::string& email, long long at, const std::string& product = "p",
                       const std::string& user = "Someone", const std::string& hash = "hash",
                       const std::string& expires = {}, bool notify = false)
    {
        LicenceRecord licence;
        licence.product = product;
        licence.email = email;
        licence.user = user;
        licence.machines = 5;
        licence.expires = expires;
        licence.passwordHash = hash;
        EXPECT_TRUE (store->licences.addLicence (licence, at, notify)) << email;
        return *store->licences.licence (product, email);
    }

    // The rows of a statement, as psql or Python's sqlite3 print them.
    std::string rows (const std::string& statement)
    {
        auto ran = sql (database, statement);
        EXPECT_EQ (ran.status, 0) << ran.err;
        return ran.out;
    }

    TestDatabase database { GetParam() };
    std::unique_ptr<Database> connection;
    std::unique_ptr<LicenceStore> store;
};

struct Edge
{
    long long at;
    long long day;   // the day's first second, or 0 when outside the last 30 days
    long long month; // the month's first second, or 0 when outside the last 12 months
};

// Computed with Python's calendar.timegm, apart from the code under test.
const Edge edges[] = {
    { 1680307199, 0, 0 },                   // 2023-03-31 23:59:59
    { 1680307200, 0, 1680307200 },          // 2023-04-01 00:00:00
    { 1707523199, 0, 1706745600 },          // 2024-02-09 23:59:59
    { 1707523200, 1707523200, 1706745600 }, // 2024-02-10 00:00:00
    { 1709251199, 1709164800, 1706745600 }, // 2024-02-29 23:59:59, a leap day
    { 1709251200, 1709251200, 1709251200 }, // 2024-03-01 00:00:00
    { 1710028800, 1710028800, 1709251200 }, // 2024-03-10 00:00:00, today
    { 1710072000, 1710028800, 1709251200 }, // now
    { 1710115200, 0, 0 },                   // 2024-03-11 00:00:00, tomorrow
};

TEST_P (DashboardTest, CountsFallIntoTheirUtcDaysAndMonths)
{
    std::map<long long, Tally> byDay, byMonth;
    auto count = [&] (const Edge& edge, long long Tally::*field)
    {
        if (edge.day)
            ++(byDay[edge.day].*field);

        if (edge.month)
            ++(byMonth[edge.month].*field);
    };
    auto n = 0;

    // At each edge: a licence made by the vendor, a machine activated on it, and a purchase in a
    // shop that makes a licence of its own and is refunded at once.
    for (auto& edge : edges)
    {
        auto licence = add ("vendor" + std::to_string (n) + "@example.com", edge.at);
        ASSERT_EQ (store->machines.activate (licence.id, "M" + std::to_string (n), "Linux", edge.at).activation,
                   Activation::recorded);
        auto order = "order" + std::to_string (n++);
        ASSERT_EQ (store->orders
                       .act ({ StoreEvent::Kind::purchase, "generic", order, "", "", "two",
                               "buyer" + order + "@example.com", "Buyer", order },
                             edge.at)
                       .outcome,
                   StoreOutcome::licenceMade);
        ASSERT_EQ (
            store->orders.act ({ StoreEvent::Kind::refund, "generic", "r" + order, "", "", "", "", "", order }, edge.at)
                .outcome,
            StoreOutcome::revoked);
        count (edge, &Tally::licencesMade);
        count (edge, &Tally::licencesMade);
        count (edge, &Tally::machinesActivated);
        count (edge, &Tally::purchases);
        count (edge, &Tally::refunds);
    }

    auto overview = store->dashboard.overview (now, 5);
    ASSERT_EQ (overview.days.size(), 30u);
    ASSERT_EQ (overview.months.size(), 12u);
    EXPECT_EQ (overview.days.front().start, 1707523200);
    EXPECT_EQ (overview.days.back().start, 1710028800);
    EXPECT_EQ (overview.months.front().start, 1680307200);
    EXPECT_EQ (overview.months.back().start, 1709251200);
    EXPECT_EQ (overview.months[10].start, 1706745600); // February 2024, 29 days before March

    auto same = [] (const std::vector<Tally>& got, std::map<long long, Tally>& expected, const char* what)
    {
        for (auto& tally : got)
        {
            auto& want = expected[tally.start];
            EXPECT_EQ (tally.licencesMade, want.licencesMade) << what << " " << tally.start;
            EXPECT_EQ (tally.machinesActivated, want.machinesActivated) << what << " " << tally.start;
            EXPECT_EQ (tally.purchases, want.purchases) << what << " " << tally.start;
            EXPECT_EQ (tally.refunds, want.refunds) << what << " " << tally.start;
        }
    };
    same (overview.days, byDay, "day");
    same (overview.months, byMonth, "month");

    // The licences now: the vendor's active, the refunded ones revoked; machines as the table has them.
    EXPECT_EQ (overview.active, (long long) std::size (edges));
    EXPECT_EQ (overview.revoked, (long long) std::size (edges));
    EXPECT_EQ (overview.waiting + overview.expired, 0);
    EXPECT_EQ (std::to_string (overview.machines) + "\n", rows ("SELECT COUNT(*) FROM machines"));

    std::string latest;

    for (auto& event : overview.latest)
        latest += std::to_string (event.id) + "\n";

    EXPECT_EQ (latest, rows ("SELECT id FROM events ORDER BY id DESC LIMIT 5"));
}

// "made activated purchases refunds" of the day or month that begins at start, or "none".
std::string countsAt (const std::vector<Tally>& tallies, long long start)
{
    for (auto& t : tallies)
        if (t.start == start)
            return std::to_string (t.licencesMade) + " " + std::to_string (t.machinesActivated) + " " +
                   std::to_string (t.purchases) + " " + std::to_string (t.refunds);

    return "none";
}

// Epochs from Python's calendar.timegm.
constexpr long long june1 = 1685577600, june15 = 1686787200, march1 = 1709251200, march5 = 1709596800,
                    march10 = 1710028800, march11 = 1710115200;

// Days that have ended are counted once and kept: pruning the audit trail leaves their counts, while
// today's come from the audit trail each time. A database of the step before, rows and all, gives
// the same overview once migrated.
TEST_P (DashboardTest, EndedDaysAreKeptThroughPruningAndMigration)
{
    auto licence = add ("a@example.com", march5 + 36000);
    ASSERT_EQ (store->machines.activate (licence.id, "M1", "Linux", march5 + 36060).activation, Activation::recorded);
    add ("b@example.com", june15);
    add ("c@example.com", march10 + 3600);

    struct Expected
    {
        const char* what;
        long long start;
        const char* counts;
    };
    auto check = [&] (const Overview& overview, const std::vector<Expected>& expected, const std::string& when)
    {
        for (auto& e : expected)
            EXPECT_EQ (countsAt (std::string (e.what) == "day" ? overview.days : overview.months, e.start), e.counts)
                << when << ": " << e.what << " " << e.start;
    };
    const std::vector<Expected> first {
        { "day", march5, "1 1 0 0" },  { "day", march10, "1 0 0 0" },  { "day", march10 - 86400, "0 0 0 0" },
        { "month", june1, "1 0 0 0" }, { "month", march1, "2 1 0 0" }, { "month", june1 + 30 * 86400, "0 0 0 0" }
    };

    // A database as the step before left it, rows and all.
    auto rolledBack = sql (database, "DROP TABLE event_days;\nDELETE FROM schema_version WHERE version >= 17;\n");
    ASSERT_EQ (rolledBack.status, 0) << rolledBack.err;
    store->migrate();
    check (store->dashboard.overview (now), first, "migrated");
    EXPECT_EQ (rows ("SELECT day, licences_made, machines_activated FROM event_days WHERE licences_made +"
                     " machines_activated + purchases + refunds > 0 ORDER BY day"),
               std::to_string (june15) + "|1|0\n" + std::to_string (march5) + "|1|1\n");
    EXPECT_EQ (rows ("SELECT COUNT(*), MIN(day), MAX(day) FROM event_days"),
               "344|1680307200|" + std::to_string (march10 - 86400) + "\n"); // 2023-04-01 to yesterday

    store->prune (0, march10);
    ASSERT_EQ (rows ("SELECT COUNT(*) FROM events WHERE at < " + std::to_string (march10)), "0\n");
    add ("d@example.com", now - 60);
    check (store->dashboard.overview (now),
           { { "day", march5, "1 1 0 0" },
             { "day", march10, "2 0 0 0" },
             { "month", june1, "1 0 0 0" },
             { "month", march1, "3 1 0 0" } },
           "pruned");
}

// One event at noon of every day from 2023-03-31 to 2024-03-11, put down by SQL: each of the 30 days
// counts one and each month as many as its days, when the days are first counted and kept and when
// they are read back.
TEST_P (DashboardTest, EveryDayIsCountedOnceWhenKeptAndWhenReadBack)
{
    auto made = sql (database, "WITH RECURSIVE s (g) AS (SELECT 0 UNION ALL SELECT g + 1 FROM s WHERE g < 346)"
                               " INSERT INTO events (at, actor, action, product, email, email_key) SELECT 1680264000 +"
                               " g * 86400, 'command:test', 'licence-add', 'p', 'a@example.com', 'a@example.com' FROM"
                               " s;\n");
    ASSERT_EQ (made.status, 0) << made.err;
    const long long monthDays[] = { 30, 31, 30, 31, 31, 30, 31, 30, 31, 31, 29, 10 }; // April 2023 to now

    for (auto round : { "counted", "read back" })
    {
        auto overview = store->dashboard.overview (now);

        for (auto& tally : overview.days)
            EXPECT_EQ (tally.licencesMade, 1) << round << " " << tally.start;

        for (std::size_t i = 0; i < std::size (monthDays); ++i)
            EXPECT_EQ (overview.months.at (i).licencesMade, monthDays[i]) << round << " " << overview.months[i].start;
    }
}

// The day just over is counted live for its first minutes, so that a request begun before midnight
// that writes its event after an overview is not left out; then it is kept with that event.
TEST_P (DashboardTest, TheDayJustOverIsKeptOnlyOnceItHasSettled)
{
    add ("a@example.com", march11 - 3600);
    EXPECT_EQ (countsAt (store->dashboard.overview (march11 + 120).days, march10), "1 0 0 0");
    add ("late@example.com", march11 - 1);
    EXPECT_EQ (countsAt (store->dashboard.overview (march11 + 180).days, march10), "2 0 0 0");
    EXPECT_EQ (countsAt (store->dashboard.overview (march11 + 600).days, march10), "2 0 0 0");
    store->prune (0, march11);
    auto overview = store->dashboard.overview (march11 + 700);
    EXPECT_EQ (countsAt (overview.days, march10), "2 0 0 0");
    EXPECT_EQ (countsAt (overview.days, march11), "0 0 0 0");
    EXPECT_EQ (countsAt (overview.months, march1), "2 0 0 0");
}

// Today's counts so far are kept through an event's number, and each event is counted once, whether
// it came before the kept number, after it, late with an older time, or while the number was kept from
// a transaction of another connection not yet committed.
TEST_P (DashboardTest, TodaysCountsAreKeptAndEveryEventCountedOnce)
{
    auto today = [&] (long long at) { return countsAt (store->dashboard.overview (at).days, march10); };
    auto kept = [&] { return rows ("SELECT day, licences_made FROM event_day_parts"); };
    auto postgres = GetParam() == std::string ("postgresql");

    add ("a@example.com", march10 + 100);
    EXPECT_EQ (today (march10 + 300), "1 0 0 0");
    EXPECT_EQ (today (march10 + 1000), "1 0 0 0");
    EXPECT_EQ (kept(), std::to_string (march10) + "|1\n");

    // An event written but not committed by another connection, and on PostgreSQL, where writers do not
    // wait for each other, one committed after it: the number is kept short of the first.
    auto other = openDatabase (database.db);
    other->begin();
    other->query ("INSERT INTO events (at, actor, action, product, email, email_key) VALUES ($1, 'x',"
                  " 'licence-add', 'p', 'w@example.com', 'w@example.com')",
                  { march10 + 1090 });

    if (postgres)
        add ("b@example.com", march10 + 1095);

    EXPECT_EQ (today (march10 + 1100), postgres ? "2 0 0 0" : "1 0 0 0");
    other->commit();
    EXPECT_EQ (today (march10 + 1200), postgres ? "3 0 0 0" : "2 0 0 0");

    add ("late@example.com", march10 + 200); // after the kept number, with an older time
    EXPECT_EQ (today (march10 + 1300), postgres ? "4 0 0 0" : "3 0 0 0");
    EXPECT_EQ (today (march10 + 2000), postgres ? "4 0 0 0" : "3 0 0 0");
    EXPECT_EQ (kept(), std::to_string (march10) + (postgres ? "|4\n" : "|3\n"));

    // The next day, the day is counted whole from the audit trail, and only today's part is kept.
    auto next = store->dashboard.overview (march11 + 1000);
    EXPECT_EQ (countsAt (next.days, march10), postgres ? "4 0 0 0" : "3 0 0 0");
    EXPECT_EQ (countsAt (next.days, march11), "0 0 0 0");
    add ("c@example.com", march11 + 1100);
    EXPECT_EQ (countsAt (store->dashboard.overview (march11 + 2000).days, march11), "1 0 0 0");
    EXPECT_EQ (kept(), std::to_string (march11) + "|1\n");
}

// Every state that licenceState gives, with an expiry on today's day (expired at its 00:00 UTC) and
// a licence without a password that its account's password has since been given to.
TEST_P (DashboardTest, LicencesAreCountedByTheirState)
{
    add ("active@example.com", 10);
    add ("tomorrow@example.com", 10, "p", "Someone", "hash", "2024-03-11");
    add ("today@example.com", 10, "p", "Someone", "hash", "2024-03-10");
    add ("waiting@example.com", 10, "p", "Someone", "");
    add ("waiting2@example.com", 10, "p", "Someone", "");
    add ("account@example.com", 10, "p", "Someone", "hash");
    add ("Account@Example.com", 10, "q", "Someone", ""); // takes the account's password
    add ("revoked@example.com", 10, "p", "Someone", "", "2020-01-01");
    ASSERT_TRUE (store->licences.revoke ("p", "revoked@example.com", 20));
    // Imported for an address whose account has a password: active, and so is one whose address had
    // its account before the mark was kept (as a database of the step before leaves it).
    ASSERT_TRUE (store->licences.addProduct ({ "r", privateKeyIn (database.folder.path) }, 1));
    LicenceRecord imported;
    imported.product = "r";
    imported.email = "ACCOUNT@example.com";
    imported.machines = 1;
    ASSERT_EQ (store->licences.importLicences ({ imported }, 30), -1);
    add ("unmarked@example.com", 10, "p", "Someone", "hash");
    ASSERT_EQ (sql (database, "UPDATE licences SET by_account = 0 WHERE email_key = 'unmarked@example.com';\n").status,
               0);

    auto overview = store->dashboard.overview (now);
    EXPECT_EQ (overview.active, 6);
    EXPECT_EQ (overview.waiting, 2);
    EXPECT_EQ (overview.expired, 1);
    EXPECT_EQ (overview.revoked, 1);
    EXPECT_EQ (overview.machines, 0);

    // The customer's picture says the same of each licence.
    EXPECT_EQ (store->dashboard.customer ("today@example.com", now).licences.at (0).state, "expired");
    EXPECT_EQ (store->dashboard.customer ("account@example.com", now).licences.at (1).state, "active");
    EXPECT_EQ (store->dashboard.customer ("waiting@example.com", now).licences.at (0).state, "waiting");
}

// An expiry that the database holds but that cannot be read (written there by hand, or by a tool
// of its own) is expired, as an unlock finds it: in the counts, the customer's picture and the
// listings by state alike; a day that the calendar has is read, leap days included.
TEST_P (DashboardTest, AnExpiryThatCannotBeReadIsExpiredInEveryCount)
{
    const std::pair<const char*, bool> expiries[] = {
        { "10000-12-30", true }, { "2031-02-30", true },  { "2100-02-29", true },  { "2031-13-01", true },
        { "2031-00-10", true },  { "2031-04-31", true },  { "2031-1-01", true },   { "2031-01-1x", true },
        { "never", true },       { "2031/01/01", true },  { "2400-02-29", false }, { "2032-02-29", false },
        { "2031-12-31", false }, { "2031-04-30", false }, { "", false },
    };

    for (auto& [expires, expired] : expiries)
    {
        SCOPED_TRACE (std::string ("expires '") + expires + "'");
        add ("e@example.com", 10);
        ASSERT_EQ (sql (database, std::string ("UPDATE licences SET expires = '") + expires + "';\n").status, 0);

        auto overview = store->dashboard.overview (now);
        EXPECT_EQ (overview.expired, expired ? 1 : 0);
        EXPECT_EQ (overview.active, expired ? 0 : 1);
        EXPECT_EQ (store->dashboard.customer ("e@example.com", now).licences.at (0).state,
                   expired ? "expired" : "active");
        EXPECT_EQ (store->licences.licencePage ({ {}, {}, "expired", "2024-03-10" }, 0, 10).size(), expired ? 1u : 0u);
        EXPECT_EQ (store->licences.licencePage ({ {}, {}, "active", "2024-03-10" }, 0, 10).size(), expired ? 0u : 1u);
        ASSERT_TRUE (store->licences.deleteLicence (store->licences.licence ("p", "e@example.com")->id, 20));
    }
}

// Every page from the first, by the cursors each gives: the hits' addresses and what matched.
std::vector<std::string> allPages (Dashboard& dashboard, SearchKind kind, const std::string& text, long long limit)
{
    std::vector<std::string> found;
    std::string cursor;

    for (auto pages = 0; pages < 50; ++pages)
    {
        auto page = dashboard.search (kind, text, cursor, limit);
        EXPECT_LE ((long long) page.hits.size(), std::max (limit, 1LL));

        for (auto& hit : page.hits)
            found.push_back (hit.licence.product + " " + hit.licence.email +
                             (hit.matched.empty() ? "" : " " + hit.matched));

        if (page.next.empty())
            return found;

        EXPECT_FALSE (page.hits.empty());
        cursor = page.next;
    }

    ADD_FAILURE() << "the pages did not end";
    return found;
}

TEST_P (DashboardTest, EachKindOfSearchFindsWhatItShouldPageByPage)
{
    // Addresses and names as the vendor typed them; the machines as products send them.
    const std::vector<std::pair<std::string, std::string>> people {
        { "Alice.Smith@Example.com", "Alice SMITH" },
        { "alice.jones@example.com", "Alice Jones" },
        { "ALICE@example.org", "A. Smithers" },
        { "alicia@example.net", "Alicia" },
        { "abc@example.com", "Zoë Ab_c" },
        { "bob@example.com", "Bob 100%" },
        { "zoë@example.com", "Zoë" },
    };

    for (auto& [email, user] : people)
        add (email, 10, "p", user);

    add ("alice.jones@example.com", 11, "q", "Alice Jones"); // the same address, another product

    auto jones = *store->licences.licence ("p", "alice.jones@example.com");
    auto bob = *store->licences.licence ("p", "bob@example.com");

    for (auto& [licence, machine] : std::vector<std::pair<long long, std::string>> {
             { jones.id, "ABC-10" }, { jones.id, "ABC-1" }, { bob.id, "ABC-1" }, { bob.id, "ABD" } })
        ASSERT_EQ (store->machines.activate (licence, machine, "Linux", 20).activation, Activation::recorded);

    ASSERT_EQ (
        store->orders
            .act ({ StoreEvent::Kind::purchase, "generic", "e1", "", "", "two", "bob@example.com", "Bob", "ord-1" }, 30)
            .outcome,
        StoreOutcome::machinesAdded);
    ASSERT_EQ (store->orders
                   .act ({ StoreEvent::Kind::purchase, "lemonsqueezy", "e2", "", "", "two", "new@example.com", "New",
                           "ord-1" },
                         30)
                   .outcome,
               StoreOutcome::licenceMade);

    struct Case
    {
        SearchKind kind;
        std::string text;
        std::vector<std::string> expected; // in the order of what matched, bytewise
    };

    const Case cases[] = {
        { SearchKind::address,
          "ALICE",
          { "p alice.jones@example.com", "q alice.jones@example.com", "p Alice.Smith@Example.com",
            "p ALICE@example.org" } },
        { SearchKind::address,
          "alic",
          { "p alice.jones@example.com", "q alice.jones@example.com", "p Alice.Smith@Example.com",
            "p ALICE@example.org", "p alicia@example.net" } },
        { SearchKind::address, "alice_", {} }, // no wildcard: _ and % are themselves
        { SearchKind::address, "ZOË", {} },    // only ASCII letters differ by case
        { SearchKind::address, "zoë@", { "p zoë@example.com" } },
        { SearchKind::address, "nobody", {} },
        { SearchKind::name, "smi", { "p Alice.Smith@Example.com", "p ALICE@example.org" } },
        { SearchKind::name, "b_c", { "p abc@example.com" } },
        { SearchKind::name, "0%", { "p bob@example.com" } },
        { SearchKind::name, "oë", { "p abc@example.com", "p zoë@example.com" } },
        { SearchKind::name, "ZOË", {} },
        { SearchKind::machine,
          "abc-1",
          { "p alice.jones@example.com ABC-1", "p bob@example.com ABC-1", "p alice.jones@example.com ABC-10" } },
        { SearchKind::machine,
          "AB",
          { "p alice.jones@example.com ABC-1", "p bob@example.com ABC-1", "p alice.jones@example.com ABC-10",
            "p bob@example.com ABD" } },
        { SearchKind::machine, "ABC-2", {} },
        { SearchKind::order, "ord-1", { "p bob@example.com generic ord-1", "p new@example.com lemonsqueezy ord-1" } },
        { SearchKind::order, "ord", {} },
    };

    for (auto& c : cases)
        for (auto limit : { 1LL, 2LL, 100LL })
            EXPECT_EQ (allPages (store->dashboard, c.kind, c.text, limit), c.expected)
                << (int) c.kind << " " << c.text << " limit " << limit;

    // A page of limit 0 is a page of one; a cursor that no search made is refused.
    EXPECT_EQ (store->dashboard.search (SearchKind::address, "alic", {}, 0).hits.size(), 1u);

    for (auto& bad : { "x", "-1 a", " a", "99999999999999999999 a" })
        EXPECT_THROW (store->dashboard.search (SearchKind::address, "a", bad, 10), std::invalid_argument) << bad;

    EXPECT_THROW (store->dashboard.search (SearchKind::name, std::string (2000, 'a'), {}, 10), std::invalid_argument);

    // A licence deleted between two pages leaves the next page as it was.
    auto first = store->dashboard.search (SearchKind::address, "alic", {}, 2);
    ASSERT_TRUE (store->licences.deleteLicence (first.hits.back().licence.id, 40));
    auto rest = store->dashboard.search (SearchKind::address, "alic", first.next, 10);
    ASSERT_EQ (rest.hits.size(), 3u);
    EXPECT_EQ (rest.hits.front().licence.email, "Alice.Smith@Example.com");
}

// The search by a part of a name finds what reading every name finds: ASCII letters alone without
// regard to case, every other character itself, the index's own quoting and wider folding nowhere
// seen; and it follows the names as they are changed, deleted and imported.
TEST_P (DashboardTest, TheNameSearchFindsWhatReadingEveryNameFinds)
{
    const std::vector<std::string> names { "Émile Zola",
                                           "émile durand",
                                           "O'Brien \"Bud\"",
                                           "50% off_sale\\x",
                                           "Anna AND Bob OR NEAR",
                                           "Ännchen",
                                           "star*power ^caret",
                                           "MARY-ANNE",
                                           "Ann" };

    for (std::size_t i = 0; i < names.size(); ++i)
        add ("n" + std::to_string (i + 1) + "@example.com", 10, "p", names[i]);

    auto hits = [] (std::initializer_list<int> numbers)
    {
        std::vector<std::string> found;

        for (auto n : numbers)
            found.push_back ("p n" + std::to_string (n) + "@example.com");

        return found;
    };

    struct Case
    {
        std::string text;
        std::vector<std::string> expected; // in the order the licences were made
    };

    const Case cases[] = {
        { "ann", hits ({ 5, 8, 9 }) },
        { "AN", hits ({ 2, 5, 8, 9 }) }, // shorter than a trigram
        { "a", hits ({ 1, 2, 4, 5, 7, 8, 9 }) },
        { "émile", hits ({ 2 }) },
        { "ÉMILE", hits ({ 1 }) }, // É is not an ASCII letter: it matches itself alone
        { "mile", hits ({ 1, 2 }) },
        { "änn", {} },
        { "ÄNN", hits ({ 6 }) },
        { "'brien \"bud\"", hits ({ 3 }) },
        { "\"", hits ({ 3 }) },
        { "\"bu", hits ({ 3 }) },
        { "0% o", hits ({ 4 }) },
        { "% off", hits ({ 4 }) },
        { "f_s", hits ({ 4 }) },
        { "_", hits ({ 4 }) },
        { "%", hits ({ 4 }) },
        { "e\\x", hits ({ 4 }) },
        { "\\", hits ({ 4 }) },
        { "f%s", {} }, // no wildcards
        { "o_f", {} },
        { "and bob or near", hits ({ 5 }) },
        { "AND", hits ({ 2, 5 }) },
        { "NEAR", hits ({ 5 }) },
        { "r*p", hits ({ 7 }) },
        { "^ca", hits ({ 7 }) },
        { "*", hits ({ 7 }) },
        { "y-an", hits ({ 8 }) },
        { "ola", hits ({ 1 }) },
        { "zzz", {} },
        { "zz", {} },
    };

    for (auto& c : cases)
        for (auto limit : { 1LL, 100LL })
            EXPECT_EQ (allPages (store->dashboard, SearchKind::name, c.text, limit), c.expected)
                << c.text << " limit " << limit;

    auto ann = *store->licences.licence ("p", "n9@example.com");
    ASSERT_EQ (store->licences.updateLicence (ann.id, { {}, {}, std::string ("Bob Smith") }, 20), Changed::done);
    EXPECT_EQ (allPages (store->dashboard, SearchKind::name, "ann", 100), hits ({ 5, 8 }));
    EXPECT_EQ (allPages (store->dashboard, SearchKind::name, "b sm", 100), hits ({ 9 }));

    ASSERT_TRUE (store->licences.deleteLicence (store->licences.licence ("p", "n8@example.com")->id, 30));
    EXPECT_EQ (allPages (store->dashboard, SearchKind::name, "ann", 100), hits ({ 5 }));

    LicenceRecord imported;
    imported.product = "p";
    imported.email = "n10@example.com";
    imported.user = "Annabel";
    imported.machines = 1;
    ASSERT_EQ (store->licences.importLicences ({ imported }, 40), -1);
    EXPECT_EQ (allPages (store->dashboard, SearchKind::name, "ann", 100), hits ({ 5, 10 }));
    EXPECT_EQ (allPages (store->dashboard, SearchKind::name, "abel", 100), hits ({ 10 }));
}

TEST_P (DashboardTest, ACustomerIsSeenWhole)
{
    auto synth = add ("Ann@Example.com", 100, "p", "Ann", "", {}, true);
    auto drums = add ("ann@example.com", 110, "q", "Ann", "hash");
    add ("other@example.com", 120, "p", "Other", "", {}, true);
    ASSERT_EQ (store->machines.activate (drums.id, "M1", "Linux", 130).activation, Activation::recorded);
    ASSERT_EQ (store->machines.activate (drums.id, "M2", "macOS", 140).activation, Activation::recorded);
    ASSERT_TRUE (store->licences.revoke ("p", "ann@example.com", 150, "chargeback"));
    store->sessions.addSession ("h-other", { "other@example.com", "c", {} }, now);
    store->sessions.addSession ("h-old", { emailKey ("ann@example.com"), "c", {} }, now - 7200);
    store->sessions.addSession ("h-ann", { emailKey ("ann@example.com"), "c", {} }, now);

    for (auto i = 0; i < 5; ++i)
        store->licences.updateLicence (drums.id, { 6 + i, {}, {} }, 200 + i);

    auto customer = store->dashboard.customer ("ANN@example.COM", now, 0, 3);
    ASSERT_EQ (customer.licences.size(), 2u);
    EXPECT_EQ (customer.licences[0].licence.id, synth.id);
    EXPECT_EQ (customer.licences[0].state, "revoked");
    EXPECT_TRUE (customer.licences[0].machines.empty());
    EXPECT_EQ (customer.licences[1].state, "active");
    ASSERT_EQ (customer.licences[1].machines.size(), 2u);
    EXPECT_EQ (customer.licences[1].machines[1].machine, "M2");
    EXPECT_EQ (customer.licences[1].machines[1].os, "macOS");
    EXPECT_EQ (customer.sessions, 1);
    EXPECT_EQ (store->dashboard.customer ("ann@example.com", now + 31 * 60).sessions, 0);

    // Its mail, whichever case the address was given in, and none of another's.
    std::string kinds;

    for (auto& mail : customer.mail)
        kinds += mail.kind + "\n";

    EXPECT_EQ (kinds,
               rows ("SELECT kind FROM mail WHERE to_address IN ('Ann@Example.com', 'ann@example.com') ORDER BY id"));
    EXPECT_NE (kinds.find ("set-password\n"), std::string::npos);
    EXPECT_NE (kinds.find ("licence-revoked\n"), std::string::npos);

    // The audit trail newest first, a page at a time, as the database has it for the address.
    std::string ids;

    for (auto page = customer.audit;; page = store->dashboard.auditOf ("ann@example.com", page.next, 3))
    {
        EXPECT_LE (page.events.size(), 3u);

        for (auto& event : page.events)
            ids += std::to_string (event.id) + "\n";

        if (page.next == 0)
            break;
    }

    EXPECT_EQ (ids,
               rows ("SELECT id FROM events WHERE email IN ('Ann@Example.com', 'ann@example.com') ORDER BY id DESC"));
    EXPECT_GE (std::count (ids.begin(), ids.end(), '\n'), 9);

    // An address with nothing is an empty picture, not an error.
    auto nobody = store->dashboard.customer ("nobody@example.com", now);
    EXPECT_TRUE (nobody.licences.empty() && nobody.mail.empty() && nobody.audit.events.empty());
    EXPECT_EQ (nobody.audit.next, 0);
}

TEST (Csv, FieldsAreQuotedAndFormulasDisarmed)
{
    const std::pair<std::string, std::string> cases[] = {
        { "plain", "plain" },
        { "", "" },
        { "a,b", "\"a,b\"" },
        { "say \"hi\"", "\"say \"\"hi\"\"\"" },
        { "two\nlines", "\"two\nlines\"" },
        { "two\r\nlines", "\"two\r\nlines\"" },
        { "=1+2", "'=1+2" },
        { "+44 20", "'+44 20" },
        { "-2", "'-2" },
        { "@SUM(A1)", "'@SUM(A1)" },
        { "\tx", "'\tx" },
        { "\rx", "\"'\rx\"" },
        { "=HYPERLINK(\"http://x\",\"y\")", "\"'=HYPERLINK(\"\"http://x\"\",\"\"y\"\")\"" },
        { "a=b", "a=b" },
        { " =b", " =b" },
        { "Zoë, Ψ", "\"Zoë, Ψ\"" },
    };

    for (auto& [text, field] : cases)
        EXPECT_EQ (csvField (text), field) << text;
}

// Python's csv module, apart from ours, reads the file: its rows as JSON.
nlohmann::json readCsv (const std::string& path)
{
    auto ran = runProgram ("/usr/bin/python3", { "-c",
                                                 "import csv, json, sys\n"
                                                 "with open(sys.argv[1], newline='', encoding='utf-8') as f:\n"
                                                 "    print(json.dumps(list(csv.reader(f, strict=True))))\n",
                                                 path });
    EXPECT_EQ (ran.status, 0) << ran.err;
    return nlohmann::json::parse (ran.out.empty() ? "[]" : ran.out);
}

TEST_P (DashboardTest, ExportsAreCsvThatASpreadsheetReadsSafely)
{
    const std::vector<std::string> users { "Plain",   "Comma, Inc.", "Say \"hi\"", "Two\nlines", "=cmd|' /C calc'!A0",
                                           "@SUM(1)", "+1",          "-1",         "Zoë Ψ 東京", "" };
    std::vector<LicenceRecord> many;

    for (auto i = 0; i < 1203; ++i)
    {
        LicenceRecord licence;
        licence.product = "p";
        licence.email = "bulk" + std::to_string (i) + "@example.com";
        licence.user = users[(std::size_t) i % users.size()];
        licence.machines = 1 + i % 3;
        licence.expires = i % 2 ? "2024-03-10" : "";
        many.push_back (licence);
    }

    ASSERT_EQ (store->licences.importLicences (many, 1700000000), -1);
    ASSERT_TRUE (store->licences.revoke ("p", "bulk7@example.com", 1700000001));

    std::vector<std::size_t> pieces;
    auto path = database.folder.path + "/licences.csv";
    {
        std::ofstream out (path, std::ios::binary);
        store->dashboard.exportLicences (
            [&] (const std::string& piece)
            {
                pieces.push_back (piece.size());
                out << piece;
            },
            now);
    }

    // Written as it is read: a piece for the header and one for each few hundred licences.
    EXPECT_GE (pieces.size(), 4u);
    EXPECT_LT (*std::max_element (pieces.begin(), pieces.end()), readFile (path).size() / 2);

    auto table = readCsv (path);
    ASSERT_EQ (table.size(), many.size() + 1);
    EXPECT_EQ (table[0], nlohmann::json ({ "id", "product", "email", "user", "machines", "used", "expires", "state",
                                           "created", "last_used" }));

    for (std::size_t i = 0; i < many.size(); ++i)
    {
        auto& row = table[i + 1];
        auto& user = many[i].user;
        auto disarmed = ! user.empty() && std::string ("=+-@").find (user[0]) != std::string::npos;
        ASSERT_EQ (row.size(), 10u);
        EXPECT_EQ (row[2], many[i].email);
        EXPECT_EQ (row[3], (disarmed ? "'" : "") + user) << i;
        EXPECT_EQ (row[4], std::to_string (many[i].machines));
        EXPECT_EQ (row[6], many[i].expires);
        EXPECT_EQ (row[7], i == 7 ? "revoked" : many[i].expires.empty() ? "waiting" : "expired") << i;
        EXPECT_EQ (row[8], "2023-11-14T22:13:20Z");
        EXPECT_EQ (row[9], "");
    }

    // The audit trail: every event, one row each, with what the database holds.
    auto trail = database.folder.path + "/audit.csv";
    {
        std::ofstream out (trail, std::ios::binary);
        store->dashboard.exportAuditTrail ([&] (const std::string& piece) { out << piece; });
    }

    auto events = readCsv (trail);
    ASSERT_EQ (std::to_string (events.size() - 1) + "\n", rows ("SELECT COUNT(*) FROM events"));
    EXPECT_EQ (events[0],
               nlohmann::json ({ "id", "at", "actor", "action", "licence", "product", "email", "before", "after" }));
    auto& revoked = events.back();
    EXPECT_EQ (revoked[1], "2023-11-14T22:13:21Z");
    EXPECT_EQ (revoked[2], "command:test");
    EXPECT_EQ (revoked[3], "licence-revoke");
    EXPECT_EQ (revoked[6], "bulk7@example.com");
    EXPECT_EQ (nlohmann::json::parse (revoked[8].get<std::string>())["state"], "revoked");
    EXPECT_EQ (events[1][3], "product-add");
    EXPECT_EQ (events[1][4], "");
}

INSTANTIATE_TEST_SUITE_P (Databases, DashboardTest, testing::Values ("sqlite", "postgresql"));
} // namespace
