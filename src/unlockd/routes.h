// The one table from a request's method and path to its door, and the guards every door needs, run
// once: plain HTTP only from loopback or a proxy, the thread's connection with its schema checked,
// and every failure of a door as a reply in the door's own form.
// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include "database.h"
#include "http_server.h"
#include "pages/page_parts.h"
#include "server.h"
#include "sessions.h"
#include "unlock_request.h"
#include "vendor_users.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace rsahex
{
class RemoteSigner;
class HealthProbe;
class ResetRequests;
struct Shop;

// What serves every request: the settings, and the parts that live as long as the server.
struct Service
{
    const ServeSettings& settings;
    RemoteSigner& keys;
    HealthProbe& probe;
    ResetRequests& resets;
};

// One request on its way through its door, and what its guards found.
struct Visit
{
    Visit (const HttpRequest& r, Service& s, std::string c, long long n)
        : request (r), service (s), client (std::move (c)), now (n)
    {
    }

    const HttpRequest& request;
    Service& service;
    std::string client; // who the limits count: the peer, or the address a believed proxy gives
    long long now;
    bool reachesDatabase = false; // the route's guard

    // A product's request as its door read it, for the log and the metrics whatever the reply; its
    // secrets are cleared once the reply is made.
    UnlockRequest asked;
    const Shop* shop = nullptr; // a shop's event: the shop it names

    // The pages': the vendor's names that the customer's pages show, the customer's session, the
    // vendor user's session and user, and a vendor's POST read once (cleared once the reply is made).
    std::map<std::string, std::string> names;
    std::optional<ShowingNames> showing;
    std::optional<CustomerSession> customer;
    std::optional<VendorSession> vendorSession;
    std::optional<VendorUser> vendorUser;
    std::map<std::string, std::string> form;

    // The API's: the values of the path's parameters, and the name of the request's token.
    std::map<std::string, std::string> parameters;
    std::string token;

    // The thread's connection, its schema checked; only for a route guarded so, whose DatabaseError
    // then becomes the door's 503.
    Database& database();
    Database* opened = nullptr;

    // Over plain HTTP, only a proxy or this machine may send a password or a token.
    bool inTheClear() const;
};

// A kind of door: its refusal of plain HTTP off loopback, its reply while the database cannot
// answer, what it does first for every request (after the plain-HTTP guard), and what it puts on
// every reply of its own (the log's fields, the metrics).
struct DoorForms
{
    HttpReply (*inTheClear)();
    HttpReply (*unavailable)();
    void (*enter) (Visit& visit) = nullptr;
    void (*finish) (Visit& visit, HttpReply& reply) = nullptr;
};

// Answers the request through the route its method and path name, or with the 404 of its path.
HttpReply answer (const HttpRequest& request, Service& service);

// A route of the API: its method, and its path as the OpenAPI document writes it, {name} for a
// parameter.
struct ApiRoute
{
    std::string method, path;
};

// Every route the API answers, its document's too: the route table's rows under /api/v1.
std::vector<ApiRoute> apiRoutes();

// One line of the log for each request, and its count in the metrics.
void logRequest (const HttpRequest& request, const HttpReply& reply);
} // namespace rsahex
