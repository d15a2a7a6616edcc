// The signing process and the server's end of its socket pair: one message a request and one a reply,
// JSON, bounded.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "signer.h"

#include "field_bounds.h"
#include "key_folder.h"
#include "key_text.h"
#include "log_file.h"
#include "plain_text.h"
#include "unlock_request.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <set>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <tuple>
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

// Started by root, a key file is root's own regular file, named by its own path. One that the network
// side's user owns it could read; a symbolic link, in a folder of that user's own, could point at any
// key root can read. Refused before any key is read, as a key that others may read is.
std::string notRootsKey (LicenceStore& store, const std::optional<NetworkUser>& network)
{
    if (! network)
        return {};

    for (auto& product : store.licences.products())
    {
        struct stat info;
        auto named = "product " + product.id + ": " + product.keyPath;

        // What is not there is named by the reading, as for any other start.
        if (lstat (product.keyPath.c_str(), &info) != 0)
            continue;

        if (info.st_uid == network->uid)
            return named + " is owned by " + network->name +
                   ", the user the network side runs as, who could read it: give it to another owner (chown root " +
                   product.keyPath + ")";

        if (S_ISLNK (info.st_mode))
            return named + " is a symbolic link: name the key file itself";

        if (info.st_uid != 0)
            return named + " is owned by user " + std::to_string (info.st_uid) +
                   ", not root, who alone gives the signer its keys: chown root " + product.keyPath;
    }

    return {};
}

// What the signer holds, and what became of its last load.
struct Signer
{
    std::string where;
    std::optional<NetworkUser> network;
    KeyFolder folder;
    ProductKeys keys;
    Json lastLoad;
    bool loaded = false;
    unsigned long long requests = 0; // only the first may be the start's load
};

// The products' keys as the database names them now, at the server's start or on a SIGHUP that the
// signer itself was sent (root's alone to send, started by root). Only here does the signer read the
// database, or a key file: never for a request.
void load (Signer& signer)
{
    std::string problem;
    auto loaded = false;

    try
    {
        auto database = openDatabase (signer.where, IfMissing::refuse);
        checkSchema (*database);
        LicenceStore store (*database, "signer");
        auto& folder = signer.folder;
        auto byRoot = signer.network.has_value();

        // With the folder, each key is opened within it, and its owner read from the file opened.
        if (folder.fd >= 0)
            loaded = signer.keys.load (store, problem,
                                       [&] (const Product& product, Key& key)
                                       { return readKeyInFolder (folder, product.keyPath, byRoot, key); });
        else
            loaded = (problem = notRootsKey (store, signer.network)).empty() && signer.keys.load (store, problem);
    }
    catch (const DatabaseError& failure)
    {
        problem = std::string ("database: ") + failure.what();
    }
    catch (const std::exception& failure)
    {
        problem = std::string ("signer: ") + failure.what();
    }

    signer.loaded = true;
    signer.lastLoad = { { "ok", loaded }, { "products", signer.keys.size() }, { "problem", bounded (problem) } };
}

// Each request's fields, and no others: whatever else a request carries is refused, never ignored.
std::string unexpectedField (const Json& request, const std::set<std::string>& takes)
{
    for (auto& [name, value] : request.items())
        if (! takes.count (name))
            return "refused: a " + request.value ("op", std::string ("request")) + " request takes no " +
                   name.substr (0, 64);

    return {};
}

std::string textField (const Json& request, const char* name, size_t most, std::string& text)
{
    auto found = request.find (name);

    if (found == request.end() || ! found->is_string())
        return std::string ("refused: ") + name + " is not text";

    text = found->get<std::string>();

    if (text.empty() || text.size() > most || ! isPlainText (text))
        return std::string ("refused: ") + name + " is not 1 to " + std::to_string (most) +
               " bytes of text without control characters";

    return {};
}

