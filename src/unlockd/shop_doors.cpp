// A Paddle transaction's buyer asked of Paddle before anything is made, and FastSpring's bodies of
// several events answered so that FastSpring sends again exactly those not processed.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "shop_doors.h"

#include "key_text.h"
#include "shop_api.h"

#include <atomic>

namespace rsahex
{
namespace
{
// The workers that may wait on a shop's API at once: a shop that is slow keeps the rest of them free
// for everything else, and an event beyond them is sent again by its shop.
constexpr int mostAsking = 3;
std::atomic<int> asking { 0 };

struct Asking
{
    Asking() : admitted (++asking <= mostAsking) {}
    ~Asking()
    {
        --asking;
    }

    const bool admitted;
};
} // namespace

std::string askShop (Orders& orders, const ServeSettings& settings, WebhookReading& reading)
{
    // A purchase told again is answered as one told before, whether the shop's API answers or not.
    if (reading.customer.empty() || ! reading.event.email.empty() || orders.actedOn (reading.event))
        return {};

    Asking turn;

    if (! turn.admitted)
        return "shop-busy";

    auto key = orders.storeApiKey (reading.event.store);

    if (! key)
        return "no-api-key";

    auto base = ! settings.paddleApi.empty() ? settings.paddleApi
                : reading.event.testMode     ? std::string (paddleSandboxApi)
                                             : std::string (paddleLiveApi);
    auto buyer = paddleCustomer (base, *key, reading.customer);
    clearText (*key);

    if (! buyer.problem.empty())
        return buyer.problem;

    reading.event.email = buyer.email;

    if (reading.event.user.empty())
        reading.event.user = buyer.name;

    return {};
}

HttpReply answerEvents (std::vector<WebhookReading>& events, const std::function<HttpReply (WebhookReading&)>& actOnOne,
                        const std::function<HttpReply (const DatabaseError&)>& failed)
{
    std::string processed, outcomes;
    size_t done = 0;
    HttpReply firstRefusal;
    bool refused = false;

    for (auto& event : events)
    {
        HttpReply reply;

        try
        {
            reply = actOnOne (event);
        }
        catch (const DatabaseError& failure)
        {
            if (done == 0)
                return failed (failure);

            reply = failed (failure);
            outcomes += (outcomes.empty() ? "" : ", ") + reply.outcome;
            break;
        }

        outcomes += (outcomes.empty() ? "" : ", ") + reply.outcome;

        // An event without an ID cannot be named as processed: it is not taken for one.
        if (reply.status >= 200 && reply.status < 300 && ! event.event.id.empty())
        {
            processed += event.event.id + "\n";
            ++done;
        }
        else if (! refused)
        {
            firstRefusal = reply;
            refused = true;
        }
    }

    if (done == 0)
    {
        firstRefusal.outcome = outcomes;
        return firstRefusal;
    }

    HttpReply reply;
    reply.status = done == events.size() ? 200 : 202;
    reply.contentType = "text/plain; charset=utf-8";
    reply.body = processed;
    reply.headers = { { "Cache-Control", "no-store" }, { "X-Content-Type-Options", "nosniff" } };
    reply.outcome = outcomes;
    return reply;
}
} // namespace rsahex
