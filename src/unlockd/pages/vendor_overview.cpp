// The dashboard's overview, the business at a glance, and its CSV exports.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "vendor_desk.h"

#include "key_loading.h"
#include "page_parts.h"
#include "resources.h"
#include "svg_chart.h"

#include <cctype>
#include <functional>
#include <stdexcept>

namespace rsahex
{
namespace
{
const std::string overviewPage (resources::pagesVendorOverview);
const std::string exportPage (resources::pagesVendorExport);

constexpr long long day = 86400;

// The exports are written as they are read, however many rows they hold; a range of the audit trail
// stays within a month, so that a mistyped year is not the whole trail.
constexpr long long mostExportDays = 31;

// The pointer to member lets chartOf read a different count of the same tallies for each row, so a
// new measure needs a field in Tally and a row in measures, and no code.
struct Measure
{
    long long Tally::*field;
    const char* id;
    const char* heading; // "Licences made": the charts' titles begin with it
    const char* series;
};

// The order here is the order of the sections in the overview. Each id also begins the ids of its
// two charts, so it must differ from the others: licences gives licences-days and licences-months.
const Measure measures[] = {
    { &Tally::licencesMade, "licences", "Licences made", "Licences" },
    { &Tally::machinesActivated, "machines", "Machines activated", "Machines" },
    { &Tally::purchases, "purchases", "Purchases", "Purchases" },
    { &Tally::refunds, "refunds", "Refunds", "Refunds" },
};

// A chart and its table, of one measure over the tallies, each labelled by its start as the format has it.
mstch::map chartOf (const Measure& measure, const std::vector<Tally>& tallies, const std::string& span,
                    const char* idEnd, const char* labelAxis, const char* labelFormat)
{
    // The drawing and the table are both made from this one chart, so they cannot show different
    // numbers. For the first measure over the days the title reads "Licences made in the last 30
    // days".
    drawing::Chart chart;
    chart.id = std::string (measure.id) + idEnd;
    chart.title = std::string (measure.heading) + " in " + span;
    chart.series = measure.series;
    chart.labelAxis = labelAxis;

    for (auto& tally : tallies)
        chart.points.push_back ({ utcText (tally.start, labelFormat), tally.*measure.field });

    return { { "title", chart.title },
             { "svg", drawing::barChartSvg (chart) },
             { "table", drawing::chartTable (chart) } };
}

// Each event carries its time twice, once in the ISO format and once to the minute, both from the
// same event.at. The address goes into the link through customerLink, which encodes it, and into
// email unchanged.
mstch::array eventRows (const std::vector<Event>& events)
{
    mstch::array rows;

    for (auto& event : events)
        rows.push_back (mstch::map { { "iso", utcText (event.at, isoTime) },
                                     { "when", utcText (event.at, "%Y-%m-%d %H:%M") },
                                     { "actor", event.actor },
                                     { "action", event.action },
                                     { "product", event.product },
                                     { "email", event.email },
                                     { "link", customerLink (event.email) } });

    return rows;
}

HttpReply overview (const VendorDesk& desk)
{
    // One call brings the state counts, both series of tallies and the latest events, all as of
    // the request's now.
    auto counts = desk.store.dashboard.overview (desk.now);
    mstch::array sections;

    for (auto& measure : measures)
        sections.push_back (mstch::map {
            { "id", std::string (measure.id) },
            { "heading", std::string (measure.heading) },
            { "charts",
              mstch::array { chartOf (measure, counts.days, "the last 30 days", "-days", "Day", "%Y-%m-%d"),
                             chartOf (measure, counts.months, "the last 12 months", "-months", "Month", "%Y-%m") } } });

    auto count = [] (long long value) { return drawing::countText (value); };
    // The total adds the four licence states and leaves the machines out: 5 active, 2 waiting, 1
    // expired and 0 revoked make 8, whatever the machine count. A new state would have to be added
    // to the sum as well as shown.
    return deskPage (desk, 200, "Overview", overviewPage,
                     { { "active", count (counts.active) },
                       { "waiting", count (counts.waiting) },
                       { "expired", count (counts.expired) },
                       { "revoked", count (counts.revoked) },
                       { "total", count (counts.active + counts.waiting + counts.expired + counts.revoked) },
                       { "machines", count (counts.machines) },
                       { "measures", sections },
                       { "events", eventRows (counts.latest) },
                       { "hasEvents", ! counts.latest.empty() } },
                     "overview");
}

HttpReply exportForm (const VendorDesk& desk, int status, const std::string& from, const std::string& to,
                      const std::string& problem, const std::string& outcome)
{
    return deskPage (
        desk, status, "Export", exportPage,
        { { "from", from }, { "to", to }, { "problem", problem }, { "mostDays", std::to_string (mostExportDays) } },
        outcome);
}

// The rows are read a page at a time as the client takes them, on the worker's own connection: the
// reply holds a page, never the file.
HttpReply csvReply (const std::string& filename, std::function<void (const Dashboard::Sink&)> rows,
                    const std::string& outcome)
{
    HttpReply reply;
    reply.contentType = "text/csv; charset=utf-8";
    reply.headers = pageHeaders();
    reply.headers.push_back ({ "Content-Disposition", "attachment; filename=\"" + filename + "\"" });
    reply.outcome = outcome;
    reply.stream = [rows] (const HttpReply::PieceWriter& write)
    {
        rows (
            [&write] (const std::string& piece)
            {
                if (! write (piece))
                    throw std::runtime_error ("the client took no more");
            });
    };
    return reply;
}

HttpReply exportLicences (const VendorDesk& desk)
{
    // Put down before anything is handed out: an export that cannot be recorded is not made.
    desk.store.dashboard.recordExport ("export-licences", desk.now);
    auto dashboard = desk.store.dashboard;
    auto now = desk.now;
    auto reply = csvReply (
        "licences-" + utcText (desk.now, "%Y-%m-%d") + ".csv",
        [dashboard, now] (const Dashboard::Sink& sink) mutable { dashboard.exportLicences (sink, now); },
        "export-licences");
    reply.email = desk.user.email;
    return reply;
}

// The query's one value of the name, or empty.
std::string queryField (const HttpRequest& request, const std::string& name)
{
    // A name given twice reads as empty instead of one of its values being picked; for the
    // export's days that leads to the refusal that asks for both.
    return request.query.count (name) == 1 ? request.query.find (name)->second : std::string();
}

HttpReply exportAudit (const VendorDesk& desk)
{
    auto from = queryField (desk.request, "from"), to = queryField (desk.request, "to");
    auto refused = [&] (const std::string& problem)
    {
        return exportForm (desk, 400, from.size() == 10 ? from : "", to.size() == 10 ? to : "", problem,
                           "export-audit-refused");
    };
    juce::Time first, last;

    if (! readDay (from, first) || ! readDay (to, last))
        return refused ("Give the first and the last day of the range as YYYY-MM-DD.");

    auto start = first.toMilliseconds() / 1000, end = last.toMilliseconds() / 1000 + day;

    if (end <= start)
        return refused ("The last day comes before the first.");

    if ((end - start) / day > mostExportDays)
        return refused ("At most " + std::to_string (mostExportDays) + " days at a time: choose a shorter range.");

    // The events there are now, and not the export's own, which is put down before anything is sent.
    auto span = desk.store.dashboard.auditSpan (start, end);
    desk.store.dashboard.recordExport ("export-audit", desk.now);
    auto dashboard = desk.store.dashboard;
    auto reply = csvReply (
        "audit-" + from + "-to-" + to + ".csv",
        [dashboard, span, start, end] (const Dashboard::Sink& sink) mutable
        { dashboard.exportAuditTrail (sink, span, start, end); },
        "export-audit");
    reply.email = desk.user.email;
    return reply;
}
} // namespace

namespace desk
{
HttpReply overview (VendorDesk& at)
{
    return rsahex::overview (at);
}

HttpReply exportPage (VendorDesk& at)
{
    return exportForm (at, 200, utcText (at.now - (mostExportDays - 1) * day, "%Y-%m-%d"), utcText (at.now, "%Y-%m-%d"),
                       {}, "export");
}

HttpReply exportLicences (VendorDesk& at)
{
    return rsahex::exportLicences (at);
}

HttpReply exportAudit (VendorDesk& at)
{
    return rsahex::exportAudit (at);
}
} // namespace desk
} // namespace rsahex
