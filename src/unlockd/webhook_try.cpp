// webhook try: the event a shop would send for an order, signed with the shop's secret and posted with
// libcurl, the server's answer brought back as it came.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "webhook_try.h"

#include <curl/curl.h>
#include <sodium.h>

namespace rsahex
{
namespace
{
// Makes up a shop's event for an order and posts it, signed, to a webhook URL. triedOrder derives
// the order's ID from offer and address and draws a random event ID; tryWebhook has the shop build
// the body, signs it and sends it with libcurl. The reply, or the reason there is none, comes back
// in one TryAnswer.
std::string hexOf (const unsigned char* bytes, size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;

    for (size_t i = 0; i < size; ++i)
        hex += { digits[bytes[i] >> 4], digits[bytes[i] & 15] };

    return hex;
}

constexpr size_t longestAnswer = 64 * 1024;

size_t keepAnswer (char* data, size_t size, size_t count, void* answer)
{
    auto& body = *static_cast<std::string*> (answer);
    // The inner min keeps the subtraction from wrapping below zero. With 65,000 bytes held and
    // 1,000 arriving, 536 are kept.
    body.append (data, std::min (size * count, longestAnswer - std::min (longestAnswer, body.size())));
    // The full count is returned even when bytes were dropped, since libcurl takes a smaller one
    // as a write error and ends the transfer.
    return size * count;
}
} // namespace

TriedOrder triedOrder (const Offer& offer, const std::string& email, bool refund, bool testMode)
{
    TriedOrder tried;
    unsigned char digest[crypto_hash_sha256_BYTES], random[8];
    // The newline keeps "ab" with "c" apart from "a" with "bc".
    auto named = offer.name + "\n" + email;
    crypto_hash_sha256 (digest, (const unsigned char*) named.data(), named.size());
    randombytes_buf (random, sizeof (random));
    // Eight of the digest's 32 bytes give 16 hex digits, the same on every run.
    tried.order = "try_" + hexOf (digest, 8);
    tried.eventId = "evt_try_" + hexOf (random, sizeof (random));
    tried.email = email;
    tried.offer = offer;
    tried.refund = refund;
    tried.testMode = testMode;
    return tried;
}

TryAnswer tryWebhook (const Shop& shop, const TriedOrder& tried, const std::string& secret, const std::string& url,
                      long long now)
{
    TryAnswer answer;
    auto body = shop.tryEvent (tried, answer.problem);

    if (body.empty())
        return answer;

    auto signature = std::string (shop.signatureHeader) + ": " + shop.sign (secret, body, now);
    auto curl = curl_easy_init();

    if (curl == nullptr)
        return answer.problem = "libcurl cannot start", answer;

    curl_slist* headers = nullptr;
    headers = curl_slist_append (headers, "Content-Type: application/json");
    headers = curl_slist_append (headers, signature.c_str());
    // curl_slist_append has copied the text, so this copy can go now.
    sodium_memzero (signature.data(), signature.size());
    curl_easy_setopt (curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt (curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt (curl, CURLOPT_HTTPHEADER, headers);
    // libcurl keeps only the pointer, so body must stay unchanged until the transfer ends.
    curl_easy_setopt (curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt (curl, CURLOPT_POSTFIELDSIZE, (long) body.size());
    curl_easy_setopt (curl, CURLOPT_WRITEFUNCTION, keepAnswer);
    curl_easy_setopt (curl, CURLOPT_WRITEDATA, &answer.body);
    curl_easy_setopt (curl, CURLOPT_CONNECTTIMEOUT, 10L);
    curl_easy_setopt (curl, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt (curl, CURLOPT_NOSIGNAL, 1L);
    auto done = curl_easy_perform (curl);

    // An HTTP error such as 404 is also CURLE_OK here: it fills status and leaves problem alone.
    if (done == CURLE_OK)
        curl_easy_getinfo (curl, CURLINFO_RESPONSE_CODE, &answer.status);
    else
        answer.problem = std::string ("cannot post to ") + url + ": " + curl_easy_strerror (done);

    // The header list held the signature.
    for (auto item = headers; item != nullptr; item = item->next)
        sodium_memzero (item->data, std::strlen (item->data));

    curl_slist_free_all (headers);
    curl_easy_cleanup (curl);
    return answer;
}
} // namespace rsahex