// What a key file may grant, whoever asks, as the licences could grant it: the product's own ID for
// its app, one machine, fields no longer than the database keeps, and an expiry of never or a day a
// licence can name (YYYY-MM-DD, before the year 10000). The signer's own clock alone dates the key file.
std::string readLicence (const Json& request, std::string& product, Licence& licence)
{
    std::string email, user, machine;
    auto problem = unexpectedField (request, { "op", "product", "email", "user", "machines", "expiry" });

    for (auto [name, most, text] :
         { std::make_tuple ("product", longest::product, &product), std::make_tuple ("email", longest::email, &email),
           std::make_tuple ("user", longest::user, &user), std::make_tuple ("machines", longest::machine, &machine) })
        if (problem.empty())
            problem = textField (request, name, most, *text);

    // JUCE splits a key file's machines at blanks and semicolons as at commas: one machine is an ID
    // as an unlock takes it.
    if (problem.empty() && ! isMachineId (machine))
        problem = "refused: a key file is made for one machine";

    auto expiry = request.find ("expiry");
    constexpr long long year10000 = 253402300800000LL; // in milliseconds

    if (problem.empty() && (expiry == request.end() || ! expiry->is_number_integer() || expiry->get<long long>() < 0 ||
                            expiry->get<long long>() >= year10000))
        problem = "refused: expiry is not 0 (never) or a time from 1970 to 9999";

    if (! problem.empty())
        return problem;

    licence = { fromUtf8 (product), fromUtf8 (email), fromUtf8 (user), fromUtf8 (machine),
                juce::Time ((juce::int64) expiry->get<long long>()) };
    return {};
}

Json refusal (const std::string& problem)
{
    return { { "ok", false }, { "problem", bounded (problem) } };
}

Json answer (Signer& signer, const Json& request)
{
    auto& keys = signer.keys;
    std::string problem;

    if (! request.is_object() || ! request.contains ("op") || ! request.at ("op").is_string())
        return refusal ("refused: a request names its op");

    auto op = request.at ("op").get<std::string>();

    // The server's start asks for the first load, as its first request, before it reads one of its
    // own; after that, the answer is what the last load came to, and only a SIGHUP to the signer loads
    // again. Whatever the network side writes into the database, it cannot make the signer read a key.
    if (op == "load")
    {
        problem = unexpectedField (request, { "op" });

        if (! problem.empty())
            return refusal (problem);

        if (signer.requests == 1)
            load (signer);

        return signer.loaded ? signer.lastLoad
                             : refusal ("no keys are loaded: the signer loads them on a SIGHUP sent to it");
    }

    if (op == "sign")
    {
        std::string product;
        Licence licence;
        problem = readLicence (request, product, licence);

        if (! problem.empty())
            return refusal (problem);

        auto keyFile = keys.sign (product, licence, (long long) std::time (nullptr), problem);
        return { { "ok", ! keyFile.empty() }, { "key", keyFile }, { "problem", bounded (problem) } };
    }

    if (op != "check" && op != "fingerprint")
        return refusal ("refused: no op " + op.substr (0, 64));

    std::string product;

    if (! (problem = unexpectedField (request, { "op", "product" })).empty() ||
        ! (problem = textField (request, "product", longest::product, product)).empty())
        return refusal (problem);

    if (op == "check")
        return { { "ok", keys.canSign (product, problem) }, { "problem", bounded (problem) } };

    // The modulus's digest alone: the key itself never leaves.
    auto fingerprint = keys.fingerprint (product, problem);
    return { { "ok", ! fingerprint.empty() }, { "fingerprint", fingerprint }, { "problem", bounded (problem) } };
}

// A SIGHUP that the signer itself was sent: the keys loaded again, then the server told (root may
// signal it), which opens its log again and logs what the load came to.
void hungUp (Signer& signer, pid_t server)
{
    load (signer);

    if (getppid() == server)
        kill (server, SIGHUP);
}

