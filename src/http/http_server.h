// HTTP/1.1 for small requests: thousands of connections held cheaply on one event loop, every request
// bounded in size and in time, and the work done by a bounded pool of threads.
// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace rsahex
{
struct HttpLimits
{
    size_t headerBytes = 8192; // the request line and the header lines, together
    size_t headerLines = 64;
    size_t bodyBytes = 8192;
    std::string largerBodiesUnder; // a path prefix whose bodies may have up to largerBodyBytes
    size_t largerBodyBytes = 0;
    size_t connections = 4096;          // in all; near it, the longest idle are closed for new ones
    size_t connectionsPerAddress = 64;  // from one peer other than a proxy
    size_t connectionsPerNetwork = 256; // from the peers of one IPv4 /24 or IPv6 /64, proxies aside
    int requestSeconds = 10;            // for a whole request, from its first byte
    size_t requestBytesPerSecond = 500; // the least rate of a request after its first second
    int idleSeconds = 5;                // between requests on a kept-alive connection
    int writeSeconds = 10;              // for a whole reply
    int stopSeconds = 10;               // from SIGTERM to the end
    size_t workers = 8;
    size_t queued = 32; // requests waiting for a worker; more are refused with 503 at once
};

struct HttpRequest
{
    std::string id;                                 // random, sent back as X-Request-Id
    std::chrono::steady_clock::time_point received; // its first byte, or the connection's start

    std::string peer;                                         // the connection's address
    std::string method, path;                                 // the path percent-decoded
    std::multimap<std::string, std::string> query;            // decoded as a form is
    std::vector<std::pair<std::string, std::string>> headers; // names in lower case, in order
    std::string body;

    std::string header (const std::string& lowerCaseName) const; // the first line's value, or empty
    std::vector<std::string> headerLines (const std::string& lowerCaseName) const;
};

struct HttpReply
{

    int status = 200;
    std::string contentType, body;
    std::vector<std::pair<std::string, std::string>> headers; // more header lines

    // For the log line.
    std::string client, product, email, machine, outcome;

    // Counted like any other, but without a line of its own: one of a flood's connections closed
    // without an answer, whose count the HTTP layer logs once a second.
    bool unlogged = false;

    // A body too large to hold, made as it is sent: when set, body is not sent, and this runs on the
    // worker thread once the head is sent, giving each piece to write, which returns once the client has
    // taken it (false when it never will: stop making more). The body is sent chunked, and a stream
    // that throws ends the connection without the last chunk, so that the client sees it cut short.
    using PieceWriter = std::function<bool (const std::string& piece)>;
    std::function<void (const PieceWriter& write)> stream;

    // Runs once the reply is written, or could not be: work that the reply's time must not show.
    std::function<void()> afterSent;
};

struct HttpHandlers
{
    // Runs on a worker thread.
    std::function<HttpReply (const HttpRequest&)> answer;

    // A request refused before it was read whole: the reply for its path, made at once.
    std::function<HttpReply (int status, const std::string& path, const std::string& outcome)> refuse;

    // One line for every request answered or refused.
    std::function<void (const HttpRequest&, const HttpReply&)> log;
};

struct TlsFiles
{
    std::string certificate, key; // both empty for plain HTTP
    std::string suites;
};

class HttpServer
{
public:
    HttpServer (const HttpLimits& limits, std::set<std::string> proxies);
    ~HttpServer();

    // Listens; the problem as one line, or empty. The port is the one bound.
    std::string listen (const std::string& host, int port, const TlsFiles& tls, int& boundPort);

    // Serves until stop() is called from any thread; false when the loop failed.
    bool run (const HttpHandlers& handlers);

    // Stops accepting, closes the connections that wait for a request, answers what was accepted, and
    // ends within the limit's seconds whatever the clients do.
    void stop();

    // For the metrics, from any thread.
    size_t openConnections() const;
    size_t queuedRequests() const;

    struct State;

private:
    std::unique_ptr<State> state;
};
} // namespace rsahex
