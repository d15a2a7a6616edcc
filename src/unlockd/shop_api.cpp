// Asks Paddle's API for a transaction's buyer: one GET, bounded in time and size, the key in a header
// that is cleared after, and nothing of the key in the log or the problem.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "shop_api.h"

#include "field_bounds.h"
#include "key_text.h"
#include "mail_address.h"
#include "plain_text.h"

#include <curl/curl.h>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include <cstring>
#include <mutex>
#include <regex>

namespace rsahex
{
namespace
{
// A customer's entity is well under a kilobyte.
constexpr size_t longestAnswer = 65536;

size_t keepAnswer (char* data, size_t size, size_t count, void* answer)
{
    auto& text = *static_cast<std::string*> (answer);

    if (text.size() + size * count > longestAnswer)
        return 0;

    text.append (data, size * count);
    return size * count;
}

// curl's copies of the header lines, cleared before curl frees them.
void clearAndFree (curl_slist* lines)
{
    for (auto line = lines; line != nullptr; line = line->next)
        OPENSSL_cleanse (line->data, std::strlen (line->data));

    curl_slist_free_all (lines);
}

bool isLoopbackHost (const std::string& host)
{
    static const std::regex loopback (R"(^(127\.\d{1,3}\.\d{1,3}\.\d{1,3}|\[::1\]|localhost)$)");
    return std::regex_match (host, loopback);
}
} // namespace

std::string checkShopApi (const std::string& url)
{
    static const std::regex form (
        R"(^(https?)://([A-Za-z0-9.-]+|\[[0-9A-Fa-f:.]+\])(:[0-9]{1,5})?(/[A-Za-z0-9._~/-]*)?$)");
    std::smatch parts;

    if (url.size() > 256 || ! std::regex_match (url, parts, form))
        return "is not a URL of the form https://HOST[:PORT][/PATH]";

    if (parts[1] == "http" && ! isLoopbackHost (parts[2]))
        return "must be HTTPS: plain HTTP is for a stand-in on a loopback address";

    if (url.back() == '/')
        return "must not end in /";

    return {};
}

ShopBuyer paddleCustomer (const std::string& base, const std::string& apiKey, const std::string& customer)
{
    ShopBuyer buyer;
    static const std::regex customerId ("ctm_[a-z0-9]{1,64}");

    if (! std::regex_match (customer, customerId))
        return buyer.problem = "bad-customer", buyer;

    // The first request of any worker may be this one: curl is set up once, before any.
    static std::once_flag curlReady;
    std::call_once (curlReady, [] { curl_global_init (CURL_GLOBAL_DEFAULT); });
    auto curl = curl_easy_init();

    if (curl == nullptr)
        return buyer.problem = "shop-unreachable", buyer;

    std::string authorization = "Authorization: Bearer " + apiKey;
    auto headers = curl_slist_append (nullptr, authorization.c_str());
    headers = curl_slist_append (headers, "Accept: application/json");
    std::string answer;
    auto url = base + "/customers/" + customer;
    curl_easy_setopt (curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt (curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt (curl, CURLOPT_PROTOCOLS_STR, "https,http");
    curl_easy_setopt (curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt (curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt (curl, CURLOPT_CONNECTTIMEOUT_MS, 3000L);
    curl_easy_setopt (curl, CURLOPT_TIMEOUT_MS, 5000L);
    curl_easy_setopt (curl, CURLOPT_WRITEFUNCTION, keepAnswer);
    curl_easy_setopt (curl, CURLOPT_WRITEDATA, &answer);
    auto done = curl_easy_perform (curl);
    long status = 0;
    curl_easy_getinfo (curl, CURLINFO_RESPONSE_CODE, &status);
    clearAndFree (headers);
    curl_easy_cleanup (curl);
    clearText (authorization);

    if (done != CURLE_OK)
        return buyer.problem = "shop-unreachable", buyer;

    if (status < 200 || status > 299)
        return buyer.problem = "shop-answered-" + std::to_string (status), buyer;

    auto json = nlohmann::json::parse (answer, nullptr, false);
    auto& data = json.is_object() && json.contains ("data") ? json["data"] : json;
    auto textOf = [&data] (const char* name)
    {
        return data.is_object() && data.contains (name) && data[name].is_string() ? data[name].get<std::string>()
                                                                                  : std::string();
    };

    // The customer asked for, or not a trusted answer.
    if (textOf ("id") != customer)
        return buyer.problem = "shop-bad-answer", buyer;

    buyer.email = textOf ("email");
    buyer.name = textOf ("name");

    if (buyer.email.size() > longest::email || ! isMailbox (buyer.email))
        return buyer.problem = "shop-bad-answer", buyer;

    if (buyer.name.size() > longest::user || ! isPlainText (buyer.name))
        buyer.name.clear();

    return buyer;
}
} // namespace rsahex
