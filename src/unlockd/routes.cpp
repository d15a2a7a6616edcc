// Every route of the server in one table, and the one place that runs their guards and catches what
// their doors throw.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "routes.h"

#include "client_address.h"
#include "doors.h"
#include "key_text.h"
#include "log_file.h"
#include "metrics.h"
#include "plain_text.h"
#include "reply_forms.h"
#include "thread_database.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <stdexcept>

namespace rsahex
{
namespace
{
enum Guard : unsigned
{
    none = 0,
    overHttps = 1, // plain HTTP only from loopback or a proxy: a password, a token or a purchase travels
    database = 2,  // reaches the database: the thread's connection, its schema checked
};

struct Route
{
    const char* methods; // one or more, between blanks
    const char* path;    // the path itself, or ending in /* for every path under it
    const DoorForms& door;
    unsigned guards;
    HttpReply (*answer) (Visit&);
};

const Route routes[] = {
    { "GET", "/healthz", plainDoor, none, answerHealth },
    { "GET", "/", plainDoor, none, answerHome },
    { "POST", "/unlock", productDoor, overHttps | database, answerUnlock },
    { "POST", "/deactivate", machineDoor, overHttps | database, answerMachine },
    { "POST", "/renew", machineDoor, overHttps | database, answerMachine },
    { "POST", "/trial", machineDoor, overHttps | database, answerMachine },
    { "GET POST", "/account", pagesDoor, overHttps | database, answerCustomer },
    { "GET POST", "/account/*", pagesDoor, overHttps | database, answerCustomer },
    { "GET POST", "/vendor", pagesDoor, overHttps | database, answerVendor },
    { "GET POST", "/vendor/*", pagesDoor, overHttps | database, answerVendor },
    { "POST", "/webhooks/*", shopDoor, overHttps | database, answerWebhook },
    { "GET POST PUT PATCH DELETE", "/api/v1/*", apiDoor, overHttps | database, answerApiRequest },
};

bool takes (const Route& route, const std::string& method)
{
    std::string methods = std::string (" ") + route.methods + " ";
    return ! method.empty() && methods.find (" " + method + " ") != std::string::npos;
}

bool leadsTo (const Route& route, const std::string& path)
{
    auto length = std::strlen (route.path);

    if (length >= 2 && std::strcmp (route.path + length - 2, "/*") == 0)
        return path.compare (0, length - 1, route.path, length - 1) == 0;

    return path == route.path;
}

// The guards, then the door; whatever the door throws becomes a reply in its form.
HttpReply enter (const Route& route, Visit& visit)
{
    if ((route.guards & overHttps) != 0 && visit.inTheClear())
        return route.door.inTheClear();

    visit.reachesDatabase = (route.guards & database) != 0;
    HttpReply reply;

    try
    {
        reply = route.answer (visit);
    }
    catch (const DatabaseError& failure)
    {
        reply = databaseFailed (route.door.unavailable(), failure);
    }
    catch (const std::exception& failure)
    {
        reply = refusal (500, visit.request.path, std::string ("failed: ") + failure.what());
        reply.outcome = std::string ("failed: ") + failure.what();
    }

    if (route.door.finish != nullptr)
        route.door.finish (visit, reply);

    return reply;
}

// A route as the metrics name it: a few words of the server's own, whatever the path.
std::string routeName (const std::string& path)
{
    for (auto route :
         { "/unlock", "/deactivate", "/renew", "/trial", "/account", "/vendor", "/webhooks", "/api/v1", "/healthz" })
        if (path == route || path.rfind (std::string (route) + "/", 0) == 0)
            return route;

    return "other";
}
} // namespace

Database& Visit::database()
{
    if (! reachesDatabase)
        throw std::logic_error ("a door reached the database that its route does not guard");

    return connection (service.settings.database);
}

bool Visit::inTheClear() const
{
    auto& settings = service.settings;
    return settings.tlsCert.empty() && ! isLoopbackAddress (request.peer) && ! isProxy (request.peer, settings.proxies);
}

HttpReply answer (const HttpRequest& request, Service& service)
{
    auto& settings = service.settings;
    Visit visit { request, service,
                  clientAddress (request.peer, request.headerLines ("x-forwarded-for"), settings.proxies),
                  (long long) std::time (nullptr), false, {}, nullptr };
    HttpReply reply;
    auto route = std::find_if (std::begin (routes), std::end (routes), [&] (const Route& row)
                               { return takes (row, request.method) && leadsTo (row, request.path); });

    reply = route != std::end (routes) ? enter (*route, visit) : notFound (request.path);
    clearText (visit.asked.password);
    clearText (visit.asked.token);
    reply.client = visit.client;
    return reply;
}

void logRequest (const HttpRequest& request, const HttpReply& reply)
{
    auto orDash = [] (const std::string& text) { return text.empty() ? std::string ("-") : logField (text); };
    auto took = std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - request.received);
    char duration[32];
    std::snprintf (duration, sizeof (duration), "%.1fms", took.count());
    logLine ("id=" + orDash (request.id) + " " + duration + " " + logField (reply.client) + " " +
             orDash (request.method) + " " + orDash (request.path) + " " + std::to_string (reply.status) +
             " product=\"" + logField (reply.product) + "\" email=\"" + logField (reply.email) + "\" machine=\"" +
             logField (reply.machine) + "\" " + orDash (reply.outcome));
    metrics().countRequest (routeName (request.path), reply.status);
}
} // namespace rsahex
