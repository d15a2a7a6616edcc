// The counters behind GET /metrics, each behind one lock: a request takes it a few times, briefly.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "metrics.h"

#include <cstdio>

namespace rsahex
{
namespace
{
// Makes a label's value fit between quotes in the Prometheus text format: a backslash, a quote and
// a line feed each become two characters, and the rest passes unchanged. Unescaped, a quote would
// end the value early and a line feed would break the sample in two.
std::string escaped (const std::string& value)
{
    std::string result;

    for (auto c : value)
        result += c == '\\'   ? std::string ("\\\\")
                  : c == '"'  ? std::string ("\\\"")
                  : c == '\n' ? "\\n"
                              : std::string (1, c);

    return result;
}

// Gives {route="/x",status="200"} for two labels, and nothing at all, not even braces, when there
// are none. Only the values are escaped, so the names, and more, which is added as it is, must
// already be well formed.
std::string labelText (const std::vector<std::pair<std::string, std::string>>& labels, const std::string& more = {})
{
    std::string text;

    for (auto& label : labels)
        text += (text.empty() ? "" : ",") + label.first + "=\"" + escaped (label.second) + "\"";

    if (! more.empty())
        text += (text.empty() ? "" : ",") + more;

    return text.empty() ? text : "{" + text + "}";
}

// The two lines that introduce a metric, written once and ahead of its samples. The help isn't
// escaped, so it must hold no backslash or line feed.
std::string head (const std::string& name, const std::string& type, const std::string& help)
{
    return "# HELP " + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

// Nine significant digits without trailing zeros, so the bounds read as they are written above:
// 0.005, 2.5, 10.
std::string numberText (double value)
{
    char text[64];
    std::snprintf (text, sizeof (text), "%.9g", value);
    return text;
}
} // namespace

// An unlock's password check takes tens of milliseconds by design; a second is a machine in trouble.
const std::vector<double> Metrics::bounds = { 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10 };

void Metrics::countRequest (const std::string& route, int status)
{
    std::lock_guard<std::mutex> lock (mutex);
    // The map makes a missing entry at zero, so a series first appears with its first count. Each
    // new pair of route and status adds an entry that isn't removed here, so routes should come
    // from a small, fixed set.
    ++requests[{ { "route", route }, { "status", std::to_string (status) } }];
}

void Metrics::countUnlock (const std::string& outcome)
{
    std::lock_guard<std::mutex> lock (mutex);
    ++unlocks[{ { "outcome", outcome } }];
}

void Metrics::countMachineRequest (const std::string& route, const std::string& outcome)
{
    std::lock_guard<std::mutex> lock (mutex);
    ++machineRequests[{ { "route", route }, { "outcome", outcome } }];
}

void Metrics::countDatabaseError()
{
    std::lock_guard<std::mutex> lock (mutex);
    ++databaseErrors;
}

void Metrics::countShopEvent (const std::string& shop, const std::string& outcome)
{
    std::lock_guard<std::mutex> lock (mutex);
    ++shopEvents[{ { "shop", shop }, { "outcome", outcome } }];
}

// Buckets are cumulative, as Prometheus expects: a check of 0.03 seconds counts in the bucket for
// 0.05 and in every larger one, but not in 0.025 or below.
void Metrics::observePasswordCheck (double seconds)
{
    std::lock_guard<std::mutex> lock (mutex);

    for (size_t i = 0; i < bounds.size(); ++i)
        if (seconds <= bounds[i])
            ++checkBuckets[i];

    // Counted outside the loop, so a check of 12 seconds, beyond the last bound, still shows in
    // the total and the sum.
    ++checkCount;
    checkSum += seconds;
}

// Keeps just the latest result; until the first call there is none, and text leaves the metric
// out.
void Metrics::keysLoaded (bool loaded)
{
    std::lock_guard<std::mutex> lock (mutex);
    keysLoadedLast = loaded;
}

// Holds the lock from start to end, so that the histogram's buckets, sum and count agree with each
// other. Nothing called in here may count anything, since the mutex can't be locked twice by one
// thread.
std::string Metrics::text (const Gauges& gauges)
{
    std::lock_guard<std::mutex> lock (mutex);
    std::string text;
    auto series = [&] (const std::string& name, const std::map<Labels, unsigned long long>& counted)
    {
        for (auto& entry : counted)
            text += name + labelText (entry.first) + " " + std::to_string (entry.second) + "\n";
    };

    // The head is written even while the map is empty, so the metric is announced before its first
    // request.
    text += head ("rsahex_http_requests_total", "counter", "Requests answered or refused, by route and status.");
    series ("rsahex_http_requests_total", requests);
    text += head ("rsahex_unlock_outcomes_total", "counter", "Unlock requests by what was decided.");
    series ("rsahex_unlock_outcomes_total", unlocks);
    text += head ("rsahex_machine_request_outcomes_total", "counter",
                  "A product's deactivations, renewals and trials by what was decided.");
    series ("rsahex_machine_request_outcomes_total", machineRequests);
    text += head ("rsahex_password_check_seconds", "histogram", "How long a password check took.");

    for (size_t i = 0; i < bounds.size(); ++i)
        text += "rsahex_password_check_seconds_bucket{le=\"" + numberText (bounds[i]) + "\"} " +
                std::to_string (checkBuckets[i]) + "\n";

    // The +Inf bucket has to equal the count, so both are printed from checkCount.
    text += "rsahex_password_check_seconds_bucket{le=\"+Inf\"} " + std::to_string (checkCount) + "\n" +
            "rsahex_password_check_seconds_sum " + numberText (checkSum) + "\n" +
            "rsahex_password_check_seconds_count " + std::to_string (checkCount) + "\n";
    text += head ("rsahex_queued_requests", "gauge", "Requests waiting for a worker thread.") +
            "rsahex_queued_requests " + std::to_string (gauges.queuedRequests) + "\n";
    text += head ("rsahex_open_connections", "gauge", "Client connections open on the service's listener.") +
            "rsahex_open_connections " + std::to_string (gauges.openConnections) + "\n";
    text +=
        head ("rsahex_database_errors_total", "counter", "Requests that failed because the database did not answer.") +
        "rsahex_database_errors_total " + std::to_string (databaseErrors) + "\n";

    // The first test asks whether a load was ever reported, the second how it went: a failed load
    // prints 0, not silence.
    if (keysLoadedLast)
        text += head ("rsahex_keys_last_load_successful", "gauge",
                      "Whether the last load of the products' keys, at start or on SIGHUP, took them all.") +
                "rsahex_keys_last_load_successful " + (*keysLoadedLast ? "1" : "0") + "\n";

    // The caller may leave each mail gauge unset; it is then missing from the output, which a
    // reader can tell from a queue of 0.
    if (gauges.queuedMail)
        text += head ("rsahex_mail_queued", "gauge", "Mail waiting to be sent.") + "rsahex_mail_queued " +
                std::to_string (*gauges.queuedMail) + "\n";

    if (gauges.oldestMailSeconds)
        text += head ("rsahex_mail_oldest_queued_seconds", "gauge", "Age of the oldest mail waiting to be sent.") +
                "rsahex_mail_oldest_queued_seconds " + std::to_string (*gauges.oldestMailSeconds) + "\n";

    if (gauges.failedMail)
        text += head ("rsahex_mail_failed", "gauge",
                      "Mail given up: unsent after its last try, or to an address no"
                      " mail may go to.") +
                "rsahex_mail_failed " + std::to_string (*gauges.failedMail) + "\n";

    text += head ("rsahex_shop_events_total", "counter", "Shops' webhook events, by shop and outcome.");
    series ("rsahex_shop_events_total", shopEvents);
    return text;
}

// The one set of counters that all callers share, made at the first call; the language lets
// several threads make that call at once.
Metrics& metrics()
{
    static Metrics theMetrics;
    return theMetrics;
}
} // namespace rsahex
