// Every route of the server in one table, and the one place that runs their guards and catches what
// their doors throw.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "routes.h"

#include "client_address.h"
#include "doors.h"
#include "field_bounds.h"
#include "key_text.h"
#include "log_file.h"
#include "metrics.h"
#include "pages/account_pages.h"
#include "pages/vendor_desk.h"
#include "pages/vendor_pages.h"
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
    overHttps = 1,       // plain HTTP only from loopback or a proxy: a password, a token or a purchase travels
    database = 2,        // reaches the database: the thread's connection, its schema checked
    customerSession = 4, // the customer's session: a GET without one is led to the sign-in, a form refused
    vendorSession = 8,   // the vendor user's signed-in session, as customerSession
    vendorForm = 16,     // a vendor's POST read once, and refused unless it carries the session's form token
    apiToken = 32,       // the API's token: 401 without one that is known, 403 for a write with a read-only one
};

constexpr unsigned api = overHttps | database | apiToken;

constexpr unsigned pages = overHttps | database;
constexpr unsigned customer = pages | customerSession;
constexpr unsigned vendor = pages | vendorSession | vendorForm;

// A route of the API, its answer in JSON.
template <ApiReply (*answer) (ApiCall&)>
HttpReply apiAt (Visit& visit)
{
    return answerApiRoute (visit, answer);
}

HttpReply noApiRoute (Visit& visit);

// A page of the dashboard, behind the vendor's guards.
template <HttpReply (*part) (VendorDesk&)>
HttpReply atDesk (Visit& visit)
{
    return vendorPages::atDesk (visit, part);
}

struct Route
{
    const char* methods; // one or more, between blanks
    const char* path;    // the path itself, or ending in /* for every path under it
    const DoorForms& door;
    unsigned guards;
    HttpReply (*answer) (Visit&);
};

