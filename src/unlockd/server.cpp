// The HTTP side: settings checked before the first request, bodies bounded, a connection to the
// database for each worker thread, one log line a request, and a clean stop on a signal.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "server.h"

#include "api/api.h"
#include "client_address.h"
#include "device_rules.h"
#include "http_server.h"
#include "key_loading.h"
#include "key_text.h"
#include "log_file.h"
#include "mail/reset_requests.h"
#include "metrics.h"
#include "pages/account_pages.h"
#include "pages/vendor_pages.h"
#include "passwords.h"
#include "plain_text.h"
#include "privileges.h"
#include "replies.h"
#include "shop_doors.h"
#include "signer.h"
#include "upkeep.h"
#include "webhook_events.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <netdb.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace rsahex
{
namespace
{
const char* const intermediateSuites =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384";

// The form that products post is a few hundred bytes.
constexpr size_t longestBody = 8192;

// A refusal at start, a line of the log with its time as every other is.
int complain (const std::string& message)
{
    logLine ("rsahex-unlockd: " + message);
    return 1;
}

// A route as the metrics name it: a few words of the server's own, whatever the path.
std::string routeOf (const std::string& path)
{
    for (auto route :
         { "/unlock", "/deactivate", "/renew", "/trial", "/account", "/vendor", "/webhooks", "/api/v1", "/healthz" })
        if (path == route || path.rfind (std::string (route) + "/", 0) == 0)
            return route;

    return "other";
}

// An outcome as a metric's label: its first word, of the server's own words.
std::string outcomeLabel (const std::string& outcome, int status)
{
    auto word = outcome.substr (0, std::min (outcome.find (':'), outcome.find (' ')));

    if (word.empty() || word.size() > 40 ||
        word.find_first_not_of ("abcdefghijklmnopqrstuvwxyz0123456789-") != std::string::npos)
        return "status-" + std::to_string (status);

    return word;
}

void logRequest (const HttpRequest& request, const HttpReply& reply)
{
    if (reply.unlogged)
        return metrics().countRequest (routeOf (request.path), reply.status);

    auto orDash = [] (const std::string& text) { return text.empty() ? std::string ("-") : logField (text); };
    auto took = std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - request.received);
    char duration[32];
    std::snprintf (duration, sizeof (duration), "%.1fms", took.count());
    logLine ("id=" + orDash (request.id) + " " + duration + " " + logField (reply.client) + " " +
             orDash (request.method) + " " + orDash (request.path) + " " + std::to_string (reply.status) +
             " product=\"" + logField (reply.product) + "\" email=\"" + logField (reply.email) + "\" machine=\"" +
             logField (reply.machine) + "\" " + orDash (reply.outcome));
    metrics().countRequest (routeOf (request.path), reply.status);
}

// Every address the host name stands for must be a loopback one.
std::string checkLoopback (const std::string& host, bool& loopback)
{
    addrinfo hints {}, *found = nullptr;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    auto result = getaddrinfo (host.empty() ? nullptr : host.c_str(), "0", &hints, &found);

    if (result != 0)
        return "cannot listen on " + host + ": " + gai_strerror (result);

    loopback = true;

    for (auto address = found; address != nullptr; address = address->ai_next)
    {
        char text[NI_MAXHOST];
        loopback =
            loopback &&
            getnameinfo (address->ai_addr, address->ai_addrlen, text, sizeof (text), nullptr, 0, NI_NUMERICHOST) == 0 &&
            isLoopbackAddress (text);
    }

    freeaddrinfo (found);
    return {};
}

// HOST:PORT, with an IPv6 host in brackets.
bool readListen (const std::string& listen, std::string& host, int& port)
{
    auto colon = listen.rfind (':');

    if (colon == std::string::npos || colon + 1 == listen.size() || listen.size() - colon > 6)
        return false;

    host = listen.substr (0, colon);

    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr (1, host.size() - 2);

    port = 0;

    for (auto c : listen.substr (colon + 1))
    {
        if (c < '0' || c > '9')
            return false;

        port = port * 10 + (c - '0');
    }

    return port <= 65535;
}

// Over plain HTTP, only a proxy or this machine may send a password or a token.
bool inTheClear (const HttpRequest& request, const ServeSettings& settings)
{
    return settings.tlsCert.empty() && ! isLoopbackAddress (request.peer) && ! isProxy (request.peer, settings.proxies);
}

thread_local std::unique_ptr<Database> threadDatabase;

// The schema is read before each request, so that a server whose database a newer one has upgraded
// under it stops answering, rather than write what the newer schema does not expect.
Database& connection (const std::string& where)
{
    if (threadDatabase == nullptr)
        threadDatabase = openDatabase (where, IfMissing::refuse);

    checkSchema (*threadDatabase);
    return *threadDatabase;
}

// Said once for each schema found, beside each request's line.
void adviseOnce (const std::string& advice)
{
    static std::mutex turn;
    static std::string said;
    std::lock_guard<std::mutex> guard (turn);

    if (advice == said)
        return;

    said = advice;
    logLine ("rsahex-unlockd: " + advice + "; meanwhile it answers 503 to whatever needs the database");
}

// A connection that failed may be broken, or left inside a transaction: the thread's next request
// opens a new one. A schema not this server's leaves the connection as it was. The reply says the
// server cannot answer now; the log, why.
HttpReply databaseFailed (HttpReply reply, const DatabaseError& failure)
{
    if (dynamic_cast<const SchemaMismatch*> (&failure) != nullptr)
        adviseOnce (failure.what());
    else
    {
        threadDatabase.reset();
        metrics().countDatabaseError();
    }

    reply.outcome = std::string ("database: ") + failure.what();
    return reply;
}

HttpReply xmlReply (const Reply& reply)
{
    HttpReply answered;
    answered.status = reply.status;
    answered.contentType = "text/xml; charset=utf-8";
    answered.body = reply.xml;
    answered.outcome = reply.outcome;
    return answered;
}

HttpReply jsonReply (const ApiReply& reply)
{
    HttpReply answered;
    answered.status = reply.status;
    answered.outcome = reply.outcome;
    // Tokens, licences and machines: nothing a cache should keep, nor a browser read as anything else.
    answered.headers = { { "Cache-Control", "no-store" }, { "X-Content-Type-Options", "nosniff" } };

    if (! reply.allow.empty())
        answered.headers.emplace_back ("Allow", reply.allow);

    if (! reply.body.empty())
    {
        answered.contentType = "application/json";
        answered.body = reply.body;
    }

    return answered;
}

HttpReply unavailable()
{
    return jsonReply (apiError (503, "unavailable", "the database cannot answer now; try again later"));
}

bool isApi (const std::string& path)
{
    return path.rfind ("/api/v1/", 0) == 0;
}

HttpReply answerUnlock (const HttpRequest& request, const ServeSettings& settings, KeySigner& keys,
                        const std::string& client)
{
    if (inTheClear (request, settings))
        return xmlReply (refuse (403, "plain-http"));

    UnlockRequest asked;
    auto problem = readUnlockRequest (request.body, asked);
    HttpReply reply;

    if (! problem)
    {
        reply = xmlReply (refuse (400, problem.reason(), asked.fromModule));
    }
    else
    {
        try
        {
            LicenceStore store (connection (settings.database), "client:" + client);
            reply = xmlReply (
                replyTo (unlock (store, keys, asked, client, (long long) std::time (nullptr), settings.deactivations),
                         asked.fromModule));
        }
        catch (const DatabaseError& failure)
        {
            reply = databaseFailed (xmlReply (refuse (503, {})), failure);
        }
        catch (const std::exception& failure)
        {
            reply = xmlReply (refuse (500, std::string ("failed: ") + failure.what()));
        }
    }

    clearText (asked.password);
    metrics().countUnlock (outcomeLabel (reply.outcome, reply.status));
    reply.product = asked.product;
    reply.email = asked.email;
    reply.machine = asked.machine;
    return reply;
}

// A product's own requests beyond the unlock, under the unlock's rules for HTTPS, bodies and faults,
// each reply with its code.
HttpReply answerMachine (const HttpRequest& request, const ServeSettings& settings, KeySigner& keys,
                         const std::string& client)
{
    auto& route = request.path;

    if (inTheClear (request, settings))
        return xmlReply (refuse (403, "plain-http", true));

    UnlockRequest asked;
    auto problem = route == "/deactivate" ? readUnlockRequest (request.body, asked)
                                          : readMachineRequest (request.body, route == "/renew", asked);
    HttpReply reply;

    if (! problem)
    {
        reply = xmlReply (refuse (400, problem.reason(), true));
    }
    else
    {
        try
        {
            LicenceStore store (connection (settings.database), "client:" + client);
            auto now = (long long) std::time (nullptr);
            auto result = route == "/deactivate" ? deactivate (store, asked, client, now, settings.deactivations)
                          : route == "/renew"    ? renew (store, keys, asked, client, now)
                                                 : startTrial (store, keys, asked, client, now);
            reply = xmlReply (replyTo (result, true));
        }
        catch (const DatabaseError& failure)
        {
            reply = databaseFailed (xmlReply (refuse (503, {})), failure);
        }
        catch (const std::exception& failure)
        {
            reply = xmlReply (refuse (500, std::string ("failed: ") + failure.what()));
        }
    }

    clearText (asked.password);
    clearText (asked.token);
    metrics().countMachineRequest (route.substr (1), outcomeLabel (reply.outcome, reply.status));
    reply.product = asked.product;
    reply.email = asked.email;
    reply.machine = asked.machine;
    return reply;
}

// The vendor's API, on the same listener and the same connections.
HttpReply answerVendor (const HttpRequest& request, const ServeSettings& settings)
{
    if (inTheClear (request, settings))
        return jsonReply (apiError (403, "plain-http", "use HTTPS: a token may not travel in the clear"));

    ApiRequest asked { request.method,
                       request.path,
                       request.body,
                       request.header ("authorization"),
                       request.header ("idempotency-key"),
                       request.query };

    try
    {
        return jsonReply (answerApi (asked, connection (settings.database), (long long) std::time (nullptr)));
    }
    catch (const DatabaseError& failure)
    {
        return databaseFailed (unavailable(), failure);
    }
    catch (const std::exception& failure)
    {
        auto reply = apiError (500, "failed", "the server failed; try again later");
        reply.outcome = std::string ("failed: ") + failure.what();
        return jsonReply (reply);
    }
}

const char* outcomeWord (StoreOutcome outcome)
{
    switch (outcome)
    {
        case StoreOutcome::licenceMade:
            return "licence-made";
        case StoreOutcome::machinesAdded:
            return "machines-added";
        case StoreOutcome::revoked:
            return "revoked";
        case StoreOutcome::machinesTakenBack:
            return "machines-taken-back";
        case StoreOutcome::replayed:
            return "replayed";
        case StoreOutcome::unknownOffer:
            return "unknown-offer";
        case StoreOutcome::noPurchase:
            return "no-purchase";
        case StoreOutcome::refundKept:
            return "refund-kept";
        case StoreOutcome::refundedBefore:
            return "refunded-before";
        case StoreOutcome::paymentKept:
            return "payment-kept";
        case StoreOutcome::renewed:
            return "renewed";
        case StoreOutcome::subscriptionLinked:
            return "subscription-linked";
        case StoreOutcome::cancelled:
            return "cancelled";
        case StoreOutcome::paymentFailed:
            return "payment-failed";
        case StoreOutcome::ended:
            return "ended";
        case StoreOutcome::periodTakenBack:
            return "period-taken-back";
        case StoreOutcome::subscriptionKept:
            return "subscription-kept";
        case StoreOutcome::endedBefore:
            return "ended-before";
    }

    return "unknown";
}

// One event of a shop, signed and read: acted on once, or why not. A refusal changes nothing, and an
// offer not known yet is refused, so that the shop's retry succeeds once it is added.
HttpReply actOnEvent (const ServeSettings& settings, LicenceStore& store, const Shop& shop, WebhookReading& reading,
                      long long now)
{
    HttpReply reply;

    if (reading.verdict == WebhookReading::Verdict::refuse || reading.verdict == WebhookReading::Verdict::incomplete)
    {
        // An event that cannot be trusted or read is a bad request; one read whole that lacks
        // what the change needs, unprocessable.
        auto status = reading.verdict == WebhookReading::Verdict::refuse ? 400 : 422;
        reply = jsonReply (apiError (status, reading.problem, "the event is refused: " + reading.problem));
    }
    else if (reading.verdict == WebhookReading::Verdict::ignore)
    {
        reply = jsonReply ({ 200, nlohmann::json { { "outcome", "ignored" } }.dump(), {} });
        reply.outcome = "ignored: " + reading.problem;
    }
    else if (reading.event.testMode && ! store.orders.storeTesting (shop.name))
    {
        // Not kept: the shop's retry is acted on once the vendor says the shop is being tested.
        reply = jsonReply (apiError (422, "test-mode",
                                     "a test-mode event, and this shop's secret was not set for testing"
                                     " (store secret --test)"));
        reply.outcome = "test-mode";
    }
    else if (auto problem = askShop (store.orders, settings, reading); ! problem.empty())
    {
        // Nothing is made without the address: the shop sends the event again.
        reply = jsonReply (apiError (503, problem, "the shop's API did not tell the buyer's address; try again later"));
        reply.outcome = problem;
    }
    else
    {
        // Kept apart in the audit trail: a test-mode order's changes are the shop's test mode's.
        LicenceStore tested (connection (settings.database), std::string ("store:") + shop.name + "-test");
        auto result = (reading.event.testMode ? tested : store).orders.act (reading.event, now);
        std::string word = outcomeWord (result.outcome);

        if (result.outcome == StoreOutcome::unknownOffer)
            reply = jsonReply (apiError (422, word,
                                         "no offer for this purchase: add it, and the shop's retry is"
                                         " acted on"));
        else
            reply = jsonReply ({ 200, nlohmann::json { { "outcome", word } }.dump(), {} });

        reply.outcome = word;
        reply.product = result.licence.product;
        reply.email = reading.event.email.empty() ? result.licence.email : reading.event.email;
    }

    if (reply.outcome.empty())
        reply.outcome = reading.problem;

    return reply;
}

// A shop's request: checked against the shop's secret, then each event in it acted on once.
HttpReply actOnWebhook (const HttpRequest& request, const ServeSettings& settings, const Shop& shop)
{
    if (inTheClear (request, settings))
        return jsonReply (apiError (403, "plain-http", "use HTTPS: a purchase may not travel in the clear"));

    // Made before the vendor may have set its secret here, and signed by none.
    if (isWebhookPing (shop, request.body))
    {
        auto reply = jsonReply ({ 200, nlohmann::json { { "outcome", "ping" } }.dump(), {} });
        reply.outcome = "ping";
        return reply;
    }

    try
    {
        auto now = (long long) std::time (nullptr);
        LicenceStore store (connection (settings.database), std::string ("store:") + shop.name);
        auto secret = store.orders.storeSecret (shop.name);

        if (! secret)
        {
            auto reply =
                jsonReply (apiError (404, "no-secret", std::string ("no signing secret is set for ") + shop.name));
            reply.outcome = "no-secret";
            return reply;
        }

        auto reading = readWebhook (shop, *secret, request.header (shop.signatureHeader), request.body, now);
        clearText (*secret);

        if (testModeBySecret (shop.name) && reading.verdict == WebhookReading::Verdict::act)
            reading.event.testMode = store.orders.storeTesting (shop.name);

        if (reading.verdict == WebhookReading::Verdict::act && ! reading.events.empty())
            return answerEvents (
                reading.events, [&] (WebhookReading& one) { return actOnEvent (settings, store, shop, one, now); },
                [] (const DatabaseError& failure) { return databaseFailed (unavailable(), failure); });

        return actOnEvent (settings, store, shop, reading, now);
    }
    catch (const DatabaseError& failure)
    {
        return databaseFailed (unavailable(), failure);
    }
}

HttpReply answerWebhook (const HttpRequest& request, const ServeSettings& settings, const std::string& name)
{
    auto shop = findShop (name);

    if (shop == nullptr)
        return jsonReply (apiError (404, "not-found", "no webhook " + request.path));

    auto reply = actOnWebhook (request, settings, *shop);
    metrics().countShopEvent (shop->name, outcomeLabel (reply.outcome, reply.status));
    return reply;
}

// Whether this server can answer: its database within a second, and its signer there. Without a
// token, so it says nothing but that.
HttpReply answerHealth (HealthProbe& probe, RemoteSigner& signer)
{
    auto database = probe.databaseState();
    auto signing = signer.alive();
    HttpReply reply;
    reply.status = database == "ok" && signing ? 200 : 503;
    reply.contentType = "application/json";
    reply.body = nlohmann::json {
        { "status", reply.status == 200 ? "ok" : "unavailable" },
        { "database", database },
        { "signer", signing ? "ok" : "gone" }
    }.dump();
    reply.headers.emplace_back ("Cache-Control", "no-store");
    reply.outcome = reply.status == 200 ? "healthy"
                                        : std::string ("unhealthy:") + (database == "ok" ? "" : " database") +
                                              (signing ? "" : " signer");
    return reply;
}

// The customer's pages: over plain HTTP only on loopback or from a proxy, as the passwords are.
HttpReply answerCustomer (const HttpRequest& request, const ServeSettings& settings, KeySigner& keys,
                          ResetRequests& resets, const std::string& client)
{
    if (inTheClear (request, settings))
        return accountFailure (403);

    try
    {
        PageSettings pages;
        pages.secureCookies = ! settings.tlsCert.empty() || ! settings.proxies.empty();
        pages.selfServiceFrees = settings.selfServiceFrees;
        // Held by the reply until it is sent: the address of the server's own, never this frame's.
        pages.askReset = [asked = &resets] (const std::string& email) { asked->ask (email); };
        pages.resetHasRoom = [asked = &resets] { return asked->hasRoom(); };
        return answerAccount (request, connection (settings.database), keys, pages, client,
                              (long long) std::time (nullptr));
    }
    catch (const DatabaseError& failure)
    {
        return databaseFailed (accountFailure (503), failure);
    }
}

// The vendor's pages: over plain HTTP only on loopback or from a proxy, as the customer's are.
HttpReply answerVendorSignIn (const HttpRequest& request, const ServeSettings& settings, RemoteSigner& keys,
                              const std::string& client)
{
    if (inTheClear (request, settings))
        return accountFailure (403);

    try
    {
        VendorPageSettings pages;
        pages.secureCookies = ! settings.tlsCert.empty() || ! settings.proxies.empty();
        pages.keyFingerprint = [&keys] (const std::string& product, std::string& problem)
        { return keys.fingerprint (product, problem); };
        return answerVendorPages (request, connection (settings.database), pages, client,
                                  (long long) std::time (nullptr));
    }
    catch (const DatabaseError& failure)
    {
        return databaseFailed (accountFailure (503), failure);
    }
}

struct Service
{
    const ServeSettings& settings;
    RemoteSigner& keys;
    HealthProbe& probe;
    ResetRequests& resets;
};

HttpReply notFound (const std::string& path);

HttpReply answer (const HttpRequest& request, Service& service)
{
    auto& settings = service.settings;
    auto& keys = service.keys;
    auto& resets = service.resets;
    auto client = clientAddress (request.peer, request.headerLines ("x-forwarded-for"), settings.proxies);
    HttpReply reply;
    auto method = request.method;

    if (request.path == "/healthz" && method == "GET")
        reply = answerHealth (service.probe, keys);
    else if (request.path == "/" && method == "GET")
    {
        // The server's address alone leads a customer to their licences, or to signing in first.
        reply.status = 303;
        reply.headers = { { "Location", "/account" }, { "Cache-Control", "no-store" } };
        reply.outcome = "to-account";
    }
    else if (request.path == "/unlock" && method == "POST")
        reply = answerUnlock (request, settings, keys, client);
    else if ((request.path == "/deactivate" || request.path == "/renew" || request.path == "/trial") &&
             method == "POST")
        reply = answerMachine (request, settings, keys, client);
    else if ((request.path == "/account" || request.path.rfind ("/account/", 0) == 0) &&
             (method == "GET" || method == "POST"))
        reply = answerCustomer (request, settings, keys, resets, client);
    else if ((request.path == "/vendor" || request.path.rfind ("/vendor/", 0) == 0) &&
             (method == "GET" || method == "POST"))
        reply = answerVendorSignIn (request, settings, keys, client);
    else if (request.path.rfind ("/webhooks/", 0) == 0 && method == "POST")
        reply = answerWebhook (request, settings, request.path.substr (10));
    else if (isApi (request.path) &&
             (method == "GET" || method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE"))
        reply = answerVendor (request, settings);
    else
        reply = notFound (request.path);

    reply.client = client;
    return reply;
}

// What the HTTP layer refuses before a request is read whole, in the form its path's clients read.
HttpReply refusal (int status, const std::string& path, const std::string& outcome)
{
    if (path == "/account" || path.rfind ("/account/", 0) == 0 || path == "/vendor" || path.rfind ("/vendor/", 0) == 0)
        return accountFailure (status);

    if (! isApi (path) && path.rfind ("/webhooks/", 0) != 0)
        return xmlReply (refuse (status, outcome));

    static const std::map<int, std::pair<const char*, const char*>> errors = {
        { 400, { "invalid", "the request cannot be read" } },
        { 404, { "not-found", "nothing here answers this method and path" } },
        { 408, { "timeout", "the request took too long to arrive" } },
        { 411, { "length-required", "a body needs a Content-Length" } },
        { 413, { "too-large", "the body is larger than the server takes here" } },
        { 415, { "unsupported-encoding", "bodies are taken as they are, without Content-Encoding" } },
        { 417, { "invalid", "the only expectation met is 100-continue" } },
        { 431, { "headers-too-large", "the header lines are too many or too long" } },
        { 503, { "unavailable", "the server is busy; try again later" } },
    };
    auto known = errors.find (status);
    auto error = known != errors.end() ? known->second : std::make_pair ("invalid", "the request cannot be read");
    return jsonReply (apiError (status, error.first, error.second));
}

// A path or a method that nothing here answers: the API's and the pages' own 404, with their headers;
// elsewhere an empty one that no cache keeps.
HttpReply notFound (const std::string& path)
{
    HttpReply reply;

    if (isApi (path) || path == "/account" || path.rfind ("/account/", 0) == 0 || path == "/vendor" ||
        path.rfind ("/vendor/", 0) == 0)
        reply = refusal (404, path, "not-found");
    else
    {
        reply.status = 404;
        reply.headers = { { "Cache-Control", "no-store" }, { "X-Content-Type-Options", "nosniff" } };
    }

    reply.outcome = "not-found";
    return reply;
}

// The metrics' own listener: GET /metrics and nothing else, its gauges read as it is asked.
HttpReply answerMetrics (const HttpRequest& request, const ServeSettings& settings, const HttpServer& service)
{
    HttpReply reply;

    if (request.path != "/metrics" || request.method != "GET")
    {
        reply.status = 404;
        return reply;
    }

    Gauges gauges;
    gauges.queuedRequests = service.queuedRequests();
    gauges.openConnections = service.openConnections();

    try
    {
        LicenceStore store (connection (settings.database), "metrics");
        auto oldest = store.mail.oldestUnsentMail();
        gauges.queuedMail = store.mail.unsentMail();
        gauges.failedMail = store.mail.failedMail();
        gauges.oldestMailSeconds = oldest ? std::max (0LL, (long long) std::time (nullptr) - *oldest) : 0;
    }
    catch (const DatabaseError& failure)
    {
        databaseFailed (reply, failure);
    }

    reply.contentType = "text/plain; version=0.0.4; charset=utf-8";
    reply.body = metrics().text (gauges);
    return reply;
}

// The metrics tell how much the service is used: on loopback, unless the operator says otherwise.
std::string checkMetricsListen (const ServeSettings& settings, std::string& host, int& port)
{
    if (! readListen (settings.metricsListen, host, port))
        return "--metrics-listen takes HOST:PORT, not '" + settings.metricsListen + "'";

    auto loopback = false;
    auto problem = checkLoopback (host, loopback);

    if (problem.empty() && ! loopback && ! settings.metricsPublic)
        problem = "--metrics-listen " + settings.metricsListen +
                  " is not a loopback address: give --metrics-public too to serve the metrics there";

    return problem;
}

// On SIGHUP: the keys of the products as they are now, or, when one cannot be loaded, the keys the
// signer had, for every product, until the vendor mends it and sends SIGHUP again.
void loadKeysAgain (RemoteSigner& keys)
{
    std::string problem;
    size_t products = 0;
    auto loaded = false;

    try
    {
        loaded = keys.load (problem, products);
    }
    catch (const std::exception& failure)
    {
        problem = std::string ("the signer's reply cannot be read: ") + failure.what();
    }

    metrics().keysLoaded (loaded);
    logLine ("rsahex-unlockd: SIGHUP: " +
             (loaded ? "keys loaded for " + std::to_string (products) + (products == 1 ? " product" : " products")
                     : "keys kept as they were: " + logField (problem)));
}

// A file the network side cannot open once it has given up root: the reason says whose it must be.
std::string asNetworkUser (const std::string& problem, const std::optional<NetworkUser>& user)
{
    if (! user || (problem.find ("Permission denied") == std::string::npos &&
                   problem.find ("readonly database") == std::string::npos))
        return problem;

    return problem + " (the network side runs as " + user->name + ", started as root: the database, the log and " +
           "their folders must be " + user->name + "'s)";
}

std::string checkKeepDays (const ServeSettings& settings)
{
    if (settings.keepDays < 1 || settings.keepDays > 36500 ||
        (settings.keepAuditDays && (*settings.keepAuditDays < 1 || *settings.keepAuditDays > 36500)))
        return "--keep-days and --keep-audit-days take a whole number of days from 1 to 36500";

    return {};
}
} // namespace

int serve (const ServeSettings& settings)
{
    std::string host;
    auto port = 0;
    auto loopback = false;

    if (! readListen (settings.listen, host, port))
        return complain ("--listen takes HOST:PORT, not '" + settings.listen + "'");

    auto problem = checkLoopback (host, loopback);

    if (! problem.empty())
        return complain (problem);

    auto tls = ! settings.tlsCert.empty() || ! settings.tlsKey.empty();

    if (tls && (settings.tlsCert.empty() || settings.tlsKey.empty()))
        return complain ("--tls-cert and --tls-key go together");

    // Products send the password in the request.
    if (! loopback && ! tls && settings.proxies.empty())
        return complain ("plain HTTP carries the passwords in the clear: listen on a loopback address, or give "
                         "--tls-cert FILE --tls-key FILE, or --behind-proxy ADDRESS when a TLS proxy is in front");

    std::string metricsHost;
    auto metricsPort = 0;

    if (! settings.metricsListen.empty() &&
        ! (problem = checkMetricsListen (settings, metricsHost, metricsPort)).empty())
        return complain (problem);

    if (! (problem = checkKeepDays (settings)).empty())
        return complain (problem);

    if (settings.deactivations < 0 || settings.deactivations > 1000)
        return complain ("--deactivations takes a whole number of machines from 0 to 1000");

    // Started by root, the network side runs as a user of its own, which must be there before anything
    // starts. Both sides find PostgreSQL's ~/.pgpass in that user's home.
    std::optional<NetworkUser> networkUser;

    if (geteuid() == 0)
    {
        networkUser.emplace();
        auto name = settings.networkUser.empty() ? std::string (defaultNetworkUser) : settings.networkUser;

        if (! (problem = findNetworkUser (name, *networkUser)).empty())
            return complain (problem);

        setenv ("HOME", networkUser->home.c_str(), 1);
    }
    else if (! settings.networkUser.empty())
        return complain ("--network-user needs a start as root, which alone can run the network side as another user");

    // The first check of an unknown address makes the hash it is checked against: not in a request.
    if (! startPasswords() || checkPassword ("", nullptr) != PasswordCheck::differs)
        return complain ("cannot start libsodium");

    watchPasswordChecks ([] (double seconds) { metrics().observePasswordCheck (seconds); });

    // A rotation's SIGHUP while the server starts finds no log to reopen yet, and must not end it.
    std::signal (SIGHUP, SIG_IGN);

    // The keys are the signer's alone. It starts before any connection, thread or secret of this
    // process (the relay's password and the TLS key are read after it), and neither process may be
    // dumped or traced by its user, nor gain privileges by running a program.
    prctl (PR_SET_DUMPABLE, 0);
    prctl (PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    auto signer = startSigner (settings.database, networkUser, problem);

    if (signer == nullptr)
        return complain (problem);

    auto& keys = *signer;
    auto mailSettings = settings.mail;
    problem = checkMailSettings (mailSettings);

    if (! problem.empty())
        return complain (problem);

    // Thousands of waiting connections each hold a descriptor.
    rlimit files {};

    if (getrlimit (RLIMIT_NOFILE, &files) != 0)
        return complain (std::string ("cannot read the limit on open files: ") + std::strerror (errno));

    // Refused (a container's own limit, say): the connections are bounded by the limit there is.
    if (files.rlim_cur < files.rlim_max)
    {
        auto raised = files;
        raised.rlim_cur = files.rlim_max;

        if (setrlimit (RLIMIT_NOFILE, &raised) == 0)
            files = raised;
    }

    HttpLimits limits;
    limits.bodyBytes = longestBody;
    // A shop's event carries the whole order, and FastSpring posts several at once.
    limits.largerBodiesUnder = "/webhooks/";
    limits.largerBodyBytes = 262144;
    limits.connections = std::min<size_t> (limits.connections, files.rlim_cur > 256 ? files.rlim_cur - 128 : 128);
    // As many password checks at once as there are cores to make them, and a short queue beyond:
    // a request that would wait longer is told at once to try again.
    limits.workers = std::max (8u, std::thread::hardware_concurrency()) - 1;
    limits.queued = 4 * limits.workers;
    HttpServer server (limits, settings.proxies);
    int bound = 0;
    problem = server.listen (host, port, { settings.tlsCert, settings.tlsKey, intermediateSuites }, bound);

    if (! problem.empty())
        return complain (problem.rfind ("cannot ", 0) == 0 ? problem
                                                           : "cannot listen on " + settings.listen + ": " + problem);

    // The metrics answer a few scrapers: a few connections and threads.
    HttpLimits metricsLimits;
    metricsLimits.connections = 16;
    metricsLimits.connectionsPerAddress = 16;
    metricsLimits.workers = 1;
    metricsLimits.queued = 4;
    HttpServer metricsServer (metricsLimits, {});
    auto metricsBound = 0;

    if (! settings.metricsListen.empty())
    {
        problem = metricsServer.listen (metricsHost, metricsPort, {}, metricsBound);

        if (! problem.empty())
            return complain (problem.rfind ("cannot ", 0) == 0
                                 ? problem
                                 : "cannot listen on " + settings.metricsListen + ": " + problem);
    }

    // The ports are bound and the TLS key read: from here on the network side holds no privilege,
    // and opens the database and the log as its own user.
    if (networkUser && ! (problem = becomeNetworkUser (*networkUser)).empty())
        return complain ("the network side " + problem);

    std::string mismatch;

    try
    {
        threadDatabase = openDatabase (settings.database, IfMissing::refuse);
        LicenceStore store (*threadDatabase, "server");
        store.migrate();
        size_t products = 0;

        if (! keys.load (problem, products))
            return complain (problem);

        metrics().keysLoaded (true);
    }
    catch (const SchemaMismatch& failure)
    {
        // The clients are told to try again later, as they will be by the newer server; the log
        // says so once the server listens.
        mismatch = failure.what();
    }
    catch (const DatabaseError& failure)
    {
        return complain (asNetworkUser (failure.what(), networkUser));
    }

    // From here on the log is the file, if there is one: what went wrong before is on standard error.
    if (! settings.log.empty() && ! (problem = openLogFile (settings.log)).empty())
        return complain (asNetworkUser (problem, networkUser));

    logLine ("rsahex-unlockd: listening on " + host + ":" + std::to_string (bound) + (tls ? " with TLS" : ""));

    if (! settings.metricsListen.empty())
        logLine ("rsahex-unlockd: metrics on " + metricsHost + ":" + std::to_string (metricsBound));

    if (! networkUser)
        logLine (unseparatedWarning());

    if (! mismatch.empty())
        adviseOnce (mismatch);

    // The signals wait for a thread of their own; the server's threads never take them.
    sigset_t signals;
    sigemptyset (&signals);
    sigaddset (&signals, SIGTERM);
    sigaddset (&signals, SIGINT);
    sigaddset (&signals, SIGHUP);
    pthread_sigmask (SIG_BLOCK, &signals, nullptr);
    std::signal (SIGHUP, SIG_DFL); // blocked, so it waits for sigwait
    std::signal (SIGPIPE, SIG_IGN);

    std::atomic<bool> signalled { false };
    std::thread stopper (
        [&]
        {
            auto received = 0;

            // SIGHUP: the log was rotated, and is opened again under its name; then the products' keys
            // are loaded again.
            while (sigwait (&signals, &received) == 0 && received == SIGHUP)
            {
                auto reopened = reopenLogFile();
                logLine (reopened.empty()
                             ? "rsahex-unlockd: SIGHUP: " +
                                   std::string (settings.log.empty() ? "no log file to reopen" : "log reopened")
                             : "rsahex-unlockd: SIGHUP: " + reopened);
                loadKeysAgain (keys);
            }

            signalled = true;
            server.stop();
            metricsServer.stop();
        });

    std::unique_ptr<Mailer> mailer;

    if (! mailSettings.smtp.empty())
        mailer = std::make_unique<Mailer> (mailSettings, settings.database);

    HealthProbe probe (settings.database);
    Pruner pruner (settings.database, settings.keepDays, settings.keepAuditDays);
    ResetRequests resets (settings.database);
    Service service { settings, *signer, probe, resets };
    std::thread metricsThread;

    if (! settings.metricsListen.empty())
        metricsThread = std::thread (
            [&]
            {
                HttpHandlers answering { [&] (const HttpRequest& request)
                                         { return answerMetrics (request, settings, server); },
                                         [] (int status, const std::string&, const std::string&)
                                         {
                                             HttpReply reply;
                                             reply.status = status;
                                             return reply;
                                         },
                                         [] (const HttpRequest&, const HttpReply&) {} };
                metricsServer.run (answering);
            });

    HttpHandlers handlers { [&] (const HttpRequest& request) { return answer (request, service); }, refusal,
                            logRequest };
    auto served = server.run (handlers);
    metricsServer.stop();

    if (metricsThread.joinable())
        metricsThread.join();

    mailer.reset();

    // Wakes the stopper when the server stopped by itself.
    if (! signalled)
        pthread_kill (stopper.native_handle(), SIGTERM);

    stopper.join();
    logLine ("rsahex-unlockd: stopped");
    return served ? 0 : 1;
}
} // namespace rsahex
