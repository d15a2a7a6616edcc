// The vendor's API: a token on every request, JSON in and out, every error in one form with a stable
// code, cursor pages, and creation made idempotent by a key.
#include "api.h"

#include "api_tokens.h"
#include "field_bounds.h"
#include "key_loading.h"
#include "key_text.h"
#include "licence_state.h"
#include "licence_store.h"
#include "mail_address.h"
#include "passwords.h"
#include "plain_text.h"
#include "unlock_request.h"

#include <nlohmann/json.hpp>
#include <sodium.h>

#include <regex>

namespace rsahex
{
namespace
{
using Json = nlohmann::json;

// A request the API refuses, with its status and code.
struct Refusal
{
    // Thrown from any depth of a route. answerApi turns it into the error reply; createOnce
    // catches it first, to decide whether the idempotency key keeps the answer.
    int status;
    std::string code, message;
};

// The third value is "ok" for a success; apiError puts the error's code in the same place.
ApiReply reply (int status, const Json& body)
{
    return { status, body.dump(), "ok" };
}

std::string dayOf (long long now)
{
    return utcText (now, "%Y-%m-%d");
}

// An empty expires becomes null. The password is given as true or false, so the hash itself stays
// out of the answer. The state is worked out for now, not read from a stored field.
Json licenceJson (const LicenceRecord& licence, long long now)
{
    return { { "id", licence.id },
             { "product", licence.product },
             { "email", licence.email },
             { "user", licence.user },
             { "machines", licence.machines },
             { "used", licence.used },
             { "expires", licence.expires.empty() ? Json() : Json (licence.expires) },
             { "state", recordedState (licenceState (licence, now)) },
             { "password", ! licence.passwordHash.empty() } };
}

// Cursors are opaque to callers: the last item's number, in URL-safe base64.
std::string cursorAfter (long long id)
{
    auto text = std::to_string (id);
    // The length macro counts the terminating zero, which returning c_str() drops again. For id 42
    // the text "42" needs 3 characters and the zero, 4 in all, and the cursor is "NDI".
    std::string encoded (sodium_base64_ENCODED_LEN (text.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
    sodium_bin2base64 (encoded.data(), encoded.size(), (const unsigned char*) text.data(), text.size(),
                       sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    return encoded.c_str();
}

// Undoes cursorAfter. No cursor gives 0, the start of the list; text that does not decode to 1 to
// 18 digits is refused with 400.
long long readCursor (const std::string& cursor)
{
    unsigned char digits[24];
    size_t length = 0;
    const char* end = nullptr;

    if (cursor.empty())
        return 0;

    // Given an end pointer, sodium_base642bin stops at a character it cannot decode and still
    // reports success, so end must be checked to have reached the cursor's last character. The
    // limit of 18 digits keeps std::stoll below in range, as a long long holds any 18-digit
    // number.
    if (sodium_base642bin (digits, sizeof (digits), cursor.data(), cursor.size(), nullptr, &length, &end,
                           sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0 ||
        end != cursor.data() + cursor.size() || length == 0 || length > 18)
        throw Refusal { 400, "invalid", "cursor is not one this API gave" };

    std::string text ((const char*) digits, length);

    // With digits alone, std::stoll cannot meet a sign, a space or trailing text, which it would
    // accept or throw on.
    if (text.find_first_not_of ("0123456789") != std::string::npos)
        throw Refusal { 400, "invalid", "cursor is not one this API gave" };

    return std::stoll (text);
}

// A name given twice is refused rather than one of its values being picked. An absent value and an
// empty one both come back as an empty string, so callers cannot tell them apart.
std::string queryValue (const ApiRequest& request, const std::string& name)
{
    if (request.query.count (name) > 1)
        throw Refusal { 400, "invalid", name + " is given twice" };

    auto found = request.query.find (name);
    return found == request.query.end() ? std::string() : found->second;
}

long long pageLimit (const ApiRequest& request)
{
    auto text = queryValue (request, "limit");

    if (text.empty())
        return 50;

    // The length is tested first, so std::stoll sees at most four digits and cannot overflow.
    // "0050" passes and gives 50; "1001" has four digits but fails the last test.
    if (text.size() > 4 || text.find_first_not_of ("0123456789") != std::string::npos || std::stoll (text) < 1 ||
        std::stoll (text) > 1000)
        throw Refusal { 400, "invalid", "limit is a whole number from 1 to 1000" };

    return std::stoll (text);
}

// Refusing fields outside the allowed set shows a caller a misspelt name: "machine" for "machines"
// gives a 400 instead of being silently ignored.
Json bodyOf (const ApiRequest& request, const std::set<std::string>& allowed)
{
    Json body;

    try
    {
        body = Json::parse (request.body);
    }
    catch (const Json::parse_error&)
    {
        throw Refusal { 400, "invalid-json", "the body is not JSON" };
    }

    if (! body.is_object())
        throw Refusal { 400, "invalid-json", "the body is not a JSON object" };

    for (auto& item : body.items())
        if (! allowed.count (item.key()))
            throw Refusal { 400, "invalid", "no field " + item.key().substr (0, 64) };

    return body;
}

// A text field, bounded and plain; absent is empty.
std::string textField (const Json& body, const std::string& name, size_t most, bool required)
{
    // An explicit null counts as absent for an optional field. For a required one it goes on to
    // the next test and is refused as not a string.
    if (! body.contains (name) || (body[name].is_null() && ! required))
    {
        if (required)
            throw Refusal { 400, "invalid", name + " is required" };

        return {};
    }

    if (! body[name].is_string())
        throw Refusal { 400, "invalid", name + " must be a string" };

    auto text = body[name].get<std::string>();

    // The size is in bytes, as the message says, so accented letters count for more than one.
    if (text.size() > most || (required && text.empty()) || ! isPlainText (text))
        throw Refusal { 400, "invalid",
                        name + " must be UTF-8 text without control characters, " +
                            (required ? "of 1 to " : "of at most ") + std::to_string (most) + " bytes" };

    return text;
}

long long machinesField (const Json& body)
{
    auto& value = body["machines"];

    // 2.0 and "2" are refused, as neither is a JSON integer. A number above the long long range,
    // such as 18446744073709551615, reads as -1 here and fails the lower bound.
    if (! value.is_number_integer() || value.get<long long>() < 1 || value.get<long long>() > 1000000)
        throw Refusal { 400, "invalid", "machines must be a whole number from 1 to 1000000" };

    return value.get<long long>();
}

// Null becomes an empty string, which is how the record says that a licence has no last day;
// licenceJson turns it back into null.
std::string expiresField (const Json& body)
{
    juce::Time day;

    if (body["expires"].is_null())
        return {};

    if (! body["expires"].is_string() || ! readDay (body["expires"].get<std::string>(), day))
        throw Refusal { 400, "invalid", "expires must be a day as YYYY-MM-DD, or null" };

    return body["expires"].get<std::string>();
}

// The local copy of the password is wiped on both ways out, before the refusal and after the
// hashing.
std::string passwordHashOf (const Json& body)
{
    if (! body["password"].is_string())
        throw Refusal { 400, "invalid", "password must be a string" };

    auto password = body["password"].get<std::string>();

    if (! isPassword (password))
    {
        clearText (password);
        throw Refusal { 400, "invalid", "password must have " + passwordRule };
    }

    auto hash = hashPassword (password);
    clearText (password);

    // A 503, not a 400, because the request itself was good. createOnce depends on this: a status
    // of 500 or more frees the idempotency key, so the caller can repeat the request with it.
    if (hash.empty())
        throw Refusal { 503, "unavailable", "the server cannot hash the password now; try again later" };

    return hash;
}

LicenceRecord licenceNamed (LicenceStore& store, const std::string& id)
{
    // std::stoll needs digits, which the route's pattern has already ensured; 18 of them fit in a
    // long long.
    auto licence = id.size() <= 18 ? store.licenceById (std::stoll (id)) : std::nullopt;

    if (! licence)
        throw Refusal { 404, "not-found", "no licence " + id };

    return *licence;
}

// Checks the fields, then the product, then whether the licence exists, and hashes the password
// last, so that a request refused earlier costs no hash.
ApiReply createLicence (LicenceStore& store, const ApiRequest& request, long long now)
{
    auto body = bodyOf (request, { "product", "email", "user", "machines", "expires", "password" });
    LicenceRecord licence;
    licence.product = textField (body, "product", longest::product, true);
    licence.email = textField (body, "email", longest::email, true);

    if (! isMailbox (licence.email))
        throw Refusal { 400, "invalid", std::string ("email must be ") + mailboxForm };
    licence.user = textField (body, "user", longest::user, false);
    licence.machines = machinesField (body);
    licence.expires = body.contains ("expires") ? expiresField (body) : std::string();

    if (! store.product (licence.product))
        throw Refusal { 404, "no-product", "no product " + licence.product };

    if (store.licence (licence.product, licence.email))
        throw Refusal { 409, "exists", "there is already a licence of " + licence.product + " for " + licence.email };

    if (body.contains ("password"))
        licence.passwordHash = passwordHashOf (body);

    // The earlier look for an existing licence does not settle it: another request may add the
    // same one in between. A false from addLicence gives the same 409.
    if (! store.addLicence (licence, now))
        throw Refusal { 409, "exists", "there is already a licence of " + licence.product + " for " + licence.email };

    // Read back from the store, because the local record lacks what the store assigns, such as the
    // id.
    return reply (201, licenceJson (*store.licence (licence.product, licence.email), now));
}

ApiReply listLicences (LicenceStore& store, const ApiRequest& request, long long now)
{
    LicenceFilter filter { queryValue (request, "product"), queryValue (request, "email"),
                           queryValue (request, "state"), dayOf (now) };

    if (! filter.state.empty() && recordedStateCondition (filter.state) == nullptr)
        throw Refusal { 400, "invalid", "state is active, revoked or expired" };

    auto limit = pageLimit (request);
    // One more than the limit is asked for, to learn whether another page follows. With limit 50
    // and 51 licences returned, 50 are shown and next is the cursor of the fiftieth, licences[49];
    // with 50 or fewer, next is null.
    auto licences = store.licencePage (filter, readCursor (queryValue (request, "cursor")), limit + 1);
    auto more = (long long) licences.size() > limit;
    Json items = Json::array();

    for (long long i = 0; i < (long long) licences.size() && i < limit; ++i)
        items.push_back (licenceJson (licences[(size_t) i], now));

    return reply (
        200, { { "items", items }, { "next", more ? Json (cursorAfter (licences[(size_t) limit - 1].id)) : Json() } });
}

// Also the answer to a change, a revocation and a restoration, so a caller sees the licence as it
// stands afterwards.
ApiReply showLicence (LicenceStore& store, const LicenceRecord& licence, long long now)
{
    auto json = licenceJson (licence, now);
    json["recorded"] = Json::array();

    for (auto& machine : store.machines (licence.id))
        json["recorded"].push_back ({ { "machine", machine.machine },
                                      { "os", machine.os },
                                      { "first_seen", utcText (machine.firstSeen, isoTime) },
                                      { "last_seen", utcText (machine.lastSeen, isoTime) } });

    return reply (200, json);
}

ApiReply changeLicence (LicenceStore& store, const LicenceRecord& licence, const ApiRequest& request, long long now)
{
    auto body = bodyOf (request, { "machines", "expires", "user" });
    // A member is set just for a field the body has, so an absent one is left as it was. That
    // differs from null: {"expires": null} sets expires to empty and removes the last day, while
    // {} does not touch it.
    LicenceChange change;

    if (body.contains ("machines"))
        change.machines = machinesField (body);

    if (body.contains ("expires"))
        change.expires = expiresField (body);

    if (body.contains ("user"))
        change.user = textField (body, "user", longest::user, false);

    auto changed = store.updateLicence (licence.id, change, now);

    if (changed == Changed::belowRecorded)
        throw Refusal { 409, "below-recorded", "the licence records more machines than that: free some first" };

    // The licence was found when the route began, so this means it was deleted in the meantime.
    if (changed == Changed::noLicence)
        throw Refusal { 404, "not-found", "no licence " + std::to_string (licence.id) };

    return showLicence (store, *store.licenceById (licence.id), now);
}

ApiReply listEvents (LicenceStore& store, const ApiRequest& request)
{
    long long since = 0;
    juce::Time day;
    auto sinceText = queryValue (request, "since");

    if (! sinceText.empty() && ! readDay (sinceText, day))
        throw Refusal { 400, "invalid", "since is a day as YYYY-MM-DD" };

    // juce::Time counts in milliseconds, so dividing by 1000 gives seconds: 86400000 becomes
    // 86400. No since at all means 0.
    since = sinceText.empty() ? 0 : day.toMilliseconds() / 1000;
    auto limit = pageLimit (request);
    auto events = store.events ({}, since, readCursor (queryValue (request, "cursor")), limit + 1);
    Json items = Json::array();

    for (long long i = 0; i < (long long) events.size() && i < limit; ++i)
    {
        auto& event = events[(size_t) i];
        // The before and after texts are parsed so that they appear as JSON values within the
        // answer, not as quoted strings. A licence number of 0 stands for none and becomes null.
        items.push_back ({ { "id", event.id },
                           { "at", utcText (event.at, isoTime) },
                           { "actor", event.actor },
                           { "action", event.action },
                           { "licence", event.licence == 0 ? Json() : Json (event.licence) },
                           { "product", event.product },
                           { "email", event.email },
                           { "before", event.before.empty() ? Json() : Json::parse (event.before) },
                           { "after", event.after.empty() ? Json() : Json::parse (event.after) } });
    }

    auto more = (long long) events.size() > limit;
    return reply (
        200, { { "items", items }, { "next", more ? Json (cursorAfter (events[(size_t) limit - 1].id)) : Json() } });
}

// The routes of one licence: /licences/ID, and what follows it.
ApiReply licenceRoute (LicenceStore& store, const ApiRequest& request, const std::smatch& match, long long now)
{
    // The licence is looked up before the method and the rest of the path, so an unknown number
    // gets its 404 whatever was asked of it.
    auto licence = licenceNamed (store, match[1]);
    std::string rest = match[2];
    auto& method = request.method;

    if (rest.empty() && method == "GET")
        return showLicence (store, licence, now);

    if (rest.empty() && method == "PATCH")
        return changeLicence (store, licence, request, now);

    // A throw may stand as one side of the conditional, which then has the type of the other side,
    // ApiReply.
    if (rest.empty() && method == "DELETE")
        return store.deleteLicence (licence.id, now) ? ApiReply { 204, {}, "ok" }
                                                     : throw Refusal { 404, "not-found", "no licence" };

    if (rest == "/revoke" && method == "POST")
    {
        if (! store.revoke (licence.product, licence.email, now))
            throw Refusal { 409, "already-revoked", "the licence is already revoked" };

        return showLicence (store, *store.licenceById (licence.id), now);
    }

    if (rest == "/restore" && method == "POST")
    {
        if (! store.restore (licence.product, licence.email, now))
            throw Refusal { 409, "not-revoked", "the licence is not revoked" };

        return showLicence (store, *store.licenceById (licence.id), now);
    }

    if (rest == "/password" && method == "PUT")
    {
        auto body = bodyOf (request, { "password" });
        store.setPassword (licence.product, licence.email, passwordHashOf (body), now);
        return { 204, {}, "ok" };
    }

    std::smatch machine;
    // Static, so the pattern is compiled once. The name may not hold a slash and is limited to
    // longest::machine characters.
    static const std::regex machinePath ("/machines/([^/]{1," + std::to_string (longest::machine) + "})");

    if (std::regex_match (rest, machine, machinePath) && method == "DELETE")
    {
        // The name is put in capitals first, so a path may give it in lower case.
        if (! store.freeMachine (licence.id, inCapitals (machine[1]), now))
            throw Refusal { 404, "no-machine", "the licence has no machine " + machine[1].str() };

        return { 204, {}, "ok" };
    }

    // A known path with a method it does not take ends here too, and gets the same 404.
    throw Refusal { 404, "not-found", "no such route" };
}

bool writes (const std::string& method)
{
    // Anything but GET and HEAD counts as a write, so a read-only token is refused for an
    // unfamiliar method as well.
    return method != "GET" && method != "HEAD";
}

ApiReply route (LicenceStore& store, const ApiRequest& request, long long now)
{
    // "/api/v1/licences/7/revoke" gives "7" and "/revoke"; without the tail the second group is
    // empty. Eighteen digits at most keep the number within a long long.
    static const std::regex onePath ("/api/v1/licences/([0-9]{1,18})(/.*)?");
    std::smatch match;

    if (request.path == "/api/v1/products" && request.method == "GET")
    {
        Json items = Json::array();

        for (auto& product : store.products())
            items.push_back ({ { "id", product.id } });

        return reply (200, { { "items", items } });
    }

    if (request.path == "/api/v1/licences" && request.method == "POST")
        return createLicence (store, request, now);

    if (request.path == "/api/v1/licences" && request.method == "GET")
        return listLicences (store, request, now);

    if (request.path == "/api/v1/events" && request.method == "GET")
        return listEvents (store, request);

    if (request.path == "/api/v1/sessions" && request.method == "DELETE")
    {
        auto email = queryValue (request, "email");

        // queryValue gives an empty string for a missing email, so this also refuses a request
        // that names nobody.
        if (email.empty() || email.size() > longest::email || ! isPlainText (email))
            throw Refusal { 400, "invalid",
                            "email is required: text of 1 to " + std::to_string (longest::email) + " bytes" };

        return reply (200, { { "ended", store.endSessions (email) } });
    }

    if (std::regex_match (request.path, match, onePath))
        return licenceRoute (store, request, match, now);

    throw Refusal { 404, "not-found", "no such route" };
}

// A creation with an Idempotency-Key answers a repeat of the same body with the first answer.
ApiReply createOnce (LicenceStore& store, const ApiRequest& request, const std::string& token, long long now)
{
    // claimKey returns nothing when this request is the first with the key, and what is kept under
    // it otherwise. The first request then creates the licence and stores its answer; a repeat is
    // answered from the store without creating anything.
    auto& key = request.idempotencyKey;

    if (key.size() > longest::idempotencyKey || ! isPlainText (key))
        throw Refusal { 400, "invalid",
                        "Idempotency-Key must be text of at most " + std::to_string (longest::idempotencyKey) +
                            " bytes" };

    // The hash stands for the body in the comparison, so the body itself, which may hold a
    // password, is not handed to the store.
    auto requestHash = tokenHash (request.body);
    auto kept = store.claimKey (token, key, requestHash, now);

    if (kept && kept->requestHash != requestHash)
        throw Refusal { 409, "key-reused", "this Idempotency-Key was used for another request" };

    // A status of 0 marks a key that is claimed but has no answer yet. The body was compared
    // before this, so another body gets key-reused even while the first request is running.
    if (kept && kept->status == 0)
        throw Refusal { 409, "key-in-progress", "a request with this Idempotency-Key is being answered" };

    if (kept)
        return { kept->status, kept->body, "replayed" };

    ApiReply answer;

    try
    {
        answer = createLicence (store, request, now);
    }
    catch (const Refusal& refusal)
    {
        // A failure of the server frees the key, so a repeat can succeed. Other refusals are kept
        // as the answer: a repeat gets the same 409 for a licence that exists.
        if (refusal.status >= 500)
        {
            store.releaseKey (token, key);
            throw;
        }

        answer = apiError (refusal.status, refusal.code, refusal.message);
    }
    catch (...)
    {
        // Without this, a key whose request failed would stay at status 0, and each repeat would
        // be told that it is in progress.
        store.releaseKey (token, key);
        throw;
    }

    store.keepAnswer (token, key, answer.status, answer.body);
    return answer;
}
} // namespace

// Gives {"error": {"code": ..., "message": ...}}. The code is also passed on as the reply's third
// value.
ApiReply apiError (int status, const std::string& code, const std::string& message)
{
    return { status, Json { { "error", { { "code", code }, { "message", message } } } }.dump(), code };
}

ApiReply answerApi (const ApiRequest& request, Database& database, long long now)
{
    // The API's description is given without a token, so this test comes before the authorization
    // check.
    if (request.path == "/api/v1/openapi.json" && request.method == "GET")
        return { 200, openApiDocument(), "ok" };

    try
    {
        auto bearer = std::string ("Bearer ");

        // rfind from position 0 tests for the prefix alone. The match is exact, so "bearer" in
        // small letters is refused.
        if (request.authorization.rfind (bearer, 0) != 0)
            throw Refusal { 401, "unauthorized", "give a token as Authorization: Bearer TOKEN" };

        // This store just finds the token. The one below is opened under "token:" and the token's
        // name, which is not known until then.
        LicenceStore lookup (database);
        auto token = lookup.tokenWithHash (tokenHash (request.authorization.substr (bearer.size())));

        if (! token || token->revoked)
            throw Refusal { 401, "unauthorized", "the token is unknown or revoked" };

        if (token->readOnly && writes (request.method))
            throw Refusal { 403, "forbidden", "the token may only read" };

        LicenceStore store (database, "token:" + token->name);

        // The key is looked at for a creation alone; other requests that send one are handled as
        // if it were absent.
        if (request.method == "POST" && request.path == "/api/v1/licences" && ! request.idempotencyKey.empty())
            return createOnce (store, request, token->name, now);

        return route (store, request, now);
    }
    catch (const Refusal& refusal)
    {
        // Refusals end here; any other exception goes on to the caller.
        return apiError (refusal.status, refusal.code, refusal.message);
    }
}
} // namespace rsahex
