// The shops' APIs the server asks what an event leaves out: Paddle's customer behind a transaction.
// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include <string>

namespace rsahex
{
// Paddle's own API, live and sandbox.
constexpr const char* paddleLiveApi = "https://api.paddle.com";
constexpr const char* paddleSandboxApi = "https://sandbox-api.paddle.com";

// Why a base URL of a shop's API cannot be used, or empty: HTTPS, or plain HTTP to a loopback address
// alone (a stand-in for tests), without a user, a query or a fragment.
std::string checkShopApi (const std::string& url);

struct ShopBuyer
{
    std::string email, name;
    std::string problem; // empty when the shop told the address; a word for the log, never the key
};

// The address and name of a Paddle customer (ctm_...), asked at base (no trailing slash) with the API key,
// within a few seconds. Any failure (unreachable, slow, not 2xx, no address) is a problem: the event is
// left for Paddle to send again.
ShopBuyer paddleCustomer (const std::string& base, const std::string& apiKey, const std::string& customer);
} // namespace rsahex
