// The HTTP side: settings checked before the first request, bodies bounded, a connection to the
// database for each worker thread, one log line a request, and a clean stop on a signal.
#include "server.h"

#include "account_pages.h"
#include "api.h"
#include "client_address.h"
#include "http_server.h"
#include "key_loading.h"
#include "key_text.h"
#include "passwords.h"
#include "replies.h"
#include "reset_requests.h"
#include "signer.h"
#include "webhook_events.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <netdb.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <thread>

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

int complain (const std::string& message)
{
    std::fprintf (stderr, "rsahex-unlockd: %s\n", message.c_str());
    return 1;
}

// A log field as text that a terminal or a log reader cannot take for anything else.
std::string shown (const std::string& text)
{
    std::string result;

    for (size_t i = 0; i < text.size() && i < 256; ++i)
    {
        auto c = (unsigned char) text[i];

        if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\')
        {
            char escaped[8];
            std::snprintf (escaped, sizeof (escaped), "\\x%02x", c);
            result += escaped;
        }
        else
        {
            result += (char) c;
        }
    }

    return text.size() > 256 ? result + "..." : result;
}

void logRequest (const HttpRequest& request, const HttpReply& reply)
{
    auto orDash = [] (const std::string& text) { return text.empty() ? std::string ("-") : shown (text); };
    auto line = utcText ((long long) std::time (nullptr), isoTime) + " " + shown (reply.client) + " " +
                orDash (request.method) + " " + orDash (request.path) + " " + std::to_string (reply.status) +
                " product=\"" + shown (reply.product) + "\" email=\"" + shown (reply.email) + "\" machine=\"" +
                shown (reply.machine) + "\" " + orDash (reply.outcome) + "\n";
    std::fputs (line.c_str(), stderr);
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

Database& connection (const std::string& where)
{
    if (threadDatabase == nullptr)
        threadDatabase = openDatabase (where);

    return *threadDatabase;
}

// A connection that failed may be broken, or left inside a transaction: the thread's next request
// opens a new one. The reply says the server cannot answer now; the log, why.
HttpReply databaseFailed (HttpReply reply, const DatabaseError& failure)
{
    threadDatabase.reset();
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

    if (! problem.empty())
    {
        reply = xmlReply (refuse (400, problem));
    }
    else
    {
        try
        {
            LicenceStore store (connection (settings.database), "client:" + client);
            reply = xmlReply (replyTo (unlock (store, keys, asked, client, (long long) std::time (nullptr))));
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
        case StoreOutcome::refundedBefore:
            return "refunded-before";
    }

    return "unknown";
}

// A shop's event: checked against the shop's secret, then acted on once. A refusal changes nothing,
// and an offer not known yet is refused, so that the shop's retry succeeds once it is added.
HttpReply answerWebhook (const HttpRequest& request, const ServeSettings& settings, const std::string& shop)
{
    if (shop != "stripe" && shop != "lemonsqueezy" && shop != "generic")
        return jsonReply (apiError (404, "not-found", "no webhook " + request.path));

    if (inTheClear (request, settings))
        return jsonReply (apiError (403, "plain-http", "use HTTPS: a purchase may not travel in the clear"));

    try
    {
        auto now = (long long) std::time (nullptr);
        LicenceStore store (connection (settings.database), "store:" + shop);
        auto secret = store.storeSecret (shop);

        if (! secret)
        {
            auto reply = jsonReply (apiError (404, "no-secret", "no signing secret is set for " + shop));
            reply.outcome = "no-secret";
            return reply;
        }

        auto reading = readWebhook (
            shop, *secret, request.header (shop == "stripe" ? "stripe-signature" : "x-signature"), request.body, now);
        clearText (*secret);
        HttpReply reply;

        if (reading.verdict == WebhookReading::Verdict::refuse)
        {
            reply = jsonReply (apiError (reading.status, reading.problem, "the event is refused: " + reading.problem));
        }
        else if (reading.verdict == WebhookReading::Verdict::ignore)
        {
            reply = jsonReply ({ 200, nlohmann::json { { "outcome", "ignored" } }.dump(), {} });
            reply.outcome = "ignored: " + reading.problem;
        }
        else
        {
            auto result = store.act (reading.event, now);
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
    catch (const DatabaseError& failure)
    {
        return databaseFailed (unavailable(), failure);
    }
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
        return answerAccount (request, connection (settings.database), keys, pages, client,
                              (long long) std::time (nullptr));
    }
    catch (const DatabaseError& failure)
    {
        return databaseFailed (accountFailure (503), failure);
    }
}

HttpReply answer (const HttpRequest& request, const ServeSettings& settings, KeySigner& keys, ResetRequests& resets)
{
    auto client = clientAddress (request.peer, request.headerLines ("x-forwarded-for"), settings.proxies);
    HttpReply reply;
    auto method = request.method;

    if (request.path == "/unlock" && method == "POST")
        reply = answerUnlock (request, settings, keys, client);
    else if ((request.path == "/account" || request.path.rfind ("/account/", 0) == 0) &&
             (method == "GET" || method == "POST"))
        reply = answerCustomer (request, settings, keys, resets, client);
    else if (request.path.rfind ("/webhooks/", 0) == 0 && method == "POST")
        reply = answerWebhook (request, settings, request.path.substr (10));
    else if (isApi (request.path) &&
             (method == "GET" || method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE"))
        reply = answerVendor (request, settings);
    else
        reply.status = 404;

    reply.client = client;
    return reply;
}

// What the HTTP layer refuses before a request is read whole, in the form its path's clients read.
HttpReply refusal (int status, const std::string& path, const std::string& outcome)
{
    if (path.rfind ("/account/", 0) == 0)
        return accountFailure (status);

    if (! isApi (path) && path.rfind ("/webhooks/", 0) != 0)
        return xmlReply (refuse (status, outcome));

    static const std::map<int, std::pair<const char*, const char*>> errors = {
        { 400, { "invalid", "the request cannot be read" } },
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

    auto mailSettings = settings.mail;
    problem = checkMailSettings (mailSettings);

    if (! problem.empty())
        return complain (problem);

    // The first check of an unknown address makes the hash it is checked against: not in a request.
    if (! startPasswords() || checkPassword ("", nullptr) != PasswordCheck::differs)
        return complain ("cannot start libsodium");

    // The keys are the signer's alone. It starts before any connection or thread of this process, and
    // neither process may be dumped or traced by its user, nor gain privileges by running a program.
    prctl (PR_SET_DUMPABLE, 0);
    prctl (PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    auto signer = startSigner (settings.database, problem);

    if (signer == nullptr)
        return complain (problem);

    auto& keys = *signer;

    try
    {
        LicenceStore store (connection (settings.database), "server");
        store.migrate();

        for (auto& product : store.products())
            if (! keys.canSign (store, product.id, problem))
                return complain ("product " + product.id + ": " + problem);
    }
    catch (const DatabaseError& failure)
    {
        return complain (failure.what());
    }

    // Thousands of waiting connections each hold a descriptor.
    rlimit files {};

    if (getrlimit (RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max)
    {
        files.rlim_cur = files.rlim_max;
        setrlimit (RLIMIT_NOFILE, &files);
    }

    HttpLimits limits;
    limits.bodyBytes = longestBody;
    // A shop's event carries the whole order.
    limits.largerBodiesUnder = "/webhooks/";
    limits.largerBodyBytes = 65536;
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

    std::fprintf (stderr, "rsahex-unlockd: listening on %s:%d%s\n", host.c_str(), bound, tls ? " with TLS" : "");

    // The signals wait for a thread of their own; the server's threads never take them.
    sigset_t signals;
    sigemptyset (&signals);
    sigaddset (&signals, SIGTERM);
    sigaddset (&signals, SIGINT);
    pthread_sigmask (SIG_BLOCK, &signals, nullptr);
    std::signal (SIGPIPE, SIG_IGN);

    std::atomic<bool> signalled { false };
    std::thread stopper (
        [&]
        {
            auto received = 0;
            sigwait (&signals, &received);
            signalled = true;
            server.stop();
        });

    std::unique_ptr<Mailer> mailer;

    if (! mailSettings.smtp.empty())
        mailer = std::make_unique<Mailer> (mailSettings, settings.database);

    ResetRequests resets (settings.database);
    HttpHandlers handlers { [&] (const HttpRequest& request) { return answer (request, settings, keys, resets); },
                            refusal, logRequest };
    auto served = server.run (handlers);
    mailer.reset();

    // Wakes the stopper when the server stopped by itself.
    if (! signalled)
        pthread_kill (stopper.native_handle(), SIGTERM);

    stopper.join();
    std::fprintf (stderr, "rsahex-unlockd: stopped\n");
    return served ? 0 : 1;
}
} // namespace rsahex