// Every route, the first that takes the method and the path answering; a door's last rows answer
// the paths under it that no other row does.
const Route routes[] = {
    { "GET", "/healthz", plainDoor, none, answerHealth },
    { "GET", "/", plainDoor, none, answerHome },
    { "POST", "/unlock", productDoor, overHttps | database, answerUnlock },
    { "POST", "/deactivate", machineDoor, overHttps | database, answerMachine },
    { "POST", "/renew", machineDoor, overHttps | database, answerMachine },
    { "POST", "/trial", machineDoor, overHttps | database, answerMachine },

    { "GET", "/account/style.css", accountDoor, pages, account::style },
    { "GET", "/account/logo", accountDoor, pages, account::logo },
    { "GET", "/account/password", accountDoor, pages, account::passwordPage },
    { "POST", "/account/password", accountDoor, pages, account::setPassword },
    { "GET", "/account/sign-in", accountDoor, pages, account::signInPage },
    { "POST", "/account/sign-in", accountDoor, pages, account::signIn },
    { "GET", "/account/forgot", accountDoor, pages, account::forgotPage },
    { "POST", "/account/forgot", accountDoor, pages, account::forgot },
    { "POST", "/account/sign-out", accountDoor, pages, account::signOut },
    { "GET", "/account", accountDoor, customer, account::licences },
    { "GET", "/account/", accountDoor, customer, account::licences },
    { "POST", "/account/confirm-free", accountDoor, customer, account::confirmFree },
    { "POST", "/account/free", accountDoor, customer, account::free },
    { "POST", "/account/offline", accountDoor, customer, account::keyFile },
    { "POST", "/account/unlock-offline", accountDoor, customer, account::unlockOffline },
    { "GET POST", "/account", accountDoor, customer, account::notFound },
    { "GET POST", "/account/", accountDoor, customer, account::notFound },
    { "GET POST", "/account/confirm-free", accountDoor, customer, account::notFound },
    { "GET POST", "/account/free", accountDoor, customer, account::notFound },
    { "GET POST", "/account/offline", accountDoor, customer, account::notFound },
    { "GET POST", "/account/unlock-offline", accountDoor, customer, account::notFound },
    { "GET POST", "/account/*", accountDoor, pages, account::notFound },

    { "GET", "/vendor/set-password", vendorDoor, pages, vendorPages::passwordPage },
    { "POST", "/vendor/set-password", vendorDoor, pages, vendorPages::setPassword },
    { "GET POST", "/vendor/sign-in", vendorDoor, pages, vendorPages::signIn },
    { "GET POST", "/vendor/set-up", vendorDoor, pages, vendorPages::setUp },
    { "POST", "/vendor/sign-out", vendorDoor, vendor, vendorPages::signOut },
    { "GET", "/vendor", vendorDoor, vendor, atDesk<desk::overview> },
    { "GET", "/vendor/", vendorDoor, vendor, atDesk<desk::overview> },
    { "GET", "/vendor/export", vendorDoor, vendor, atDesk<desk::exportPage> },
    { "GET", "/vendor/export/licences.csv", vendorDoor, vendor, atDesk<desk::exportLicences> },
    { "GET", "/vendor/export/audit.csv", vendorDoor, vendor, atDesk<desk::exportAudit> },
    { "GET", "/vendor/search", vendorDoor, vendor, atDesk<desk::search> },
    { "GET", "/vendor/customer", vendorDoor, vendor, atDesk<desk::customer> },
    { "GET", "/vendor/licence/delete", vendorDoor, vendor, atDesk<desk::confirmDelete> },
    { "POST", "/vendor/licence/update", vendorDoor, vendor, atDesk<desk::updateLicence> },
    { "POST", "/vendor/machine/free", vendorDoor, vendor, atDesk<desk::freeMachine> },
    { "POST", "/vendor/licence/revoke", vendorDoor, vendor, atDesk<desk::revokeLicence> },
    { "POST", "/vendor/licence/restore", vendorDoor, vendor, atDesk<desk::restoreLicence> },
    { "POST", "/vendor/mail/resend", vendorDoor, vendor, atDesk<desk::resendMail> },
    { "POST", "/vendor/sessions/end", vendorDoor, vendor, atDesk<desk::endSessions> },
    { "POST", "/vendor/licence/delete", vendorDoor, vendor, atDesk<desk::deleteLicence> },
    { "GET", "/vendor/offers", vendorDoor, vendor, atDesk<desk::showOffers> },
    { "POST", "/vendor/offers/add", vendorDoor, vendor, atDesk<desk::addOffer> },
    { "POST", "/vendor/offers/update", vendorDoor, vendor, atDesk<desk::updateOffer> },
    { "POST", "/vendor/offers/retire", vendorDoor, vendor, atDesk<desk::retireOffer> },
    { "GET", "/vendor/shops", vendorDoor, vendor, atDesk<desk::showShops> },
    { "POST", "/vendor/shops/secret", vendorDoor, vendor, atDesk<desk::setShopSecret> },
    { "GET", "/vendor/tokens", vendorDoor, vendor, atDesk<desk::showTokens> },
    { "POST", "/vendor/tokens/add", vendorDoor, vendor, atDesk<desk::addToken> },
    { "POST", "/vendor/tokens/revoke", vendorDoor, vendor, atDesk<desk::revokeToken> },
    { "GET", "/vendor/products", vendorDoor, vendor, atDesk<desk::showProducts> },
    { "POST", "/vendor/products/update", vendorDoor, vendor, atDesk<desk::updateProduct> },
    { "GET", "/vendor/users", vendorDoor, vendor, atDesk<desk::showUsers> },
    { "POST", "/vendor/users/add", vendorDoor, vendor, atDesk<desk::addUser> },
    { "POST", "/vendor/users/remove", vendorDoor, vendor, atDesk<desk::removeUser> },
    { "GET POST", "/vendor", vendorDoor, vendor, atDesk<desk::notFound> },
    { "GET POST", "/vendor/*", vendorDoor, vendor, atDesk<desk::notFound> },

    { "POST", "/webhooks/*", shopDoor, overHttps | database, answerWebhook },
    // The API's, a parameter as {name}, as its OpenAPI document writes them.
    { "GET", "/api/v1/openapi.json", apiDoor, overHttps | database, apiAt<api::serveDocument> },
    { "GET", "/api/v1/products", apiDoor, api, apiAt<api::listProducts> },
    { "GET", "/api/v1/licences", apiDoor, api, apiAt<api::listLicences> },
    { "POST", "/api/v1/licences", apiDoor, api, apiAt<api::addLicence> },
    { "GET", "/api/v1/licences/{id}", apiDoor, api, apiAt<api::showLicence> },
    { "PATCH", "/api/v1/licences/{id}", apiDoor, api, apiAt<api::changeLicence> },
    { "DELETE", "/api/v1/licences/{id}", apiDoor, api, apiAt<api::deleteLicence> },
    { "POST", "/api/v1/licences/{id}/revoke", apiDoor, api, apiAt<api::revokeLicence> },
    { "POST", "/api/v1/licences/{id}/restore", apiDoor, api, apiAt<api::restoreLicence> },
    { "PUT", "/api/v1/licences/{id}/password", apiDoor, api, apiAt<api::setLicencePassword> },
    { "DELETE", "/api/v1/licences/{id}/machines/{machine}", apiDoor, api, apiAt<api::freeMachine> },
    { "GET", "/api/v1/events", apiDoor, api, apiAt<api::listEvents> },
    { "DELETE", "/api/v1/sessions", apiDoor, api, apiAt<api::endSessions> },
    { "GET POST PUT PATCH DELETE", "/api/v1/*", apiDoor, api, noApiRoute },
};

bool takes (const Route& route, const std::string& method)
{
    // Word by word, without making a string: the table is read for every request.
    for (auto word = route.methods; *word != '\0';)
    {
        auto length = std::strcspn (word, " ");

        if (length == method.size() && method.compare (0, length, word, length) == 0)
            return true;

        word += length + (word[length] == ' ' ? 1 : 0);
    }

    return false;
}

