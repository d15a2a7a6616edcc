// The process's life: the settings checked, the signer started, the privileges given up, the
// listeners, the threads, and a clean stop on a signal; SIGHUP reopens the log and loads the keys.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "server.h"

#include "http_server.h"
#include "key_folder.h"
#include "licence_store.h"
#include "log_file.h"
#include "mail/reset_requests.h"
#include "metrics.h"
#include "passwords.h"
#include "plain_text.h"
#include "privileges.h"
#include "reply_forms.h"
#include "routes.h"
#include "settings_checks.h"
#include "signer.h"
#include "thread_database.h"
#include "upkeep.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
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
} // namespace

int serve (const ServeSettings& settings)
{
    Endpoints endpoints;
    auto problem = checkSettings (settings, endpoints);

    if (! problem.empty())
        return complain (problem);

    auto& host = endpoints.host;
    auto& metricsHost = endpoints.metricsHost;
    auto tls = endpoints.tls;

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
    KeyFolder keyFolder;

    if (! settings.keys.empty() &&
        ! (problem = openKeyFolder (settings.keys, networkUser.has_value(), keyFolder)).empty())
        return complain (problem);

    auto signer = startSigner (settings.database, networkUser, keyFolder, problem);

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
    // A worker a core but the one of the event loop, and 7 at the least: a request waits on the
    // database or the signer as often as it computes. A short queue beyond them: a request that
    // would wait longer is told at once to try again.
    limits.workers = std::max (8u, std::thread::hardware_concurrency()) - 1;
    limits.queued = 4 * limits.workers;
    HttpServer server (limits, settings.proxies);
    int bound = 0;
    problem = server.listen (host, endpoints.port, { settings.tlsCert, settings.tlsKey, intermediateSuites }, bound);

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
        problem = metricsServer.listen (metricsHost, endpoints.metricsPort, {}, metricsBound);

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
        LicenceStore store (uncheckedConnection (settings.database), "server");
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
    else if (settings.keys.empty())
        logLine (noKeyFolderWarning());

    if (! mismatch.empty())
        adviseOnce (mismatch);

    // The signals wait for a thread of their own; the server's threads never take them.
    sigset_t signals;
    sigemptyset (&signals);
    sigaddset (&signals, SIGTERM);
    sigaddset (&signals, SIGINT);
    sigaddset (&signals, SIGHUP);
    pthread_sigmask (SIG_BLOCK, &signals, nullptr);
    std::signal (SIGHUP, SIG_DFL); // blocked, so it waits for sigwaitinfo
    std::signal (SIGPIPE, SIG_IGN);

    std::atomic<bool> signalled { false };
    std::thread stopper (
        [&]
        {
            siginfo_t received {};

            // SIGHUP: the log was rotated, and is opened again under its name; then, when the signer
            // passed it on after loading the products' keys, what the load came to. One sent to this
            // process alone loads nothing, and says so: the vendor who sent it after product update
            // is not told that a new key signs while the old one still does.
            for (;;)
            {
                auto got = sigwaitinfo (&signals, &received);

                if (got < 0 && errno == EINTR)
                    continue;

                if (got != SIGHUP)
                    break;

                auto reopened = reopenLogFile();
                logLine (reopened.empty()
                             ? "rsahex-unlockd: SIGHUP: " +
                                   std::string (settings.log.empty() ? "no log file to reopen" : "log reopened")
                             : "rsahex-unlockd: SIGHUP: " + reopened);

                if (received.si_code == SI_USER && received.si_pid == keys.process())
                    loadKeysAgain (keys);
                else
                    logLine ("rsahex-unlockd: SIGHUP: no keys loaded: only a SIGHUP to the signing process loads "
                             "them (pkill -HUP --parent " +
                             std::to_string (getpid()) + ")");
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
