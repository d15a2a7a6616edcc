// The doors: each reads its request, asks the part that answers, and says what came of it. The
// guards (plain HTTP, the database, failures) are the route table's, in routes.cpp.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "doors.h"

#include "api/api.h"
#include "device_rules.h"
#include "key_text.h"
#include "licence_store.h"
#include "mail/reset_requests.h"
#include "metrics.h"
#include "pages/account_pages.h"
#include "pages/page_parts.h"
#include "pages/vendor_pages.h"
#include "reply_forms.h"
#include "routes.h"
#include "shop_doors.h"
#include "signer.h"
#include "thread_database.h"
#include "upkeep.h"
#include "webhook_events.h"
#include "webhook_outcomes.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace rsahex
{
namespace
{
// An outcome as a metric's label: its first word, of the server's own words.
std::string outcomeLabel (const std::string& outcome, int status)
{
    auto word = outcome.substr (0, std::min (outcome.find (':'), outcome.find (' ')));

    if (word.empty() || word.size() > 40 ||
        word.find_first_not_of ("abcdefghijklmnopqrstuvwxyz0123456789-") != std::string::npos)
        return "status-" + std::to_string (status);

    return word;
}

HttpReply none()
{
    return {};
}

// A product's request is told who it was about in the log, whatever its reply.
void tellWho (const Visit& visit, HttpReply& reply)
{
    reply.product = visit.asked.product;
    reply.email = visit.asked.email;
    reply.machine = visit.asked.machine;
}

void finishUnlock (Visit& visit, HttpReply& reply)
{
    metrics().countUnlock (outcomeLabel (reply.outcome, reply.status));
    tellWho (visit, reply);
}

void finishMachine (Visit& visit, HttpReply& reply)
{
    metrics().countMachineRequest (visit.request.path.substr (1), outcomeLabel (reply.outcome, reply.status));
    tellWho (visit, reply);
}

void finishShop (Visit& visit, HttpReply& reply)
{
    if (visit.shop != nullptr)
        metrics().countShopEvent (visit.shop->name, outcomeLabel (reply.outcome, reply.status));
}

HttpReply productUnavailable()
{
    return xmlReply (refuse (503, {}));
}

HttpReply apiInTheClear()
{
    return jsonReply (apiError (403, "plain-http", "use HTTPS: a token may not travel in the clear"));
}

HttpReply shopInTheClear()
{
    return jsonReply (apiError (403, "plain-http", "use HTTPS: a purchase may not travel in the clear"));
}

// One event of a shop, signed and read: acted on once, or why not. A refusal changes nothing, and an
// offer not known yet is refused, so that the shop's retry succeeds once it is added.
HttpReply actOnEvent (Visit& visit, LicenceStore& store, const Shop& shop, WebhookReading& reading)
{
    HttpReply reply;

    if (reading.verdict == WebhookReading::Verdict::refuse || reading.verdict == WebhookReading::Verdict::incomplete)
    {
        // An event that cannot be trusted or read is a bad request; one read whole that lacks
        // what the change needs, unprocessable.
        auto status = reading.verdict == WebhookReading::Verdict::refuse ? 400 : 422;
        reply = jsonReply (apiError (status, reading.problem, "the event is refused: " + reading.problem));
    }
    else if (reading.verdict == WebhookReading::Verdict::ignore)
    {
        reply = jsonReply ({ 200, nlohmann::json { { "outcome", "ignored" } }.dump(), {} });
        reply.outcome = "ignored: " + reading.problem;
    }
    else if (reading.event.testMode && ! store.orders.storeTesting (shop.name))
    {
        // Not kept: the shop's retry is acted on once the vendor says the shop is being tested.
        reply = jsonReply (apiError (422, "test-mode",
                                     "a test-mode event, and this shop's secret was not set for testing"
                                     " (store secret --test)"));
        reply.outcome = "test-mode";
    }
    else if (auto problem = askShop (store.orders, visit.service.settings, reading); ! problem.empty())
    {
        // Nothing is made without the address: the shop sends the event again.
        reply = jsonReply (apiError (503, problem, "the shop's API did not tell the buyer's address; try again later"));
        reply.outcome = problem;
    }
    else
    {
        // Kept apart in the audit trail: a test-mode order's changes are the shop's test mode's.
        LicenceStore tested (visit.database(), std::string ("store:") + shop.name + "-test");
        auto result = (reading.event.testMode ? tested : store).orders.act (reading.event, visit.now);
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

// A shop's request: checked against the shop's secret, then each event in it acted on once.
HttpReply actOnWebhook (Visit& visit, const Shop& shop)
{
    auto& request = visit.request;

    // Made before the vendor may have set its secret here, and signed by none.
    if (isWebhookPing (shop, request.body))
    {
        auto reply = jsonReply ({ 200, nlohmann::json { { "outcome", "ping" } }.dump(), {} });
        reply.outcome = "ping";
        return reply;
    }

    LicenceStore store (visit.database(), std::string ("store:") + shop.name);
    auto secret = store.orders.storeSecret (shop.name);

    if (! secret)
    {
        auto reply = jsonReply (apiError (404, "no-secret", std::string ("no signing secret is set for ") + shop.name));
        reply.outcome = "no-secret";
        return reply;
    }

    auto reading = readWebhook (shop, *secret, request.header (shop.signatureHeader), request.body, visit.now);
    clearText (*secret);

    if (testModeBySecret (shop.name) && reading.verdict == WebhookReading::Verdict::act)
        reading.event.testMode = store.orders.storeTesting (shop.name);

    if (reading.verdict == WebhookReading::Verdict::act && ! reading.events.empty())
        return answerEvents (
            reading.events, [&] (WebhookReading& one) { return actOnEvent (visit, store, shop, one); },
            [] (const DatabaseError& failure) { return databaseFailed (unavailable(), failure); });

    return actOnEvent (visit, store, shop, reading);
}

} // namespace

const DoorForms plainDoor { none, none };
const DoorForms productDoor { [] { return xmlReply (refuse (403, "plain-http")); }, productUnavailable, nullptr,
                              finishUnlock };
const DoorForms machineDoor { [] { return xmlReply (refuse (403, "plain-http", true)); }, productUnavailable, nullptr,
                              finishMachine };
const DoorForms accountDoor { [] { return accountFailure (403); }, [] { return accountFailure (503); },
                              account::showNames };
const DoorForms vendorDoor { [] { return accountFailure (403); }, [] { return accountFailure (503); } };
const DoorForms shopDoor { shopInTheClear, unavailable, nullptr, finishShop };
const DoorForms apiDoor { apiInTheClear, unavailable };

// Whether this server can answer: its database within a second, and its signer there. Without a
// token, so it says nothing but that.
HttpReply answerHealth (Visit& visit)
{
    auto database = visit.service.probe.databaseState();
    auto signing = visit.service.keys.alive();
    HttpReply reply;
    reply.status = database == "ok" && signing ? 200 : 503;
    reply.contentType = "application/json";
    reply.body = nlohmann::json {
        { "status", reply.status == 200 ? "ok" : "unavailable" },
        { "database", database },
        { "signer", signing ? "ok" : "gone" }
    }.dump();
    reply.headers.emplace_back ("Cache-Control", "no-store");
    reply.outcome = reply.status == 200 ? "healthy"
                                        : std::string ("unhealthy:") + (database == "ok" ? "" : " database") +
                                              (signing ? "" : " signer");
    return reply;
}

// The server's address alone leads a customer to their licences, or to signing in first.
HttpReply answerHome (Visit&)
{
    auto reply = redirect ("/account");
    reply.outcome = "to-account";
    return reply;
}

HttpReply answerUnlock (Visit& visit)
{
    auto& asked = visit.asked;
    auto problem = readUnlockRequest (visit.request.body, asked);

    if (! problem)
        return xmlReply (refuse (400, problem.reason(), asked.fromModule));

    LicenceStore store (visit.database(), "client:" + visit.client);
    return xmlReply (replyTo (
        unlock (store, visit.service.keys, asked, visit.client, visit.now, visit.service.settings.deactivations),
        asked.fromModule));
}

// A product's own requests beyond the unlock, under the unlock's rules for HTTPS, bodies and faults,
// each reply with its code.
HttpReply answerMachine (Visit& visit)
{
    auto& route = visit.request.path;
    auto& asked = visit.asked;
    auto& client = visit.client;
    auto& keys = visit.service.keys;
    auto now = visit.now;
    auto problem = route == "/deactivate" ? readUnlockRequest (visit.request.body, asked)
                                          : readMachineRequest (visit.request.body, route == "/renew", asked);

    if (! problem)
        return xmlReply (refuse (400, problem.reason(), true));

    LicenceStore store (visit.database(), "client:" + client);
    auto result = route == "/deactivate" ? deactivate (store, asked, client, now, visit.service.settings.deactivations)
                  : route == "/renew"    ? renew (store, keys, asked, client, now)
                                         : startTrial (store, keys, asked, client, now);
    return xmlReply (replyTo (result, true));
}

HttpReply answerWebhook (Visit& visit)
{
    visit.shop = findShop (visit.request.path.substr (10));

    if (visit.shop == nullptr)
        return jsonReply (apiError (404, "not-found", "no webhook " + visit.request.path));

    return actOnWebhook (visit, *visit.shop);
}

namespace
{
ApiRequest apiRequestOf (const HttpRequest& request)
{
    return { request.method,
             request.path,
             request.body,
             request.header ("authorization"),
             request.header ("idempotency-key"),
             request.query };
}
} // namespace

std::optional<HttpReply> apiTokenRefused (Visit& visit)
{
    if (auto refused = refusedToken (apiRequestOf (visit.request), visit.database(), visit.token))
        return jsonReply (*refused);

    return std::nullopt;
}

HttpReply answerApiRoute (Visit& visit, ApiReply (*answer) (ApiCall&))
{
    return jsonReply (
        answerApi (apiRequestOf (visit.request), visit.database(), visit.token, visit.parameters, visit.now, answer));
}

HttpReply answerNoApiRoute (Visit&, const std::string& allowed)
{
    return jsonReply (noRoute (allowed));
}
} // namespace rsahex