// A parameter's value as the routes take it: a licence's number, or a machine's as products send it.
bool fitsParameter (const std::string& name, const std::string& value)
{
    if (name == "{id}")
        return ! value.empty() && value.size() <= 18 && value.find_first_not_of ("0123456789") == std::string::npos;

    return ! value.empty() && value.size() <= longest::machine;
}

// Whether the path is the pattern's, segment by segment; the parameters' values where it is.
bool matches (const std::string& pattern, const std::string& path, std::map<std::string, std::string>& parameters)
{
    size_t r = 0, p = 0;
    std::map<std::string, std::string> found;

    while (r < pattern.size() && p < path.size())
    {
        auto patternEnd = std::min (pattern.find ('/', r + 1), pattern.size());
        auto pathEnd = std::min (path.find ('/', p + 1), path.size());
        auto patternPart = pattern.substr (r, patternEnd - r), pathPart = path.substr (p, pathEnd - p);

        if (patternPart.rfind ("/{", 0) == 0)
        {
            if (! fitsParameter (patternPart.substr (1), pathPart.substr (1)))
                return false;

            found[patternPart.substr (2, patternPart.size() - 3)] = pathPart.substr (1);
        }
        else if (patternPart != pathPart)
        {
            return false;
        }

        r = patternEnd;
        p = pathEnd;
    }

    if (r < pattern.size() || p < path.size())
        return false;

    parameters = std::move (found);
    return true;
}

// The path itself, every path under one that ends in /*, or a pattern's, its parameters' values then
// in parameters.
bool leadsTo (const Route& route, const std::string& path, std::map<std::string, std::string>& parameters)
{
    auto length = std::strlen (route.path);

    if (length >= 2 && std::strcmp (route.path + length - 2, "/*") == 0)
        return path.compare (0, length - 1, route.path, length - 1) == 0;

    if (std::strchr (route.path, '{') != nullptr)
        return matches (route.path, path, parameters);

    return path == route.path;
}

// The methods of the API's routes whose pattern the path is, in the table's order.
HttpReply noApiRoute (Visit& visit)
{
    std::string allowed;
    std::map<std::string, std::string> unused;

    for (auto& route : routes)
        if (&route.door == &apiDoor && std::strchr (route.path, '*') == nullptr &&
            leadsTo (route, visit.request.path, unused))
            allowed += (allowed.empty() ? "" : ", ") + std::string (route.methods);

    return answerNoApiRoute (visit, allowed);
}

// The refusal of the first guard of the route that refuses the visit, or nothing.
std::optional<HttpReply> refusedBy (const Route& route, Visit& visit)
{
    if (route.door.enter != nullptr)
        route.door.enter (visit);

    if ((route.guards & customerSession) != 0)
        if (auto refused = account::signedIn (visit))
            return refused;

    if ((route.guards & vendorSession) != 0)
        if (auto refused = vendorPages::signedIn (visit))
            return refused;

    if ((route.guards & vendorForm) != 0)
        if (auto refused = vendorPages::formRead (visit))
            return refused;

    if ((route.guards & apiToken) != 0)
        return apiTokenRefused (visit);

    return std::nullopt;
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
        auto refused = refusedBy (route, visit);
        reply = refused ? *refused : route.answer (visit);
    }
    catch (const DatabaseError& failure)
    {
        // Made as when the database may be what failed: without the vendor's names.
        visit.showing.reset();
        reply = databaseFailed (route.door.unavailable(), failure);
    }
    catch (const std::exception& failure)
    {
        visit.showing.reset();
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

    // The schema is read once a request, however many steps of it reach the database.
    if (opened == nullptr)
        opened = &connection (service.settings.database);

    return *opened;
}

bool Visit::inTheClear() const
{
    auto& settings = service.settings;
    return settings.tlsCert.empty() && ! isLoopbackAddress (request.peer) && ! isProxy (request.peer, settings.proxies);
}

HttpReply answer (const HttpRequest& request, Service& service)
{
    auto& settings = service.settings;
    Visit visit (request, service,
                 clientAddress (request.peer, request.headerLines ("x-forwarded-for"), settings.proxies),
                 (long long) std::time (nullptr));
    HttpReply reply;
    auto route = std::find_if (std::begin (routes), std::end (routes),
                               [&] (const Route& row) {
                                   return takes (row, request.method) && leadsTo (row, request.path, visit.parameters);
                               });

    reply = route != std::end (routes) ? enter (*route, visit) : notFound (request.path);
    clearText (visit.asked.password);
    clearText (visit.asked.token);
    clearFields (visit.form);
    reply.client = visit.client;
    return reply;
}

std::vector<ApiRoute> apiRoutes()
{
    std::vector<ApiRoute> listed;

    for (auto& route : routes)
        if (&route.door == &apiDoor && std::strchr (route.path, '*') == nullptr)
            listed.push_back ({ route.methods, route.path });

    return listed;
}

void logRequest (const HttpRequest& request, const HttpReply& reply)
{
    if (reply.unlogged)
        return metrics().countRequest (routeName (request.path), reply.status);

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
