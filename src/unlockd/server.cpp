// The HTTP side: settings checked before the first request, bodies bounded, a connection to the
// database for each worker thread, one log line a request, and a clean stop on a signal.
#include "server.h"

#include "api.h"
#include "client_address.h"
#include "key_loading.h"
#include "key_text.h"
#include "passwords.h"
#include "replies.h"
#include "signer.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <netdb.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/prctl.h>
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

// What the handler saw of a request, for the logger that runs after it on the same thread.
struct RequestLog
{
    UnlockRequest request;
    std::string client, outcome;
};

thread_local RequestLog requestLog;

void logRequest (const httplib::Request& request, const httplib::Response& response)
{
    auto& seen = requestLog;
    auto client = seen.client.empty() ? request.remote_addr : seen.client;
    auto line = utcText ((long long) std::time (nullptr), isoTime) + " " + shown (client) + " " +
                shown (request.method) + " " + shown (request.path) + " " + std::to_string (response.status) +
                " product=\"" + shown (seen.request.product) + "\" email=\"" + shown (seen.request.email) +
                "\" machine=\"" + shown (seen.request.machine) + "\" " +
                (seen.outcome.empty() ? "-" : shown (seen.outcome)) + "\n";
    std::fputs (line.c_str(), stderr);
    requestLog = RequestLog();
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

// The address a request came from: every X-Forwarded-For line counts, and only on a connection
// from one of the proxies.
std::string clientOf (const httplib::Request& request, const ServeSettings& settings)
{
    std::vector<std::string> lines;
    auto range = request.headers.equal_range ("X-Forwarded-For");

    for (auto line = range.first; line != range.second; ++line)
        lines.push_back (line->second);

    return clientAddress (request.remote_addr, lines, settings.proxies);
}

// Over plain HTTP, only a proxy or this machine may send a password or a token.
bool inTheClear (const httplib::Request& request, const ServeSettings& settings)
{
    return settings.tlsCert.empty() && ! isLoopbackAddress (request.remote_addr) &&
           ! isProxy (request.remote_addr, settings.proxies);
}

thread_local std::unique_ptr<Database> threadDatabase;

Database& connection (const std::string& where)
{
    if (threadDatabase == nullptr)
        threadDatabase = openDatabase (where);

    return *threadDatabase;
}

Reply answer (const httplib::Request& request, const ServeSettings& settings, KeySigner& keys)
{
    auto& seen = requestLog;
    seen.client = clientOf (request, settings);

    if (inTheClear (request, settings))
        return refuse (403, "plain-http");

    auto problem = readUnlockRequest (request.body, seen.request);

    if (! problem.empty())
    {
        clearText (seen.request.password);
        return refuse (400, problem);
    }

    try
    {
        LicenceStore store (connection (settings.database), "client:" + seen.client);
        auto result = unlock (store, keys, seen.request, seen.client, (long long) std::time (nullptr));
        clearText (seen.request.password);
        return replyTo (result);
    }
    catch (const DatabaseError& failure)
    {
        clearText (seen.request.password);
        // A connection that failed may be broken, or left inside a transaction: the thread's next
        // request opens a new one.
        threadDatabase.reset();
        return refuse (503, std::string ("database: ") + failure.what());
    }
    catch (const std::exception& failure)
    {
        clearText (seen.request.password);
        return refuse (500, std::string ("failed: ") + failure.what());
    }
}

// The vendor's API, on the same listener and the same connections.
ApiReply answerVendor (const httplib::Request& request, const ServeSettings& settings)
{
    requestLog.client = clientOf (request, settings);

    if (inTheClear (request, settings))
        return apiError (403, "plain-http", "use HTTPS: a token may not travel in the clear");

    ApiRequest asked { request.method,
                       request.path,
                       request.body,
                       request.get_header_value ("Authorization"),
                       request.get_header_value ("Idempotency-Key"),
                       { request.params.begin(), request.params.end() } };

    try
    {
        return answerApi (asked, connection (settings.database), (long long) std::time (nullptr));
    }
    catch (const DatabaseError& failure)
    {
        threadDatabase.reset();
        auto reply = apiError (503, "unavailable", "the database cannot answer now; try again later");
        reply.outcome = std::string ("database: ") + failure.what();
        return reply;
    }
    catch (const std::exception& failure)
    {
        auto reply = apiError (500, "failed", "the server failed; try again later");
        reply.outcome = std::string ("failed: ") + failure.what();
        return reply;
    }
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

    std::unique_ptr<httplib::Server> server;

    if (tls)
    {
        auto secure = std::make_unique<httplib::SSLServer> (settings.tlsCert.c_str(), settings.tlsKey.c_str());

        // TLS 1.2 and up, and with 1.2 only forward-secret AEAD suites (Mozilla's "intermediate").
        if (secure->is_valid() && (SSL_CTX_set_min_proto_version (secure->ssl_context(), TLS1_2_VERSION) != 1 ||
                                   SSL_CTX_set_cipher_list (secure->ssl_context(), intermediateSuites) != 1))
            return complain ("cannot set the TLS suites");

        server = std::move (secure);
    }
    else
    {
        server = std::make_unique<httplib::Server>();
    }

    if (! server->is_valid())
        return complain ("cannot use the certificate " + settings.tlsCert + " with the key " + settings.tlsKey);

    server->set_payload_max_length (longestBody);
    server->set_read_timeout (5);
    server->set_write_timeout (5);
    server->set_keep_alive_max_count (20);
    // A stop waits for idle connections to time out.
    server->set_keep_alive_timeout (1);
    server->set_logger (logRequest);
    server->Post ("/unlock",
                  [&] (const httplib::Request& request, httplib::Response& response)
                  {
                      auto reply = answer (request, settings, keys);
                      requestLog.outcome = reply.outcome;
                      response.status = reply.status;
                      response.set_content (reply.xml, "text/xml; charset=utf-8");
                  });

    auto vendor = [&] (const httplib::Request& request, httplib::Response& response)
    {
        auto reply = answerVendor (request, settings);
        requestLog.outcome = reply.outcome;
        response.status = reply.status;

        if (! reply.body.empty())
            response.set_content (reply.body, "application/json");
    };

    // What the library refuses before a handler runs (a body too large, a request it cannot read) is an
    // error of the API's own form there too.
    server->set_error_handler (httplib::Server::HandlerWithResponse (
        [] (const httplib::Request& request, httplib::Response& response)
        {
            if (request.path.rfind ("/api/v1/", 0) != 0 || ! response.body.empty())
                return httplib::Server::HandlerResponse::Unhandled;

            auto tooLarge = response.status == 413;
            auto refused = apiError (response.status, tooLarge ? "too-large" : "invalid",
                                     tooLarge ? "the body is larger than 8192 bytes" : "the request cannot be read");
            response.set_content (refused.body, "application/json");
            return httplib::Server::HandlerResponse::Handled;
        }));
    server->Get ("/api/v1/.*", vendor);
    server->Post ("/api/v1/.*", vendor);
    server->Put ("/api/v1/.*", vendor);
    server->Patch ("/api/v1/.*", vendor);
    server->Delete ("/api/v1/.*", vendor);

    // The signals wait for a thread of their own, which stops the server between requests.
    sigset_t signals;
    sigemptyset (&signals);
    sigaddset (&signals, SIGTERM);
    sigaddset (&signals, SIGINT);
    pthread_sigmask (SIG_BLOCK, &signals, nullptr);
    std::signal (SIGPIPE, SIG_IGN);

    // The library listens with a backlog of 5, and a burst of products connecting at once would find
    // the queue full: the socket is noted as it is made, and its backlog raised once it listens.
    auto listening = -1;
    server->set_socket_options (
        [&] (socket_t socket)
        {
            // Not the library's SO_REUSEPORT: a second server on the port would share its traffic
            // unseen. SO_REUSEADDR lets a restart listen again at once.
            auto on = 1;
            setsockopt (socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof (on));

            // The library writes a reply's head and body apart: with Nagle's algorithm the body then
            // waits for the client's delayed acknowledgement, 40 ms a request. Accepted connections
            // take the option from the listening socket.
            setsockopt (socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof (on));
            listening = socket;
        });

    auto bound = port == 0 ? server->bind_to_any_port (host) : (server->bind_to_port (host, port) ? port : -1);

    if (bound < 0 || listen (listening, SOMAXCONN) != 0)
        return complain ("cannot listen on " + settings.listen + ": " + std::strerror (errno));

    std::fprintf (stderr, "rsahex-unlockd: listening on %s:%d%s\n", host.c_str(), bound, tls ? " with TLS" : "");

    std::atomic<bool> signalled { false };
    std::thread stopper (
        [&]
        {
            auto received = 0;
            sigwait (&signals, &received);
            signalled = true;
            server->stop();
        });

    auto served = server->listen_after_bind();

    // Wakes the stopper when the server stopped by itself.
    if (! signalled)
        pthread_kill (stopper.native_handle(), SIGTERM);

    stopper.join();
    std::fprintf (stderr, "rsahex-unlockd: stopped\n");
    return served ? 0 : 1;
}
} // namespace rsahex
