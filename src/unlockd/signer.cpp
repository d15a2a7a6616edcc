// The signing process and the server's end of its socket pair: one message a request and one a reply,
// JSON, bounded.
#include "signer.h"

#include "key_text.h"

#include <nlohmann/json.hpp>

#include <csignal>
#include <cstring>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace rsahex
{
namespace
{
// A key file is a few kilobytes; nothing the server sends is near this.
constexpr size_t longestMessage = 65536;

using Json = nlohmann::json;

juce::String fromUtf8 (const std::string& text)
{
    return juce::String::fromUTF8 (text.data(), (int) text.size());
}

// A reason as long as the reply may carry: the rows it names may be anyone's.
std::string bounded (std::string problem)
{
    return problem.size() > 1024 ? problem.substr (0, 1024) + "..." : problem;
}

// The products' keys as the database names them now. Only here does the signer read the database, or
// a key file: never for a request.
Json load (ProductKeys& keys, const std::string& where)
{
    std::string problem;
    auto database = openDatabase (where, IfMissing::refuse);
    checkSchema (*database);
    LicenceStore store (*database, "signer");
    auto loaded = keys.load (store, problem);
    return { { "ok", loaded }, { "products", keys.size() }, { "problem", bounded (problem) } };
}

Json answer (ProductKeys& keys, const std::string& where, const Json& request)
{
    std::string problem;

    if (request.at ("op") == "load")
        return load (keys, where);

    auto product = request.at ("product").get<std::string>();

    if (request.at ("op") == "check")
        return { { "ok", keys.canSign (product, problem) }, { "problem", bounded (problem) } };

    // The modulus's digest alone: the key itself never leaves.
    if (request.at ("op") == "fingerprint")
    {
        auto fingerprint = keys.fingerprint (product, problem);
        return { { "ok", ! fingerprint.empty() }, { "fingerprint", fingerprint }, { "problem", bounded (problem) } };
    }

    Licence licence { fromUtf8 (request.at ("app").get<std::string>()),
                      fromUtf8 (request.at ("email").get<std::string>()),
                      fromUtf8 (request.at ("user").get<std::string>()),
                      fromUtf8 (request.at ("machines").get<std::string>()),
                      juce::Time ((juce::int64) request.at ("expiry").get<long long>()) };
    auto keyFile = keys.sign (product, licence, request.at ("now").get<long long>(), problem);
    return { { "ok", ! keyFile.empty() }, { "key", keyFile }, { "problem", bounded (problem) } };
}

[[noreturn]] void serveSignatures (int fd, const std::string& where)
{
    // Ended with the server, however it ends; Ctrl-C is the server's to handle, and SIGHUP comes as
    // the server's request to load the keys.
    prctl (PR_SET_PDEATHSIG, SIGTERM);
    std::signal (SIGINT, SIG_IGN);
    std::signal (SIGHUP, SIG_IGN);
    ProductKeys keys;
    std::string message (longestMessage, '\0');

    for (;;)
    {
        auto got = recv (fd, message.data(), message.size(), 0);

        if (got <= 0)
            _exit (0);

        Json reply;

        try
        {
            reply = answer (keys, where, Json::parse (message.substr (0, (size_t) got)));
        }
        catch (const DatabaseError& failure)
        {
            reply = { { "ok", false }, { "problem", bounded (std::string ("database: ") + failure.what()) } };
        }
        catch (const std::exception& failure)
        {
            reply = { { "ok", false }, { "problem", bounded (std::string ("signer: ") + failure.what()) } };
        }

        // Rows made by hand may hold any bytes: they are replaced, never a reason to stop.
        auto text = reply.dump (-1, ' ', false, Json::error_handler_t::replace);

        if (send (fd, text.data(), text.size(), MSG_NOSIGNAL) < 0)
            _exit (0);

        clearText (text);
    }
}
} // namespace

std::unique_ptr<RemoteSigner> startSigner (const std::string& where, std::string& problem)
{
    int pair[2];

    if (socketpair (AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
    {
        problem = std::string ("cannot make the signer's socket: ") + std::strerror (errno);
        return nullptr;
    }

    auto child = fork();

    if (child < 0)
    {
        problem = std::string ("cannot start the signer: ") + std::strerror (errno);
        return nullptr;
    }

    if (child == 0)
    {
        close (pair[0]);
        serveSignatures (pair[1], where);
    }

    close (pair[1]);
    return std::make_unique<RemoteSigner> (pair[0]);
}

RemoteSigner::~RemoteSigner()
{
    close (fd);
}

std::string RemoteSigner::ask (const std::string& request, std::string& problem)
{
    std::lock_guard<std::mutex> guard (turn);
    std::string reply (longestMessage, '\0');

    if (! readLateReplies (-1) || send (fd, request.data(), request.size(), MSG_NOSIGNAL) < 0)
    {
        problem = "the signer is gone";
        return {};
    }

    auto got = recv (fd, reply.data(), reply.size(), 0);

    if (got <= 0)
    {
        problem = "the signer is gone";
        return {};
    }

    reply.resize ((size_t) got);
    return reply;
}

// The answers that pings' deadlines gave up on come before any other: read and dropped, so that each
// question is given its own answer. False when some are still owed after the wait.
bool RemoteSigner::readLateReplies (int milliseconds)
{
    char late[longestMessage];

    while (lateReplies > 0)
    {
        pollfd state { fd, POLLIN, 0 };

        if (poll (&state, 1, milliseconds) != 1 || recv (fd, late, sizeof (late), 0) <= 0)
            return false;

        --lateReplies;
    }

    return true;
}

// A question every signer answers at once, about no product: whatever the answer, it came.
bool RemoteSigner::alive (std::chrono::milliseconds deadline)
{
    std::lock_guard<std::mutex> guard (turn);

    if (! readLateReplies (0))
        return false;

    static const std::string ping = Json { { "op", "check" }, { "product", "" } }.dump();

    if (send (fd, ping.data(), ping.size(), MSG_NOSIGNAL) < 0)
        return false;

    ++lateReplies;
    return readLateReplies ((int) deadline.count());
}

bool RemoteSigner::load (std::string& problem, size_t& products)
{
    auto reply = ask (Json { { "op", "load" } }.dump(), problem);

    if (reply.empty())
        return false;

    auto json = Json::parse (reply);
    problem = json.value ("problem", "");
    products = json.value ("products", (size_t) 0);
    return json.value ("ok", false);
}

bool RemoteSigner::canSign (LicenceStore&, const std::string& product, std::string& problem)
{
    auto reply = ask (Json { { "op", "check" }, { "product", product } }.dump(), problem);

    if (reply.empty())
        return false;

    auto json = Json::parse (reply);
    problem = json.value ("problem", "");
    return json.value ("ok", false);
}

std::string RemoteSigner::fingerprint (const std::string& product, std::string& problem)
{
    auto reply = ask (Json { { "op", "fingerprint" }, { "product", product } }.dump(), problem);

    if (reply.empty())
        return {};

    auto json = Json::parse (reply);
    problem = json.value ("problem", "");
    return json.value ("ok", false) ? json.value ("fingerprint", "") : std::string();
}

std::string RemoteSigner::sign (LicenceStore&, const std::string& product, const Licence& licence, long long now,
                                std::string& problem)
{
    Json request = { { "op", "sign" },
                     { "product", product },
                     { "app", licence.app.toStdString() },
                     { "email", licence.email.toStdString() },
                     { "user", licence.user.toStdString() },
                     { "machines", licence.machines.toStdString() },
                     { "expiry", (long long) licence.expiry.toMilliseconds() },
                     { "now", now } };
    auto reply = ask (request.dump(), problem);

    if (reply.empty())
        return {};

    auto json = Json::parse (reply);
    problem = json.value ("problem", "");
    return json.value ("ok", false) ? json.value ("key", "") : std::string();
}
} // namespace rsahex