// A request on the socket, or a SIGHUP on its own descriptor: false once the server is gone.
bool awaitRequest (int fd, int hangUps, Signer& signer, pid_t server)
{
    for (;;)
    {
        pollfd ready[2] = { { fd, POLLIN, 0 }, { hangUps, POLLIN, 0 } };

        if (poll (ready, 2, -1) < 0)
        {
            if (errno == EINTR)
                continue;

            return false;
        }

        if ((ready[1].revents & POLLIN) != 0)
        {
            signalfd_siginfo received;

            if (read (hangUps, &received, sizeof (received)) == (ssize_t) sizeof (received))
                hungUp (signer, server);
        }

        if (ready[0].revents != 0)
            return true;
    }
}

[[noreturn]] void serveSignatures (int fd, const std::string& where, const std::optional<NetworkUser>& network,
                                   const KeyFolder& folder)
{
    // Ended with the server, however it ends; Ctrl-C is the server's to handle. SIGHUP, which only
    // root or the signer's own user may send it, is read from a descriptor of its own: it was
    // ignored from before the fork, so none is lost to its default action.
    prctl (PR_SET_PDEATHSIG, SIGTERM);
    std::signal (SIGINT, SIG_IGN);
    sigset_t hangUp;
    sigemptyset (&hangUp);
    sigaddset (&hangUp, SIGHUP);
    sigprocmask (SIG_BLOCK, &hangUp, nullptr);
    std::signal (SIGHUP, SIG_DFL);
    auto hangUps = signalfd (-1, &hangUp, SFD_CLOEXEC);
    auto server = getppid();

    // Started by root, it stays root for the keys, with no capability but those for reading files:
    // a signer that could not give up the rest serves nothing, and the server does not start.
    if (geteuid() == 0 || hangUps < 0)
    {
        auto problem =
            hangUps < 0 ? std::string ("cannot wait for SIGHUP: ") + std::strerror (errno) : keepOnlyFileCapabilities();

        if (! problem.empty())
        {
            logLine ("rsahex-unlockd: the signer " + problem);
            _exit (1);
        }
    }

    Signer signer { where, network, folder, {}, {} };
    std::string message (longestMessage, '\0');

    for (;;)
    {
        if (! awaitRequest (fd, hangUps, signer, server))
            _exit (0);

        // MSG_TRUNC: the length of a longer message, whose rest is dropped, so that it is refused whole.
        auto got = recv (fd, message.data(), message.size(), MSG_TRUNC);

        if (got <= 0)
            _exit (0);

        ++signer.requests;

        Json reply;

        try
        {
            reply = (size_t) got > message.size()
                        ? refusal ("refused: a request longer than " + std::to_string (longestMessage) + " bytes")
                        : answer (signer, Json::parse (message.substr (0, (size_t) got)));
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

std::unique_ptr<RemoteSigner> startSigner (const std::string& where, const std::optional<NetworkUser>& network,
                                           const KeyFolder& folder, std::string& problem)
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
        serveSignatures (pair[1], where, network, folder);
    }

    // The folder is the signer's alone: the network side does not keep it open.
    if (folder.fd >= 0)
        close (folder.fd);

    close (pair[1]);
    return std::make_unique<RemoteSigner> (pair[0], child);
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

bool RemoteSigner::canSign (const std::string& product, std::string& problem)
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

std::string RemoteSigner::sign (const std::string& product, const Licence& licence, long long, std::string& problem)
{
    // The app is the product's ID and the date the signer's own clock: neither is the network side's
    // to choose.
    Json request = { { "op", "sign" },
                     { "product", product },
                     { "email", licence.email.toStdString() },
                     { "user", licence.user.toStdString() },
                     { "machines", licence.machines.toStdString() },
                     { "expiry", (long long) licence.expiry.toMilliseconds() } };
    auto reply = ask (request.dump(), problem);

    if (reply.empty())
        return {};

    auto json = Json::parse (reply);
    problem = json.value ("problem", "");
    return json.value ("ok", false) ? json.value ("key", "") : std::string();
}
} // namespace rsahex
