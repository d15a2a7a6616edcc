// The dashboard's reads: counts grouped in the database, searches and exports by keyset over indexes.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "dashboard.h"

#include "audit_trail.h"
#include "field_bounds.h"
#include "licence_state.h"
#include "licences.h"
#include "sessions.h"
#include "store_rows.h"

#include <algorithm>
#include <climits>
#include <ctime>
#include <map>
#include <stdexcept>
#include <tuple>

namespace rsahex
{
namespace
{
constexpr long long day = 86400;
constexpr long long pageRows = 500; // read at a time by an export
// A day is kept once it has been over for this long, so that a request that began before its end
// has written its event by then.
constexpr long long settled = 300;
// Days counted and kept a statement: a month's events at a time stay far within PostgreSQL's limit on
// a statement's time, and the rows within any SQLite's 999 parameters.
constexpr std::size_t keptAtOnce = 31;

// The events that each count counts, by the actions they are put down as: a purchase that made a
// licence is both.
struct Counted
{
    long long Tally::*field;
    const char* actions;
};

const Counted counted[] = {
    { &Tally::licencesMade, "'licence-add', 'licence-import', 'store-purchase', 'store-purchase-refunded'" },
    { &Tally::machinesActivated, "'machine-add'" },
    { &Tally::purchases, "'store-purchase', 'store-purchase-add', 'store-purchase-refunded'" },
    { &Tally::refunds, "'store-refund-revoke', 'store-refund-machines'" },
};

std::tm utcOf (long long time)
{
    std::tm parts {};
    auto t = (std::time_t) time;
    gmtime_r (&t, &parts);
    return parts;
}

// The first second of the UTC month, months after (or before) the one of the time.
long long monthStart (long long time, int months)
{
    auto parts = utcOf (time);
    std::tm start {};
    auto index = parts.tm_year * 12 + parts.tm_mon + months;
    start.tm_year = index / 12;
    start.tm_mon = index % 12;
    start.tm_mday = 1;
    return (long long) timegm (&start);
}

std::string dayText (long long time)
{
    char text[16];
    auto parts = utcOf (time);
    std::strftime (text, sizeof text, "%Y-%m-%d", &parts);
    return text;
}

std::string timeText (long long time)
{
    char text[32];
    auto parts = utcOf (time);
    std::strftime (text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

std::string asciiLower (std::string text)
{
    for (auto& c : text)
        if (c >= 'A' && c <= 'Z')
            c = (char) (c - 'A' + 'a');

    return text;
}

std::string asciiUpper (std::string text)
{
    for (auto& c : text)
        if (c >= 'a' && c <= 'z')
            c = (char) (c - 'a' + 'A');

    return text;
}

// Above every text that begins with the prefix: the highest code point, which no address or machine
// ID holds. Both databases then compare bytes, as SQLite does and PostgreSQL's "C" collation does.
std::string pastPrefix (const std::string& prefix)
{
    return prefix + "\xf4\x8f\xbf\xbf";
}

long long boundedLimit (long long limit)
{
    return std::clamp (limit, 1LL, 100LL);
}

Event eventOf (const Row& row)
{
    return { number (row[0]), number (row[1]), number (row[4]), textOf (row[2]), textOf (row[3]),
             textOf (row[5]), textOf (row[6]), textOf (row[7]), textOf (row[8]) };
}

constexpr const char* eventColumns =
    "SELECT id, at, actor, action, licence, product, email, before_state, after_state FROM events ";

// A cursor "NUMBER REST" as a search made it; REST may be empty.
std::pair<long long, std::string> readCursor (const std::string& cursor)
{
    auto space = cursor.find (' ');
    auto digits = cursor.substr (0, space);

    if (digits.empty() || digits.size() > 18 || digits.find_first_not_of ("0123456789") != std::string::npos)
        throw std::invalid_argument ("the cursor cannot be read");

    return { std::stoll (digits), space == std::string::npos ? std::string() : cursor.substr (space + 1) };
}
} // namespace

namespace
{
// The counts of each whole UTC day from first to end, by its first second, straight from the index of
// the events by action and time.
std::map<long long, Tally> countedDays (Database& db, long long first, long long end)
{
    std::string sql = "SELECT at - at % 86400";
    std::string all;

    for (auto& kind : counted)
    {
        sql += std::string (", SUM(CASE WHEN action IN (") + kind.actions + ") THEN 1 ELSE 0 END)";
        all += (all.empty() ? "" : ", ") + std::string (kind.actions);
    }

    std::map<long long, Tally> days;

    for (auto& row : db.query (sql + " FROM events WHERE action IN (" + all + ") AND at >= $1 AND at < $2 GROUP BY 1",
                               { first, end }))
    {
        auto& tally = days[number (row[0])];
        tally.start = number (row[0]);

        for (std::size_t k = 0; k < std::size (counted); ++k)
            tally.*counted[k].field = number (row[k + 1]);
    }

    return days;
}

// The days from first to end that are not kept yet, counted and kept; a day kept meanwhile by
// another overview stays as it was, with the same counts.
void keepDays (Database& db, std::map<long long, Tally>& counts, long long first, long long end)
{
    std::vector<long long> missing;

    for (auto start = first; start < end; start += day)
        if (! counts.count (start))
            missing.push_back (start);

    if (missing.empty())
        return;

    for (std::size_t at = 0; at < missing.size(); at += keptAtOnce)
    {
        auto last = std::min (missing.size(), at + keptAtOnce) - 1;
        auto found = countedDays (db, missing[at], missing[last] + day);
        std::string sql;
        std::vector<Value> values;

        for (auto i = at; i <= last; ++i)
        {
            auto start = missing[i];
            auto tally = found.count (start) ? found[start] : Tally { start };
            tally.start = start;
            counts[start] = tally;
            auto n = values.size();
            sql += std::string (sql.empty() ? "" : ", ") + "($" + std::to_string (n + 1) + ", $" +
                   std::to_string (n + 2) + ", $" + std::to_string (n + 3) + ", $" + std::to_string (n + 4) + ", $" +
                   std::to_string (n + 5) + ")";
            values.insert (values.end(),
                           { start, tally.licencesMade, tally.machinesActivated, tally.purchases, tally.refunds });
        }

        db.query ("INSERT INTO event_days (day, licences_made, machines_activated, purchases, refunds) VALUES " + sql +
                      " ON CONFLICT (day) DO NOTHING",
                  values);
    }
}

// Today's counts: those of its events up to a number, kept in event_day_parts, and those after it,
// read from the key's range, which holds only the events since the last overview. The kept number is
// moved on only past events that no transaction still under way can come before: an event is never
// passed over while it waits to be committed.
Tally todaySoFar (Database& db, long long today, long long settledBefore)
{
    Tally kept { today };
    long long through = 0;
    auto part = db.query ("SELECT through_id, licences_made, machines_activated, purchases, refunds FROM"
                          " event_day_parts WHERE day = $1",
                          { today });

    if (! part.empty())
    {
        through = number (part[0][0]);
        kept = { today, number (part[0][1]), number (part[0][2]), number (part[0][3]), number (part[0][4]) };
    }
    else
    {
        // The day's first count starts at its first event; with none yet, after the last of all.
        auto first =
            db.query ("SELECT MIN(id) - 1, (SELECT MAX(id) FROM events) FROM events WHERE at >= $1 AND at < $2",
                      { today, today + day })
                .at (0);
        through = first[0] ? number (first[0]) : first[1] ? number (first[1]) : 0;
    }

    // SQLite has one writer at a time, whose numbers come after every number committed: all it shows
    // may be kept. On PostgreSQL, so may all it shows when no transaction is under way (in the same
    // snapshot); else what is five minutes old.
    auto passed =
        db.query (db.isPostgres() ? "SELECT CASE WHEN pg_snapshot_xmin (pg_current_snapshot()) = pg_snapshot_xmax"
                                    " (pg_current_snapshot()) THEN MAX(id) ELSE MAX(CASE WHEN at < $2 THEN id END) END"
                                    " FROM events WHERE id > $1"
                                  : "SELECT MAX(id) FROM events WHERE id > $1 AND $2 = $2",
                  { through, settledBefore })
            .at (0);
    long long keepTo = passed[0] ? number (passed[0]) : through;
    std::string sql = "SELECT 0";

    for (auto& kind : counted)
        for (auto newer : { false, true })
            sql += std::string (", COALESCE(SUM(CASE WHEN id ") + (newer ? ">" : "<=") + " $4 AND action IN (" +
                   kind.actions + ") THEN 1 ELSE 0 END), 0)";

    auto found =
        db.query (sql + " FROM events WHERE id > $1 AND at >= $2 AND at < $3", { through, today, today + day, keepTo })
            .at (0);
    auto total = kept;

    for (std::size_t k = 0; k < std::size (counted); ++k)
    {
        kept.*counted[k].field += number (found.at (1 + 2 * k));
        total.*counted[k].field = kept.*counted[k].field + number (found.at (2 + 2 * k));
    }

    if (keepTo > through)
    {
        db.query ("DELETE FROM event_day_parts WHERE day < $1", { today });
        db.query ("INSERT INTO event_day_parts (day, through_id, licences_made, machines_activated, purchases,"
                  " refunds) VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT (day) DO UPDATE SET through_id ="
                  " excluded.through_id, licences_made = excluded.licences_made, machines_activated ="
                  " excluded.machines_activated, purchases = excluded.purchases, refunds = excluded.refunds WHERE"
                  " event_day_parts.through_id < excluded.through_id",
                  { today, keepTo, kept.licencesMade, kept.machinesActivated, kept.purchases, kept.refunds });
    }

    return total;
}

} // namespace

Overview Dashboard::overview (long long now, long long latestEvents)
{
    Overview result;
    auto today = now - now % day;

    for (auto i = 29; i >= 0; --i)
        result.days.push_back ({ today - i * day });

    for (auto i = -11; i <= 0; ++i)
        result.months.push_back ({ monthStart (now, i) });

    // Each day's counts: those of days that ended a while ago are kept in event_days, counted once
    // from the index on the first overview that needs them; the rest come from the index each time.
    auto first = result.months.front().start;
    auto keptBefore = std::max (first, (now - settled) - (now - settled) % day);
    std::map<long long, Tally> counts;

    for (auto& row : db.query ("SELECT day, licences_made, machines_activated, purchases, refunds FROM event_days"
                               " WHERE day >= $1 AND day < $2",
                               { first, keptBefore }))
        counts[number (row[0])] = { number (row[0]), number (row[1]), number (row[2]), number (row[3]),
                                    number (row[4]) };

    keepDays (db, counts, first, keptBefore);

    // Yesterday in its first minutes, live: one count for each kind, each a range of the index.
    if (keptBefore < today)
    {
        std::string sql;

        for (auto& kind : counted)
            sql += std::string (sql.empty() ? "SELECT " : ", ") + "(SELECT COUNT(*) FROM events WHERE action IN (" +
                   kind.actions + ") AND at >= $1 AND at < $2)";

        auto live = db.query (sql, { keptBefore, today }).at (0);
        counts[keptBefore].start = keptBefore;

        for (std::size_t k = 0; k < std::size (counted); ++k)
            counts[keptBefore].*counted[k].field = number (live.at (k));
    }

    counts[today] = todaySoFar (db, today, now - settled);

    for (auto& entry : counts)
    {
        // Named, not bound: Debian's clang 14 lets no lambda capture a structured binding.
        auto start = entry.first;
        auto& tally = entry.second;
        auto month = std::upper_bound (result.months.begin(), result.months.end(), start,
                                       [] (long long time, const Tally& m) { return time < m.start; });
        auto add = [&] (Tally& to)
        {
            to.licencesMade += tally.licencesMade;
            to.machinesActivated += tally.machinesActivated;
            to.purchases += tally.purchases;
            to.refunds += tally.refunds;
        };

        if (month != result.months.begin())
            add (*(month - 1));

        if (start >= result.days.front().start)
            add (result.days[(std::size_t) ((start - result.days.front().start) / day)]);
    }

    // The same rule as licenceState, in SQL: revoked, else expired at 00:00 UTC of its day, else
    // waiting without a password of its own or its account's. Sums over one pass of the licences, where
    // a GROUP BY of the state would sort them first. A licence marked by_account has its account's
    // password; the accounts are looked at only for the few without the mark and without a password of
    // their own (a new licence of an address that had one, an account without one), each by a
    // partial index.
    auto unexpired = "l.revoked IS NULL AND " + unexpiredCondition ("$1");
    auto states =
        db.query ("SELECT COUNT(*), COALESCE(SUM(CASE WHEN l.revoked IS NOT NULL THEN 1 ELSE 0 END), 0),"
                  " COALESCE(SUM(CASE WHEN l.revoked IS NULL AND " +
                      expiredCondition ("$1") +
                      " THEN 1 ELSE 0 END), 0),"
                      " COALESCE(SUM(CASE WHEN " +
                      unexpired +
                      " AND l.password_hash = '' AND l.by_account = 0 THEN 1 ELSE 0 END), 0),"
                      " (SELECT COUNT(*) FROM licences l WHERE l.password_hash = '' AND l.by_account = 0 AND " +
                      unexpired +
                      " AND EXISTS (SELECT 1 FROM accounts a WHERE a.email_key = l.email_key AND"
                      " a.password_hash <> '')),"
                      " (SELECT COUNT(*) FROM accounts a CROSS JOIN licences l WHERE a.password_hash = '' AND"
                      " l.email_key = a.email_key AND l.password_hash <> '' AND " +
                      unexpired + "), (SELECT COUNT(*) FROM machines) FROM licences l",
                  { dayText (now) })
            .at (0);
    result.revoked = number (states[1]);
    result.expired = number (states[2]);
    result.waiting = number (states[3]) - number (states[4]) + number (states[5]);
    result.active = number (states[0]) - result.revoked - result.expired - result.waiting;
    result.machines = number (states[6]);

    for (auto& row : db.query (std::string (eventColumns) + "ORDER BY id DESC LIMIT $1",
                               { std::clamp (latestEvents, 0LL, 1000LL) }))
        result.latest.push_back (eventOf (row));

    return result;
}

namespace
{
std::size_t characters (const std::string& text)
{
    return (std::size_t) std::count_if (text.begin(), text.end(),
                                        [] (char c) { return ((unsigned char) c & 0xc0) != 0x80; });
}

// The licences whose name holds the text, without regard to ASCII case, from the one after afterId,
// in their order. Both fold ASCII letters alone: SQLite's lower() does no more, and PostgreSQL's does no
// more in the "C" collation. The trigram index of each database gives the names that may hold it (its
// folding is wider), and the same instr or strpos as ever decides.
std::vector<Row> nameHits (Database& db, const std::string& folded, long long afterId, long long limit)
{
    if (db.isPostgres())
    {
        std::string pattern = "%";

        for (auto c : folded)
            pattern += (c == '%' || c == '_' || c == '\\' ? "\\" : "") + std::string (1, c);

        return db.query ("SELECT id, '' FROM licences WHERE lower(user_name COLLATE \"C\") LIKE $4 ESCAPE '\\' AND"
                         " strpos(lower(user_name COLLATE \"C\"), $1) > 0 AND id > $2 ORDER BY id LIMIT $3",
                         { folded, afterId, limit, pattern + "%" });
    }

    // FTS5's trigrams find nothing shorter than three characters: those are looked for in every name.
    if (characters (folded) < 3)
        return db.query ("SELECT id, '' FROM licences WHERE instr(lower(user_name), $1) > 0 AND id > $2 ORDER BY id"
                         " LIMIT $3",
                         { folded, afterId, limit });

    std::string phrase = "\"";

    for (auto c : folded)
        phrase += c == '"' ? std::string ("\"\"") : std::string (1, c);

    return db.query (
        "SELECT l.id, '' FROM licence_names n JOIN licences l ON l.id = n.rowid WHERE licence_names MATCH $4"
        " AND n.rowid > $2 AND instr(lower(l.user_name), $1) > 0 ORDER BY n.rowid LIMIT $3",
        { folded, afterId, limit, phrase + "\"" });
}
} // namespace

SearchPage Dashboard::search (SearchKind kind, const std::string& text, const std::string& cursor, long long limit)
{
    if (text.size() > longest::user)
        throw std::invalid_argument ("the search is longer than anything it could find");

    limit = boundedLimit (limit);
    auto collated = std::string (db.isPostgres() ? " COLLATE \"C\"" : "");
    long long afterId = 0;
    std::string afterKey;

    if (! cursor.empty())
        std::tie (afterId, afterKey) = readCursor (cursor);

    // Each kind finds the licences' numbers with what matched, in its own order, one more than the page
    // so that the last page says so; then the licences themselves in one statement.
    std::vector<std::pair<long long, std::string>> found;
    std::vector<Row> rows;

    switch (kind)
    {
        case SearchKind::address:
        {
            auto prefix = emailKey (text);
            auto from = cursor.empty() ? prefix : std::max (prefix, afterKey);

            // Bytewise, as a prefix's range needs: on PostgreSQL the pattern operators, which the index
            // of the addresses is made for; SQLite compares bytewise already.
            auto op = [&] (const std::string& plain) { return db.isPostgres() ? "~" + plain + "~" : plain; };
            rows = db.query (
                "SELECT id, email_key FROM licences WHERE email_key " + op (">=") + " $1 AND email_key " + op ("<") +
                    " $2 AND (email_key " + op (">") + " $3 OR id > $4) ORDER BY email_key" +
                    (db.isPostgres() ? " USING ~<~" : "") + ", id LIMIT $5",
                { from, pastPrefix (prefix), from, cursor.empty() || afterKey < prefix ? 0 : afterId, limit + 1 });
            break;
        }
        case SearchKind::name:
            rows = nameHits (db, asciiLower (text), afterId, limit + 1);
            break;
        case SearchKind::machine:
        {
            auto prefix = asciiUpper (text);
            auto from = cursor.empty() ? prefix : std::max (prefix, afterKey);
            rows = db.query (
                "SELECT licence, machine FROM machines WHERE machine" + collated + " >= $1 AND machine" + collated +
                    " < $2 AND (machine" + collated + " > $3 OR licence > $4) ORDER BY machine" + collated +
                    ", licence LIMIT $5",
                { from, pastPrefix (prefix), from, cursor.empty() || afterKey < prefix ? 0 : afterId, limit + 1 });
            break;
        }
        case SearchKind::order:
            rows = db.query ("SELECT licence, store FROM orders WHERE order_id = $1 AND store" + collated +
                                 " > $2 ORDER BY store" + collated + " LIMIT $3",
                             { text, afterKey, limit + 1 });
            break;
    }

    SearchPage page;

    for (auto& row : rows)
        found.push_back ({ number (row[0]), textOf (row[1]) });

    if ((long long) found.size() > limit)
    {
        found.resize ((std::size_t) limit);
        auto& [id, key] = found.back();
        page.next = kind == SearchKind::name ? std::to_string (id) : std::to_string (id) + " " + key;
    }

    if (found.empty())
        return page;

    std::string ids;

    for (auto& hit : found)
        ids += (ids.empty() ? "" : ", ") + std::to_string (hit.first);

    std::map<long long, LicenceRecord> licences;

    for (auto& row : db.query (std::string (licenceColumns) + "WHERE l.id IN (" + ids + ")"))
    {
        auto licence = licenceOf (row);
        licences[licence.id] = licence;
    }

    // An order's licence may have been deleted since; it is found no more.
    for (auto& [id, key] : found)
        if (auto licence = licences.find (id); licence != licences.end())
            page.hits.push_back ({ licence->second, kind == SearchKind::machine ? key
                                                    : kind == SearchKind::order ? key + " " + text
                                                                                : std::string() });

    return page;
}

Customer Dashboard::customer (const std::string& email, long long now, long long auditBefore, long long auditLimit)
{
    Customer result;
    Machines machines (db, actor);

    for (auto& licence : part<Licences>().licencesOf (email))
        result.licences.push_back (
            { licence, stateName (licenceState (licence, now)), machines.machines (licence.id) });

    result.mail = MailQueue (db, actor).mailList (email, {});
    result.audit = auditOf (email, auditBefore, auditLimit);
    result.sessions = Sessions (db, actor).sessionsOf (email, now);
    return result;
}

AuditPage Dashboard::auditOf (const std::string& email, long long before, long long limit)
{
    limit = boundedLimit (limit);
    AuditPage page;

    for (auto& row :
         db.query (std::string (eventColumns) + "WHERE email_key = $1 AND id < $2 ORDER BY id DESC LIMIT $3",
                   { emailKey (email), before > 0 ? before : LLONG_MAX, limit + 1 }))
        page.events.push_back (eventOf (row));

    if ((long long) page.events.size() > limit)
    {
        page.events.resize ((std::size_t) limit);
        page.next = page.events.back().id;
    }

    return page;
}

std::string csvField (const std::string& text)
{
    auto field = text;

    if (! field.empty() && std::string ("=+-@\t\r").find (field[0]) != std::string::npos)
        field.insert (0, "'");

    if (field.find_first_of (",\"\r\n") == std::string::npos)
        return field;

    std::string quoted = "\"";

    for (auto c : field)
        quoted += c == '"' ? std::string ("\"\"") : std::string (1, c);

    return quoted + "\"";
}

namespace
{
std::string csvLine (const std::vector<std::string>& fields)
{
    std::string line;

    for (auto& field : fields)
        line += (line.empty() ? "" : ",") + csvField (field);

    return line + "\r\n";
}
} // namespace

void Dashboard::exportLicences (const Sink& sink, long long now)
{
    sink (
        csvLine ({ "id", "product", "email", "user", "machines", "used", "expires", "state", "created", "last_used" }));
    auto columns = std::string (licenceColumns);
    columns.insert (columns.rfind (" FROM licences l"), ", l.created, l.last_used");

    for (long long after = 0;;)
    {
        auto rows = db.query (columns + "WHERE l.id > $1 ORDER BY l.id LIMIT $2", { after, pageRows });
        std::string piece;

        for (auto& row : rows)
        {
            auto licence = licenceOf (row);
            piece += csvLine ({ std::to_string (licence.id), licence.product, licence.email, licence.user,
                                std::to_string (licence.machines), std::to_string (licence.used), licence.expires,
                                stateName (licenceState (licence, now)), timeText (number (row[9])),
                                row[10] ? timeText (number (row[10])) : std::string() });
            after = licence.id;
        }

        if (! piece.empty())
            sink (piece);

        if ((long long) rows.size() < pageRows)
            return;
    }
}

void Dashboard::exportAuditTrail (const Sink& sink, long long from, long long to)
{
    // A range of time is read as the numbers from its first event to its last, in the key's order, and
    // the few among them of other times passed over: the time index's range would have to be sorted.
    auto whole = from == LLONG_MIN && to == LLONG_MAX;
    exportAuditTrail (sink, whole ? AuditSpan { 0, 1, LLONG_MAX } : auditSpan (from, to), from, to);
}

void Dashboard::exportAuditTrail (const Sink& sink, const AuditSpan& span, long long from, long long to)
{
    sink (csvLine ({ "id", "at", "actor", "action", "licence", "product", "email", "before", "after" }));

    if (span.first == 0)
        return;

    for (long long after = span.first - 1;;)
    {
        auto rows = db.query (std::string (eventColumns) + "WHERE id > $1 AND id <= $2 ORDER BY id LIMIT $3",
                              { after, span.last, pageRows });
        std::string piece;

        for (auto& row : rows)
        {
            auto event = eventOf (row);
            after = event.id;

            if (event.at < from || event.at >= to)
                continue;

            piece += csvLine ({ std::to_string (event.id), timeText (event.at), event.actor, event.action,
                                row[4] ? std::to_string (event.licence) : std::string(), event.product, event.email,
                                event.before, event.after });
        }

        if (! piece.empty())
            sink (piece);

        if ((long long) rows.size() < pageRows)
            return;
    }
}

Dashboard::AuditSpan Dashboard::auditSpan (long long from, long long to)
{
    auto row =
        db.query ("SELECT COUNT(*), MIN(id), MAX(id) FROM events WHERE at >= $1 AND at < $2", { from, to }).at (0);

    if (number (row[0]) == 0)
        return {};

    return { number (row[0]), number (row[1]), number (row[2]) };
}

void Dashboard::recordExport (const std::string& action, long long now)
{
    part<AuditTrail>().record (action, {}, {}, {}, now);
}
} // namespace rsahex
