// What the vendor's dashboard reads: the business's counts by day and by month, search, a customer's
// whole picture and the CSV exports, each in few statements, the same on SQLite and PostgreSQL.
// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include "audit_trail.h"
#include "machines.h"
#include "mail_queue.h"
#include "store_part.h"

#include <climits>
#include <functional>
#include <string>
#include <vector>

namespace rsahex
{
// What happened in one bucket of time: a UTC day, or a UTC calendar month.
struct Tally
{
    long long start = 0; // the bucket's first second, UTC
    long long licencesMade = 0, machinesActivated = 0, purchases = 0, refunds = 0;
};

struct Overview
{
    std::vector<Tally> days;                                     // the last 30, today last
    std::vector<Tally> months;                                   // the last 12, this month last
    long long active = 0, waiting = 0, expired = 0, revoked = 0; // the licences now, by licenceState
    long long machines = 0;                                      // recorded now
    std::vector<Event> latest;                                   // newest first
};

enum class SearchKind
{
    address, // a prefix of the address, without regard to ASCII case
    name,    // a part of the user's name, without regard to ASCII case
    machine, // a machine ID or its start, without regard to ASCII case
    order    // a shop's order ID, whole
};

struct SearchHit
{
    LicenceRecord licence;
    std::string matched; // the machine ID or the "SHOP ORDER" found; else empty
};

// A page of what was asked, and where the next one begins: pass next back as the cursor; empty when
// this page was the last.
struct SearchPage
{
    std::vector<SearchHit> hits;
    std::string next;
};

struct CustomerLicence
{
    LicenceRecord licence;
    std::string state; // as licenceState has it: active, waiting, expired or revoked
    std::vector<MachineRecord> machines;
};

struct AuditPage
{
    std::vector<Event> events; // newest first
    long long next = 0;        // the id to pass as before for the next page; 0 when this was the last
};

struct Customer
{
    std::vector<CustomerLicence> licences; // of every product
    std::vector<MailRow> mail;             // oldest first
    AuditPage audit;
    long long sessions = 0; // signed in now
};

class Dashboard : public StorePart
{
public:
    using StorePart::StorePart;

    // The counts at the time now, with the latest events, at most latestEvents of them.
    Overview overview (long long now, long long latestEvents = 20);

    // At most limit (1 to 100) hits from the cursor, in the order of what was matched.
    SearchPage search (SearchKind kind, const std::string& text, const std::string& cursor, long long limit);

    // Everything of an address; its audit trail a page of at most auditLimit (1 to 100) events from
    // the one before auditBefore (0 for the newest).
    Customer customer (const std::string& email, long long now, long long auditBefore = 0, long long auditLimit = 50);
    AuditPage auditOf (const std::string& email, long long before, long long limit);

    // CSV (RFC 4180) with a header line, written a piece at a time to the sink as it is read, never
    // held whole: every licence with its state, and the whole audit trail, in order of their numbers.
    using Sink = std::function<void (const std::string&)>;
    void exportLicences (const Sink& sink, long long now);

    // The events from the time from to before the time to: how many, and the first's and the last's
    // numbers (0 when there are none).
    struct AuditSpan
    {
        long long events = 0, first = 0, last = 0;
    };

    AuditSpan auditSpan (long long from, long long to);

    // The audit trail, or its events from the time from to before the time to; or those of a span
    // found before, leaving out any made since.
    void exportAuditTrail (const Sink& sink, long long from = LLONG_MIN, long long to = LLONG_MAX);
    void exportAuditTrail (const Sink& sink, const AuditSpan& span, long long from, long long to);

    // An export put down in the audit trail as the actor's ("export-licences", "export-audit"), with
    // nothing of what it held.
    void recordExport (const std::string& action, long long now);
};

// One CSV field: quoted when it holds a comma, a quote or a line end, and with a ' before it when it
// begins with = + - @ a tab or a carriage return, which a spreadsheet would take for a formula.
std::string csvField (const std::string& text);
} // namespace rsahex
