// Connections on one event loop (Boost.Asio), each request read by Boost.Beast's parser within our
// bounds and deadlines, and answered by a bounded pool of worker threads.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "http_server.h"

#include "log_file.h"
#include "percent_decoding.h"
#include "refusal_lines.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <openssl/rand.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

namespace rsahex
{
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace
{
using Parser = http::request_parser<http::string_body>;
using Response = http::response<http::string_body>;
using Clock = std::chrono::steady_clock;

// A buffer that counts the bytes that came into it, which Beast's reading commits as they arrive.
class Buffer : public beast::flat_buffer
{
public:
    using beast::flat_buffer::flat_buffer;

    void commit (std::size_t bytes)
    {
        beast::flat_buffer::commit (bytes);
        received += bytes;
    }

    std::uint64_t received = 0;
};

// How long a refused connection's client has to read the refusal while the rest of what it sent is
// read and thrown away: closing with unread bytes would reset the connection before it could.
constexpr auto lingering = std::chrono::seconds (2);

// How long a request may take before it must keep up the least rate: time enough for a slow network's
// first packets.
constexpr auto rateAfter = std::chrono::seconds (1);

// How long a request that was arriving when the server was told to stop may take to arrive whole.
constexpr auto stopGrace = std::chrono::seconds (2);

// Jobs for a fixed number of threads, refused at once when as many as the queue holds are waiting.
class WorkQueue
{
public:
    void start (size_t workers, size_t capacity)
    {
        limit = capacity;

        for (size_t i = 0; i < workers; ++i)
            threads.emplace_back ([this] { work(); });
    }

    bool push (std::function<void()> job)
    {
        std::lock_guard<std::mutex> lock (mutex);

        if (closed || jobs.size() >= limit)
            return false;

        jobs.push_back (std::move (job));
        ready.notify_one();
        return true;
    }

    // The threads finish the job in hand and end; jobs not begun are dropped.
    void close()
    {
        {
            std::lock_guard<std::mutex> lock (mutex);
            closed = true;
            ready.notify_all();
        }

        for (auto& thread : threads)
            thread.join();

        threads.clear();
        jobs.clear();
    }

    size_t waiting()
    {
        std::lock_guard<std::mutex> lock (mutex);
        return jobs.size();
    }

private:
    void work()
    {
        for (;;)
        {
            std::function<void()> job;

            {
                std::unique_lock<std::mutex> lock (mutex);
                ready.wait (lock, [this] { return closed || ! jobs.empty(); });

                if (closed)
                    return;

                job = std::move (jobs.front());
                jobs.pop_front();
            }

            job();
        }
    }

    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::function<void()>> jobs;
    std::vector<std::thread> threads;
    size_t limit = 0;
    bool closed = false;
};

// A path or a query's text decoded; false on a broken escape or a NUL.
bool decode (std::string_view text, bool plusIsSpace, std::string& decoded)
{
    return percentDecode (text, plusIsSpace, decoded) && decoded.find ('\0') == std::string::npos;
}

bool readQuery (std::string_view text, std::multimap<std::string, std::string>& query)
{
    while (! text.empty())
    {
        auto end = text.find ('&');
        auto pair = text.substr (0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr (end + 1);

        if (pair.empty())
            continue;

        auto equals = pair.find ('=');
        std::string name, value;

        if (! decode (pair.substr (0, equals), true, name) ||
            ! decode (equals == std::string_view::npos ? std::string_view() : pair.substr (equals + 1), true, value))
            return false;

        query.emplace (std::move (name), std::move (value));
    }

    return true;
}

std::string lowerCase (std::string_view text)
{
    std::string lower (text);

    for (auto& c : lower)
        c = (char) std::tolower ((unsigned char) c);

    return lower;
}

asio::ip::address plainAddress (const asio::ip::address& address)
{
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4 (asio::ip::v4_mapped, address.to_v6());

    return address;
}

// The network an address is one of: its /24 for IPv4, its /64 for IPv6, which one holder of an
// address is as likely to have whole as one address.
std::string networkText (const asio::ip::address& address)
{
    if (address.is_v4())
        return asio::ip::make_network_v4 (address.to_v4(), 24).canonical().to_string();

    return asio::ip::make_network_v6 (address.to_v6(), 64).canonical().to_string();
}

// Random, so that it tells nothing of the request or of any secret.
std::string newRequestId()
{
    unsigned char bytes[8] {};
    RAND_bytes (bytes, sizeof (bytes));
    static const char digits[] = "0123456789abcdef";
    std::string id;

    for (auto byte : bytes)
        id += { digits[byte >> 4], digits[byte & 15] };

    return id;
}

class Session
{
public:
    virtual ~Session() = default;

    // On a stop: a connection that waits for a request, or is reading one, is closed.
    virtual void stopWaiting() = 0;

    // Closed to make room: one that still waits for a request, or is reading one.
    virtual void shed() = 0;

    // The network its peer counts against, for which of the connections is shed.
    virtual const std::string& network() const = 0;
};

using IdleList = std::list<Session*>;
} // namespace

std::string HttpRequest::header (const std::string& lowerCaseName) const
{
    for (auto& line : headers)
        if (line.first == lowerCaseName)
            return line.second;

    return {};
}

std::vector<std::string> HttpRequest::headerLines (const std::string& lowerCaseName) const
{
    std::vector<std::string> lines;

    for (auto& line : headers)
        if (line.first == lowerCaseName)
            lines.push_back (line.second);

    return lines;
}

struct HttpServer::State
{
    HttpLimits limits;
    std::set<std::string> proxies;
    HttpHandlers handlers;

    // What the connections share; they may end on any thread.
    std::mutex mutex;
    std::map<Session*, std::weak_ptr<Session>> live;
    std::map<std::string, size_t> fromAddress, fromNetwork;
    IdleList idle;     // the connections that wait for a request, the longest waiting first
    IdleList reading;  // those reading a request, the longest reading first
    size_t closed = 0; // live connections whose socket is closed already, which hold no descriptor

    std::optional<asio::ssl::context> tls;
    asio::io_context io { 1 };
    tcp::acceptor acceptor { io };
    asio::steady_timer pause { io }, stopTimer { io };
    WorkQueue queue;

    // The lines of connections closed without an answer, and the timer of their seconds' counts.
    RefusalLines refusalLines;
    asio::steady_timer refusalTimer { io };
    bool refusalTimerSet = false;

    std::atomic<bool> stopping { false };
    std::atomic<Clock::rep> refuseQueuedAfter { Clock::time_point::max().time_since_epoch().count() };
    Clock::time_point stopDeadline;

    void accept();
    void admit (tcp::socket socket);
    bool takeRoom (const std::string& peer, const std::string& network, std::shared_ptr<Session>& shed);
    size_t fromNetworkOf (const std::string& network) const;
    std::shared_ptr<Session> longestIdle (const std::string& network);
    std::shared_ptr<Session> crowdedReader (const std::string& network);
    void beginStop();
    void checkStopped();
    void awaitRefusalCounts();
};

namespace
{
template <class Stream>
class Connection : public Session, public std::enable_shared_from_this<Connection<Stream>>
{
public:
    static constexpr bool secure = ! std::is_same<Stream, beast::tcp_stream>::value;

    Connection (HttpServer::State& owner, tcp::socket socket, std::string address, std::string network)
        : server (owner), stream (makeStream (std::move (socket), owner)), peer (std::move (address)),
          peerNetwork (std::move (network))
    {
    }

    ~Connection() override
    {
        std::lock_guard<std::mutex> lock (server.mutex);
        server.live.erase (this);
        server.closed -= socketClosed;

        if (idleAt)
            server.idle.erase (*idleAt);

        if (readingAt)
            server.reading.erase (*readingAt);

        if (server.proxies.count (peer))
            return;

        if (--server.fromAddress[peer] == 0)
            server.fromAddress.erase (peer);

        if (--server.fromNetwork[peerNetwork] == 0)
            server.fromNetwork.erase (peerNetwork);
    }

    void start()
    {
        // The handshake and the first request share one deadline.
        tcp().expires_after (std::chrono::seconds (server.limits.requestSeconds));
        becomeIdle();

        if constexpr (secure)
            stream.async_handshake (asio::ssl::stream_base::server,
                                    [self = this->shared_from_this()] (error_code failure)
                                    {
                                        if (failure)
                                            return self->close();

                                        self->awaitFirstRequest();
                                    });
        else
            awaitFirstRequest();
    }

    void shed() override
    {
        if (idleAt)
            return close();

        if (readingAt)
        {
            logRefusal (503, "shed");
            close();
        }
    }

    const std::string& network() const override
    {
        return peerNetwork;
    }

    // A request begun before the stop has a moment more to arrive whole and be answered.
    void stopWaiting() override
    {
        if (phase == Phase::waiting)
            return close();

        if (phase != Phase::reading)
            return;

        grace.emplace (server.io);
        grace->expires_after (stopGrace);
        grace->async_wait (
            [self = this->shared_from_this()] (error_code cancelled)
            {
                if (! cancelled && self->phase == Phase::reading)
                    self->close();
            });
    }

private:
    enum class Phase
    {
        waiting,
        reading,
        working,
        writing,
        closing
    };

    static Stream makeStream (tcp::socket socket, HttpServer::State& owner)
    {
        if constexpr (secure)
            return Stream (std::move (socket), *owner.tls);
        else
            return Stream (std::move (socket));
    }

    beast::tcp_stream& tcp()
    {
        return beast::get_lowest_layer (stream);
    }

    // Empty lines before a request are let pass: JUCE's own HTTP code sends one after the body.
    void skipEmptyLines()
    {
        auto bytes = (const char*) buffer.data().data();
        size_t empty = 0;

        while (empty < buffer.size() && (bytes[empty] == '\r' || bytes[empty] == '\n'))
            ++empty;

        buffer.consume (empty);
    }

    // Idle until the first bytes of a request come: the first to be closed when room is wanted.
    void becomeIdle()
    {
        std::lock_guard<std::mutex> lock (server.mutex);

        if (! idleAt)
            idleAt = server.idle.insert (server.idle.end(), this);
    }

    void becomeBusy()
    {
        std::lock_guard<std::mutex> lock (server.mutex);

        if (idleAt)
            server.idle.erase (*idleAt);

        idleAt.reset();
    }

    void readingRequest (bool reading)
    {
        std::lock_guard<std::mutex> lock (server.mutex);

        if (readingAt)
            server.reading.erase (*readingAt);

        readingAt.reset();

        if (reading)
            readingAt = server.reading.insert (server.reading.end(), this);
    }

    // The first request keeps the connection's deadline, and, as one being read, its grace on a stop.
    void awaitFirstRequest()
    {
        phase = Phase::reading;
        stream.async_read_some (buffer.prepare (1024),
                                [self = this->shared_from_this()] (error_code failure, size_t read)
                                {
                                    if (failure)
                                        return self->close();

                                    self->buffer.commit (read);
                                    self->readRequest (false);
                                });
    }

    void awaitRequest()
    {
        phase = Phase::waiting;

        if (server.stopping)
            return close();

        skipEmptyLines();

        if (buffer.size() > 0)
            return readRequest (true);

        becomeIdle();
        tcp().expires_after (std::chrono::seconds (server.limits.idleSeconds));
        stream.async_read_some (buffer.prepare (1024),
                                [self = this->shared_from_this()] (error_code failure, size_t read)
                                {
                                    if (failure)
                                        return self->close();

                                    self->buffer.commit (read);
                                    self->readRequest (true);
                                });
    }

    void readRequest (bool newDeadline)
    {
        phase = Phase::reading;
        requestId = newRequestId();
        received = Clock::now();
        becomeBusy();
        readingRequest (true);

        if (newDeadline)
            tcp().expires_after (std::chrono::seconds (server.limits.requestSeconds));

        skipEmptyLines();
        awaitRate();
        parser.emplace();
        parser->header_limit ((std::uint32_t) server.limits.headerBytes);
        parser->body_limit (std::max (server.limits.bodyBytes, server.limits.largerBodyBytes));
        http::async_read_header (stream, buffer, *parser,
                                 [self = this->shared_from_this()] (error_code failure, size_t)
                                 { self->onHeader (failure); });
    }

    // A request that comes slower than the least rate is closed whatever its deadline, so that a
    // connection dripping a request holds its slot for a second, not for the whole request's time: the
    // request must be whole by the first second plus a second for each requestBytesPerSecond received.
    // Its headers and its body alike, or a drip would send the headers at once and drip the body. The
    // bytes already in the buffer are the request's own.
    void awaitRate()
    {
        requestStart = buffer.received - buffer.size();
        checkRate (0);
    }

    void checkRate (std::uint64_t bytes)
    {
        auto rate = std::max<std::uint64_t> (1, server.limits.requestBytesPerSecond);
        rateTimer.expires_at (received + rateAfter + std::chrono::microseconds ((bytes + 1) * 1000000 / rate));
        rateTimer.async_wait (
            [self = this->shared_from_this(), bytes] (error_code cancelled)
            {
                if (cancelled || self->phase != Phase::reading || ! self->parser)
                    return;

                auto now = self->buffer.received - self->requestStart;

                if (now <= bytes)
                {
                    self->logRefusal (408, "too-slow");
                    return self->close();
                }

                self->checkRate (now);
            });
    }

    void onHeader (error_code failure)
    {

        if (failure)
            return failed (failure);

        auto& message = parser->get();

        if ((size_t) std::distance (message.begin(), message.end()) > server.limits.headerLines)
            return refuse (431, "too-many-header-lines");

        // Bodies come whole, with their length, and as they are: nothing to unchunk or to inflate. A
        // request without a length has an empty body (RFC 9112, 6.3), as curl -X POST sends it.
        if (message.find (http::field::transfer_encoding) != message.end())
            return refuse (400, "transfer-encoding");

        if (message.count (http::field::content_length) > 1)
            return refuse (400, "two-lengths");

        if (message.find (http::field::content_encoding) != message.end())
            return refuse (415, "content-encoding");

        auto target = message.target();
        auto larger = ! server.limits.largerBodiesUnder.empty() &&
                      target.substr (0, server.limits.largerBodiesUnder.size()) == server.limits.largerBodiesUnder;

        if (parser->content_length() && *parser->content_length() > server.limits.bodyBytes && ! larger)
            return refuse (413, "too-large");

        auto expect = message.find (http::field::expect);

        if (expect == message.end())
            return readBody();

        if (! beast::iequals (expect->value(), "100-continue"))
            return refuse (417, "expectation");

        static const char continueLine[] = "HTTP/1.1 100 Continue\r\n\r\n";
        asio::async_write (stream, asio::buffer (continueLine, sizeof (continueLine) - 1),
                           [self = this->shared_from_this()] (error_code written, size_t)
                           {
                               if (written)
                                   return self->close();

                               self->readBody();
                           });
    }

    void readBody()
    {
        http::async_read (stream, buffer, *parser,
                          [self = this->shared_from_this()] (error_code failure, size_t)
                          {
                              if (failure)
                                  return self->failed (failure);

                              self->dispatch();
                          });
    }

    void failed (error_code failure)
    {
        if (failure == beast::error::timeout)
        {
            // The stream is closed already: the line says why, no reply can.
            if (parser->got_some())
                logRefusal (408, "timeout");

            return close();
        }

        if (failure == http::error::header_limit ||
            (failure == http::error::buffer_overflow && ! parser->is_header_done()))
            return refuse (431, "headers-too-large");

        if (failure == http::error::body_limit || failure == http::error::buffer_overflow)
            return refuse (413, "too-large");

        if (failure.category() == http::make_error_code (http::error::end_of_stream).category() &&
            failure != http::error::end_of_stream && failure != http::error::partial_message)
            return refuse (400, "bad-request: " + failure.message());

        close();
    }

    // What is known of a request that is not read whole.
    HttpRequest requestSoFar()
    {
        HttpRequest request;
        request.id = requestId;
        request.received = received;
        request.peer = peer;

        // The request line is kept as soon as it is read, before the header lines.
        if (parser && ! parser->get().target().empty())
        {
            auto& message = parser->get();
            request.method = std::string (message.method_string());
            auto target = message.target();
            auto path = target.substr (0, target.find ('?'));

            // A path that cannot be decoded is still its clients' to be refused in their form.
            if (! decode (path, false, request.path))
                request.path = std::string (path);
        }

        return request;
    }

    // A connection closed without an answer. A flood closes thousands a second: the first of a burst
    // has its line, the rest are counted (in the metrics too) and their count logged once a second.
    void logRefusal (int status, const std::string& outcome)
    {
        HttpReply reply;
        reply.status = status;
        reply.client = peer;
        reply.outcome = outcome;
        reply.unlogged = ! server.refusalLines.admit (std::to_string (status) + " " + outcome, Clock::now());
        server.handlers.log (requestSoFar(), reply);

        if (reply.unlogged)
            server.awaitRefusalCounts();
    }

    // Refused before it was read whole: the reply, then the connection closes.
    void refuse (int status, const std::string& outcome)
    {
        auto request = requestSoFar();
        auto reply = server.handlers.refuse (status, request.path, outcome);
        reply.client = peer;
        reply.outcome = outcome;
        server.handlers.log (request, reply);
        send (reply, false);
    }

    bool readWhole (HttpRequest& request)
    {
        auto& message = parser->get();
        request.id = requestId;
        request.received = received;
        request.peer = peer;
        request.method = std::string (message.method_string());
        auto target = message.target();
        auto question = target.find ('?');

        if (! decode (target.substr (0, question), false, request.path) ||
            (question != std::string_view::npos && ! readQuery (target.substr (question + 1), request.query)))
            return false;

        for (auto& line : message)
            request.headers.emplace_back (lowerCase (line.name_string()), std::string (line.value()));

        request.body.assign (message.body().data(), message.body().size());
        return true;
    }

    // The request is whole, or refused: no rate to keep, and no room to give.
    void doneReading()
    {
        rateTimer.cancel();
        readingRequest (false);
    }

    void dispatch()
    {
        doneReading();
        phase = Phase::working;
        tcp().expires_never();
        auto request = std::make_shared<HttpRequest>();

        if (! readWhole (*request))
            return refuse (400, "bad-target");

        keepAlive = parser->keep_alive();
        parser.reset();

        auto self = this->shared_from_this();
        auto job = [self, request]
        {
            auto& owner = self->server;
            auto reply = std::make_shared<HttpReply>();

            try
            {
                if (Clock::now().time_since_epoch().count() > owner.refuseQueuedAfter)
                    *reply = owner.handlers.refuse (503, request->path, "stopping");
                else
                    *reply = owner.handlers.answer (*request);
            }
            catch (const std::exception& failure)
            {
                *reply = owner.handlers.refuse (500, request->path, std::string ("failed: ") + failure.what());
                reply->outcome = std::string ("failed: ") + failure.what();
            }

            if (reply->client.empty())
                reply->client = request->peer;

            owner.handlers.log (*request, *reply);

            if (reply->stream)
                return self->sendStreamed (*reply);

            asio::post (owner.io, [self, reply] { self->send (*reply, self->keepAlive); });
        };

        if (! server.queue.push (std::move (job)))
        {
            auto reply = server.handlers.refuse (503, request->path, "overloaded");
            reply.client = peer;
            reply.outcome = "overloaded";
            server.handlers.log (*request, reply);
            send (reply, false);
        }
    }

    void send (const HttpReply& reply, bool keep)
    {
        doneReading();
        phase = Phase::writing;
        keep = keep && ! server.stopping;
        auto response = std::make_shared<Response>();
        response->version (11);
        response->result ((unsigned) reply.status);

        if (! reply.contentType.empty())
            response->set (http::field::content_type, reply.contentType);

        for (auto& line : reply.headers)
            response->insert (line.first, line.second);

        if (! requestId.empty())
            response->set ("X-Request-Id", requestId);

        response->body().assign (reply.body.data(), reply.body.size());
        response->keep_alive (keep);
        response->prepare_payload();
        tcp().expires_after (std::chrono::seconds (server.limits.writeSeconds));
        auto then = reply.afterSent;
        http::async_write (stream, *response,
                           [self = this->shared_from_this(), response, keep, then] (error_code failure, size_t)
                           {
                               if (then)
                                   then();

                               if (failure)
                                   return self->close();

                               if (keep && ! self->server.stopping)
                                   return self->awaitRequest();

                               self->linger();
                           });
    }

    // On the worker thread: each step of the write is done on the event loop, and waited for here, so
    // that no more of the body is made than one piece ahead of what the client has taken.
    void sendStreamed (const HttpReply& reply)
    {
        auto keep = keepAlive && ! server.stopping;
        auto head = std::make_shared<http::response<http::empty_body>>();
        head->version (11);
        head->result ((unsigned) reply.status);

        if (! reply.contentType.empty())
            head->set (http::field::content_type, reply.contentType);

        for (auto& line : reply.headers)
            head->insert (line.first, line.second);

        if (! requestId.empty())
            head->set ("X-Request-Id", requestId);

        head->keep_alive (keep);
        head->chunked (true);
        auto serializer = std::make_shared<http::response_serializer<http::empty_body>> (*head);
        auto ok = onLoop (
            [this, head, serializer] (std::function<void (error_code)> done)
            {
                phase = Phase::writing;
                tcp().expires_after (std::chrono::seconds (server.limits.writeSeconds));
                http::async_write_header (stream, *serializer,
                                          [head, serializer, done] (error_code failure, size_t) { done (failure); });
            });

        auto writePiece = [this, &ok] (const std::string& piece)
        {
            if (! ok || server.stopping)
                return ok = false;

            if (piece.empty())
                return true;

            auto held = std::make_shared<std::string> (piece);
            return ok = onLoop (
                       [this, held] (std::function<void (error_code)> done)
                       {
                           tcp().expires_after (std::chrono::seconds (server.limits.writeSeconds));
                           asio::async_write (stream, http::make_chunk (asio::buffer (*held)),
                                              [held, done] (error_code failure, size_t) { done (failure); });
                       });
        };

        try
        {
            if (ok)
                reply.stream (writePiece);
        }
        catch (const std::exception& failure)
        {
            logLine (std::string ("rsahex-unlockd: a streamed reply was cut short: ") + failure.what());
            ok = false;
        }

        if (ok)
            ok = onLoop (
                [this] (std::function<void (error_code)> done)
                {
                    tcp().expires_after (std::chrono::seconds (server.limits.writeSeconds));
                    asio::async_write (stream, http::make_chunk_last(),
                                       [done] (error_code failure, size_t) { done (failure); });
                });

        auto then = reply.afterSent;
        asio::post (server.io,
                    [self = this->shared_from_this(), ok, keep, then]
                    {
                        if (then)
                            then();

                        if (! ok)
                            return self->close();

                        if (keep && ! self->server.stopping)
                            return self->awaitRequest();

                        self->linger();
                    });
    }

    // Runs step on the event loop and waits for it to be done; false when it failed, or when the loop
    // has stopped and never will run it.
    bool onLoop (std::function<void (std::function<void (error_code)>)> step)
    {
        auto result = std::make_shared<std::promise<bool>>();
        auto future = result->get_future();
        asio::post (server.io, [self = this->shared_from_this(), step, result]
                    { step ([result] (error_code failure) { result->set_value (! failure); }); });

        if (future.wait_for (std::chrono::seconds (server.limits.writeSeconds + 1)) != std::future_status::ready)
            return false;

        return future.get();
    }

    void linger()
    {
        phase = Phase::closing;
        error_code ignored;
        tcp().socket().shutdown (tcp::socket::shutdown_send, ignored);
        tcp().expires_after (lingering);
        drain();
    }

    void drain()
    {
        tcp().async_read_some (asio::buffer (discarded),
                               [self = this->shared_from_this()] (error_code failure, size_t)
                               {
                                   if (failure)
                                       return self->close();

                                   self->drain();
                               });
    }

    void close()
    {
        phase = Phase::closing;
        becomeBusy();
        doneReading();
        tcp().close();

        if (! socketClosed)
        {
            std::lock_guard<std::mutex> lock (server.mutex);
            socketClosed = true;
            ++server.closed;
        }
    }

    HttpServer::State& server;
    Stream stream;
    std::string peer, peerNetwork;
    std::optional<IdleList::iterator> idleAt, readingAt;
    Buffer buffer { server.limits.headerBytes + std::max (server.limits.bodyBytes, server.limits.largerBodyBytes) +
                    1024 };
    std::optional<Parser> parser;
    std::optional<asio::steady_timer> grace;
    asio::steady_timer rateTimer { server.io };
    std::uint64_t requestStart = 0; // buffer.received before the request's first byte
    Phase phase = Phase::waiting;
    std::string requestId;
    Clock::time_point received = Clock::now();
    bool keepAlive = false;
    bool socketClosed = false;
    char discarded[1024];
};
} // namespace

void HttpServer::State::accept()
{
    acceptor.async_accept (
        [this] (error_code failure, tcp::socket socket)
        {
            // A connection taken just as the stop began is answered as the rest are.
            if (! failure)
                admit (std::move (socket));

            if (! acceptor.is_open())
                return;

            if (! failure)
                return accept();

            // Out of descriptors: the queued connections wait in the backlog a moment.
            pause.expires_after (std::chrono::milliseconds (100));
            pause.async_wait ([this] (error_code) { accept(); });
        });
}

void HttpServer::State::admit (tcp::socket socket)
{
    error_code failure;
    auto endpoint = socket.remote_endpoint (failure);

    if (failure)
        return;

    auto address = plainAddress (endpoint.address());
    auto peer = address.to_string();
    auto network = networkText (address);
    std::shared_ptr<Session> shed;

    if (! takeRoom (peer, network, shed))
        return;

    // Closed outside the lock: the connection may end here, and its end takes the lock.
    if (shed)
        shed->shed();

    shed.reset();
    socket.set_option (tcp::no_delay (true), failure);
    auto started = [&] (auto connection)
    {
        {
            std::lock_guard<std::mutex> lock (mutex);
            live.emplace (connection.get(), connection);
        }
        connection->start();

        if (stopping)
            connection->stopWaiting();
    };

    if (tls)
        started (std::make_shared<Connection<beast::ssl_stream<beast::tcp_stream>>> (*this, std::move (socket), peer,
                                                                                     network));
    else
        started (std::make_shared<Connection<beast::tcp_stream>> (*this, std::move (socket), peer, network));
}

// Whether a connection from the peer may be held, counted if so. Near the bound in all, the
// connection that has waited longest for a request is given to be closed, so that a new client is
// answered however many others hold connections open and idle; the bound itself is still never
// passed, since a connection given to be closed counts until its socket is.
bool HttpServer::State::takeRoom (const std::string& peer, const std::string& network, std::shared_ptr<Session>& shed)
{
    std::lock_guard<std::mutex> lock (mutex);
    auto spare = std::max<size_t> (1, limits.connections / 32);

    // Its close takes it off its list.
    auto held = live.size() - closed;

    if (held + spare >= limits.connections)
    {
        shed = longestIdle (network);

        if (! shed)
            shed = crowdedReader (network);
    }

    if (held - (shed ? 1 : 0) >= limits.connections)
        return false;

    if (proxies.count (peer) > 0)
        return true;

    auto fromThere = fromAddress.find (peer);
    auto fromAround = fromNetwork.find (network);

    if ((fromThere != fromAddress.end() && fromThere->second >= limits.connectionsPerAddress) ||
        (fromAround != fromNetwork.end() && fromAround->second >= limits.connectionsPerNetwork))
        return false;

    ++fromAddress[peer];
    ++fromNetwork[network];
    return true;
}

size_t HttpServer::State::fromNetworkOf (const std::string& network) const
{
    auto found = fromNetwork.find (network);
    return found == fromNetwork.end() ? 0 : found->second;
}

// The connection that has waited longest for a request, unless its network holds less than half of
// what the newcomer's does: a crowd's new connections, idle for the moment until their first bytes
// are read, would otherwise close a customer's from elsewhere in that same moment. A connection that
// is ending already is passed over.
std::shared_ptr<Session> HttpServer::State::longestIdle (const std::string& network)
{
    auto newcomer = fromNetworkOf (network);
    auto looked = 0;

    for (auto waiting = idle.begin(); waiting != idle.end() && looked < 64; ++waiting, ++looked)
        if (fromNetworkOf ((*waiting)->network()) * 2 >= newcomer)
            if (auto found = live.find (*waiting); found != live.end())
                if (auto session = found->second.lock())
                    return session;

    return {};
}

// With nothing idle to close, a newcomer from a network that holds less than half of what another
// holds takes the room of that network's connection reading its request longest: connections that
// drip requests from a few networks, each taken again as soon as it is closed, keep every slot busy,
// and would otherwise take every slot that comes free before a customer from elsewhere could. Only
// the longest reading few are looked at, so that a crowd costs no search.
std::shared_ptr<Session> HttpServer::State::crowdedReader (const std::string& network)
{
    auto newcomer = fromNetworkOf (network);
    auto looked = 0;

    for (auto longest = reading.begin(); longest != reading.end() && looked < 8; ++longest, ++looked)
        if (newcomer * 2 < fromNetworkOf ((*longest)->network()))
            if (auto found = live.find (*longest); found != live.end())
                if (auto session = found->second.lock())
                    return session;

    return {};
}

void HttpServer::State::beginStop()
{
    if (stopping.exchange (true))
        return;

    auto now = Clock::now();
    stopDeadline = now + std::chrono::seconds (limits.stopSeconds) - std::chrono::seconds (1);
    // A request begun then may still wait 5 seconds for the attempts ahead of it to be judged.
    refuseQueuedAfter = (now + std::chrono::seconds (limits.stopSeconds) * 2 / 5).time_since_epoch().count();
    error_code ignored;

    // Connections the kernel has taken are the server's to answer too, not to reset.
    acceptor.non_blocking (true, ignored);

    for (;;)
    {
        tcp::socket socket (io);

        if (acceptor.accept (socket, ignored))
            break;

        admit (std::move (socket));
    }

    acceptor.close (ignored);
    pause.cancel();
    std::vector<std::shared_ptr<Session>> sessions;

    {
        std::lock_guard<std::mutex> lock (mutex);

        for (auto& entry : live)
            if (auto session = entry.second.lock())
                sessions.push_back (session);
    }

    for (auto& session : sessions)
        session->stopWaiting();

    sessions.clear();
    checkStopped();
}

void HttpServer::State::awaitRefusalCounts()
{
    auto due = refusalLines.nextDue();

    if (! due || refusalTimerSet)
        return;

    refusalTimerSet = true;
    refusalTimer.expires_at (*due);
    refusalTimer.async_wait (
        [this] (error_code)
        {
            refusalTimerSet = false;

            for (auto& line : refusalLines.ended (Clock::now()))
                logLine (line);

            awaitRefusalCounts();
        });
}

void HttpServer::State::checkStopped()
{
    {
        std::lock_guard<std::mutex> lock (mutex);

        if (live.empty() || Clock::now() >= stopDeadline)
            return io.stop();
    }

    stopTimer.expires_after (std::chrono::milliseconds (20));
    stopTimer.async_wait ([this] (error_code) { checkStopped(); });
}

HttpServer::HttpServer (const HttpLimits& limits, std::set<std::string> proxies) : state (std::make_unique<State>())
{
    state->limits = limits;
    state->proxies = std::move (proxies);
}

HttpServer::~HttpServer() = default;

std::string HttpServer::listen (const std::string& host, int port, const TlsFiles& files, int& boundPort)
{
    error_code failure;

    if (! files.certificate.empty())
    {
        auto& tls = state->tls.emplace (asio::ssl::context::tls_server);
        auto context = tls.native_handle();
        SSL_CTX_set_options (context, SSL_OP_CLEANSE_PLAINTEXT | SSL_OP_NO_RENEGOTIATION);

        if (SSL_CTX_set_min_proto_version (context, TLS1_2_VERSION) != 1 ||
            SSL_CTX_set_cipher_list (context, files.suites.c_str()) != 1)
            return "cannot set the TLS suites";

        tls.use_certificate_chain_file (files.certificate, failure);

        if (! failure)
            tls.use_private_key_file (files.key, asio::ssl::context::pem, failure);

        if (failure || SSL_CTX_check_private_key (context) != 1)
            return "cannot use the certificate " + files.certificate + " with the key " + files.key;
    }

    tcp::resolver resolver (state->io);
    auto found = resolver.resolve (host, std::to_string (port), tcp::resolver::passive, failure);

    if (failure || found.empty())
        return "cannot listen on " + host + ": " + failure.message();

    auto& acceptor = state->acceptor;
    auto endpoint = found.begin()->endpoint();

    // SO_REUSEADDR lets a restart listen again at once; never SO_REUSEPORT, which would let a second
    // server share the port's connections unseen.
    if (acceptor.open (endpoint.protocol(), failure) ||
        acceptor.set_option (tcp::acceptor::reuse_address (true), failure) || acceptor.bind (endpoint, failure) ||
        acceptor.listen (SOMAXCONN, failure))
        return failure.message();

    boundPort = acceptor.local_endpoint().port();
    return {};
}

bool HttpServer::run (const HttpHandlers& handlers)
{
    state->handlers = handlers;
    state->queue.start (state->limits.workers, state->limits.queued);
    state->accept();
    for (;;)
    {
        try
        {
            state->io.run();
            break;
        }
        catch (const std::exception& failure)
        {
            // A connection's step failed (out of memory, say): that connection is gone, the rest go on.
            logLine (std::string ("rsahex-unlockd: ") + failure.what());
        }
    }

    state->queue.close();

    // The counts of the last seconds, ended or not.
    for (auto& line : state->refusalLines.ended (Clock::now() + std::chrono::seconds (1)))
        logLine (line);

    return true;
}

size_t HttpServer::openConnections() const
{
    std::lock_guard<std::mutex> lock (state->mutex);
    return state->live.size();
}

size_t HttpServer::queuedRequests() const
{
    return state->queue.waiting();
}

void HttpServer::stop()
{
    asio::post (state->io, [this] { state->beginStop(); });
}
} // namespace rsahex
