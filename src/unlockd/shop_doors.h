// What the shops' doors need beyond one signed event: the buyer's address asked of the shop's API, and
// the answer to a body of several events.
// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include "database.h"
#include "http_server.h"
#include "orders.h"
#include "server.h"
#include "webhook_events.h"

#include <functional>
#include <vector>

namespace rsahex
{
// Fills in the buyer's address of an event that names the buyer alone (Paddle's transactions), asking
// the shop's API: live or sandbox as the event's mode, or at settings.paddleApi. Empty when done or
// nothing was to ask; else why not, a word for the log: the event is then to be sent again. At most a
// few requests wait on the shop's API at once; one more is told "shop-busy" at once.
std::string askShop (Orders& orders, const ServeSettings& settings, WebhookReading& reading);

// The answer to several events in one body (FastSpring's), each acted on alone by actOnOne: 200 when
// each was processed (acted on, ignored or told before), 202 listing the IDs of those that were, one a
// line, so that the shop sends the others again; the first refusal's answer when none was. A database
// that fails stops there: those before it count, and failed answers when there are none.
HttpReply answerEvents (std::vector<WebhookReading>& events, const std::function<HttpReply (WebhookReading&)>& actOnOne,
                        const std::function<HttpReply (const DatabaseError&)>& failed);
} // namespace rsahex
