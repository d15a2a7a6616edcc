// The vendor's API: a token on every request, JSON in and out, every error in one form with a stable
// code, cursor pages, and creation made idempotent by a key.
// SPDX-License-Identifier: AGPL-3.0-or-later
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

namespace rsahex
{
namespace
{
using Json = nlohmann::json;

// A request the API refuses, with its status and code.
struct Refusal
{
    // From 500 up, createOnce lets go of the Idempotency-Key so that the request can be sent
    // again; below that the refusal is kept as the key's answer.
    int status;
    std::string code, message;
};

// For answers that succeed; refusals go through apiError. dump() throws on a string that is not
// UTF-8, so what is put in body has to be checked text.
ApiReply reply (int status, const Json& body)
{
    return { status, body.dump(), "ok" };
}

std::string dayOf (long long now)
{
    return utcText (now, "%Y-%m-%d");
}

// The password hash stays inside: callers see just whether there is one. An empty expires is shown
// as null, and the state is worked out for now, so it can change without a write to the licence.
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
    // Licence 42, for example, becomes the text "42" and then the cursor "NDI".
    auto text = std::to_string (id);
    // sodium's length counts the closing NUL: "42" needs three characters and that NUL, so four
    // bytes.
    std::string encoded (sodium_base64_ENCODED_LEN (text.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
    sodium_bin2base64 (encoded.data(), encoded.size(), (const unsigned char*) text.data(), text.size(),
                       sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    // Going through c_str() drops the NUL that encoded carries at its end; returning encoded
    // itself would put it in the cursor.
    return encoded.c_str();
}

// The reverse of cursorAfter: the number to go on after. A cursor that does not decode to 1 to 18
// digits is refused with 400.
long long readCursor (const std::string& cursor)
{
    unsigned char digits[24];
    size_t length = 0;
    const char* end = nullptr;

    // No cursor is the first page: the list goes on after 0.
    if (cursor.empty())
        return 0;

    // Given an end pointer, sodium reports success even when it stops at a character that is not
    // base64, so end must be compared with the cursor's own end. At most 18 digits are let through
    // because any such number fits a long long, and stoll below would throw on one that does not.
    if (sodium_base642bin (digits, sizeof (digits), cursor.data(), cursor.size(), nullptr, &length, &end,
                           sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0 ||
        end != cursor.data() + cursor.size() || length == 0 || length > 18)
        throw Refusal { 400, "invalid", "cursor is not one this API gave" };

    std::string text ((const char*) digits, length);

    // Digits alone: this also refuses a sign, so the number cannot be negative.
    if (text.find_first_not_of ("0123456789") != std::string::npos)
        throw Refusal { 400, "invalid", "cursor is not one this API gave" };

    return std::stoll (text);
}

// A parameter that is missing and one given with no value both come back empty, so "?state="
// filters no more than leaving state out. One given twice is refused, as there is no telling which
// was meant.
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

    // The length and digit tests come first because stoll throws on text without a number and on
    // one too large. Four characters are enough for 1000; "0" and "1001" pass those two tests and
    // fail the range.
    if (text.size() > 4 || text.find_first_not_of ("0123456789") != std::string::npos || std::stoll (text) < 1 ||
        std::stoll (text) > 1000)
        throw Refusal { 400, "invalid", "limit is a whole number from 1 to 1000" };

    return std::stoll (text);
}

// Parses the body and holds it to the field names that the route takes. A misspelt name such as
// "machine" is thus answered with 400 instead of being passed over in silence.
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

    // Valid JSON may also be an array, a number or null, on which the look-ups by name that follow
    // would not work.
    if (! body.is_object())
        throw Refusal { 400, "invalid-json", "the body is not a JSON object" };

    for (auto& item : body.items())
        if (! allowed.count (item.key()))
            throw Refusal { 400, "invalid", "no field " + item.key().substr (0, 64) };

    return body;
}

// A field of the body, or null when it has none: a const JSON object's [] of a name it lacks is
// undefined behaviour, which a debug build's assertion shows as an abort.
const Json& fieldOf (const Json& body, const std::string& name)
{
    // Static because a reference to it is returned: a local null would be gone by the time the
    // caller reads it. For a field that is there, the reference points into body, which must
    // outlive it.
    static const Json absent;
    auto found = body.find (name);
    return found == body.end() ? absent : *found;
}

// A text field, bounded and plain; absent is empty.
std::string textField (const Json& body, const std::string& name, size_t most, bool required)
{
    // For an optional field null means the same as absent. A required field given as null passes
    // this test and is refused below as not a string.
    if (! body.contains (name) || (fieldOf (body, name).is_null() && ! required))
    {
        if (required)
            throw Refusal { 400, "invalid", name + " is required" };

        return {};
    }

    if (! fieldOf (body, name).is_string())
        throw Refusal { 400, "invalid", name + " must be a string" };

    auto text = fieldOf (body, name).get<std::string>();

    // The bound is in bytes, not characters: an "é" in UTF-8 counts as two. An optional field may
    // be the empty string, a required one may not.
    if (text.size() > most || (required && text.empty()) || ! isPlainText (text))
        throw Refusal { 400, "invalid",
                        name + " must be UTF-8 text without control characters, " +
                            (required ? "of 1 to " : "of at most ") + std::to_string (most) + " bytes" };

    return text;
}

long long machinesField (const Json& body)
{
    auto& value = fieldOf (body, "machines");

    // The type is tested first, as get() throws on a value that is not a number. An absent field
    // reads as null and is refused here, so the field is required wherever this is called without
    // a contains() test. 2.0 is refused too, being a float to the parser, and an unsigned number
    // too large for long long turns negative and fails the lower bound.
    if (! value.is_number_integer() || value.get<long long>() < 1 || value.get<long long>() > 1000000)
        throw Refusal { 400, "invalid", "machines must be a whole number from 1 to 1000000" };

    return value.get<long long>();
}

// Null and absent both give the empty string, which stands for a licence without an expiry. The
// day is parsed just to check it; what is returned is the caller's own text.
std::string expiresField (const Json& body)
{
    juce::Time day;

    auto& value = fieldOf (body, "expires");

    if (value.is_null())
        return {};

    if (! value.is_string() || ! readDay (value.get<std::string>(), day))
        throw Refusal { 400, "invalid", "expires must be a day as YYYY-MM-DD, or null" };

    return value.get<std::string>();
}

// Turns the body's password into the hash to store, or refuses. An absent or null password is
// refused as not a string, so a caller for whom it is optional must test for the field first.
std::string passwordHashOf (const Json& body)
{
    auto& value = fieldOf (body, "password");

    if (! value.is_string())
        throw Refusal { 400, "invalid", "password must be a string" };

    auto password = value.get<std::string>();

    // The rule is checked before hashing, and this copy of the password is cleared before the
    // refusal is thrown.
    if (! isPassword (password))
    {
        clearText (password);
        throw Refusal { 400, "invalid", "password must have " + passwordRule };
    }

    auto hash = hashPassword (password);
    clearText (password);

    // An empty hash means that hashing failed. It must not be stored, since an empty hash is how a
    // licence without a password is recorded. The 503 also makes createOnce release its key, so
    // the same request can be repeated.
    if (hash.empty())
        throw Refusal { 503, "unavailable", "the server cannot hash the password now; try again later" };

    return hash;
}

// id must already be digits: stoll throws on other text, and that is not a Refusal that answerApi
// would turn into an answer. An id of more than 18 digits might not fit a long long and is
// answered as unknown. The record returned is as it was at this moment; callers that change the
// licence read it again.
LicenceRecord licenceNamed (LicenceStore& store, const std::string& id)
{
    auto licence = id.size() <= 18 ? store.licences.licenceById (std::stoll (id)) : std::nullopt;

    if (! licence)
        throw Refusal { 404, "not-found", "no licence " + id };

    return *licence;
}

// Checks everything that can be refused before it writes, with the password's hashing left until
// the other checks have passed.
ApiReply createLicence (LicenceStore& store, const ApiRequest& request, long long now)
{
    auto body = bodyOf (request, { "product", "email", "user", "machines", "expires", "password", "notify" });
    LicenceRecord licence;
    licence.product = textField (body, "product", longest::product, true);
    licence.email = textField (body, "email", longest::email, true);

    if (! isMailbox (licence.email))
        throw Refusal { 400, "invalid", std::string ("email must be ") + mailboxForm };
    licence.user = textField (body, "user", longest::user, false);
    licence.machines = machinesField (body);
    licence.expires = body.contains ("expires") ? expiresField (body) : std::string();

    if (! store.licences.product (licence.product))
        throw Refusal { 404, "no-product", "no product " + licence.product };

    // Finds a duplicate before the password is hashed. It does not replace the test of
    // addLicence's result below, as another request may add the same licence in between.
    if (store.licences.licence (licence.product, licence.email))
        throw Refusal { 409, "exists", "there is already a licence of " + licence.product + " for " + licence.email };

    // Absent and null both count as false, because a null Json does not equal true.
    auto& notify = fieldOf (body, "notify");

    if (! notify.is_null() && ! notify.is_boolean())
        throw Refusal { 400, "invalid", "notify must be true or false" };

    // The mail's link is how a customer sets the password that a licence made with one already has.
    if (notify == true && body.contains ("password"))
        throw Refusal { 400, "invalid", "notify mails a link to set a password: give no password with it" };

    // Without the field the hash stays empty, and the answer shows "password" as false. A null
    // password is not the same as none: passwordHashOf refuses it.
    if (body.contains ("password"))
        licence.passwordHash = passwordHashOf (body);

    // The store has the last word on duplicates; a false here is a licence of the same product and
    // address that is already there.
    if (! store.licences.addLicence (licence, now, notify == true))
        throw Refusal { 409, "exists", "there is already a licence of " + licence.product + " for " + licence.email };

    // Read back from the store so that the answer has the id, which the local record was never
    // given.
    return reply (201, licenceJson (*store.licences.licence (licence.product, licence.email), now));
}

ApiReply listLicences (LicenceStore& store, const ApiRequest& request, long long now)
{
    LicenceFilter filter { queryValue (request, "product"), queryValue (request, "email"),
                           queryValue (request, "state"), dayOf (now) };

    // An unknown state is refused here with the names it may have, before the store is asked with
    // it.
    if (! filter.state.empty() && recordedStateCondition (filter.state) == nullptr)
        throw Refusal { 400, "invalid", "state is active, revoked or expired" };

    auto limit = pageLimit (request);
    // One row more than the page is asked for, to learn whether another page follows without
    // counting. With a limit of 50, 51 rows mean that there is more: 50 are shown and the 51st is
    // left for the next page.
    auto licences = store.licences.licencePage (filter, readCursor (queryValue (request, "cursor")), limit + 1);
    auto more = (long long) licences.size() > limit;
    Json items = Json::array();

    for (long long i = 0; i < (long long) licences.size() && i < limit; ++i)
        items.push_back (licenceJson (licences[(size_t) i], now));

    // The cursor names the last licence shown, not the extra row, so the next page begins with
    // that row. The index is valid because it is used just when more than limit rows came, and
    // limit is at least 1. On the last page next is null.
    return reply (
        200, { { "items", items }, { "next", more ? Json (cursorAfter (licences[(size_t) limit - 1].id)) : Json() } });
}

ApiReply showLicence (LicenceStore& store, const LicenceRecord& licence, long long now)
{
    auto json = licenceJson (licence, now);
    // Set before the loop so that a licence without machines shows an empty array instead of
    // lacking the field.
    json["recorded"] = Json::array();

    for (auto& machine : store.machines.machines (licence.id))
        json["recorded"].push_back ({ { "machine", machine.machine },
                                      { "os", machine.os },
                                      { "first_seen", utcText (machine.firstSeen, isoTime) },
                                      { "last_seen", utcText (machine.lastSeen, isoTime) } });

    return reply (200, json);
}

// Changes the fields that the body names and leaves the others alone; an empty object is accepted
// and asks for no change.
ApiReply changeLicence (LicenceStore& store, const LicenceRecord& licence, const ApiRequest& request, long long now)
{
    auto body = bodyOf (request, { "machines", "expires", "user" });
    LicenceChange change;

    if (body.contains ("machines"))
        change.machines = machinesField (body);

    // Absent and null differ here: leaving expires out keeps the day, while null sets it to empty,
    // which takes the expiry away.
    if (body.contains ("expires"))
        change.expires = expiresField (body);

    if (body.contains ("user"))
        change.user = textField (body, "user", longest::user, false);

    auto changed = store.licences.updateLicence (licence.id, change, now);

    // The allowance cannot go below the machines already recorded: with three recorded, a change
    // to two is a 409 until one is freed.
    if (changed == Changed::belowRecorded)
        throw Refusal { 409, "below-recorded", "the licence records more machines than that: free some first" };

    // The licence was found before this call, but may have been deleted since.
    if (changed == Changed::noLicence)
        throw Refusal { 404, "not-found", "no licence " + std::to_string (licence.id) };

    // Read again, as the licence passed in still has the old values.
    return showLicence (store, *store.licences.licenceById (licence.id), now);
}

ApiReply listEvents (LicenceStore& store, const ApiRequest& request)
{
    long long since = 0;
    juce::Time day;
    auto sinceText = queryValue (request, "since");

    if (! sinceText.empty() && ! readDay (sinceText, day))
        throw Refusal { 400, "invalid", "since is a day as YYYY-MM-DD" };

    // The store is asked in seconds and JUCE's time is in milliseconds. Without a day, 0 takes
    // events from the start.
    since = sinceText.empty() ? 0 : day.toMilliseconds() / 1000;
    auto limit = pageLimit (request);
    auto events = store.auditTrail.events ({}, since, readCursor (queryValue (request, "cursor")), limit + 1);
    Json items = Json::array();

    for (long long i = 0; i < (long long) events.size() && i < limit; ++i)
    {
        auto& event = events[(size_t) i];
        // before and after are stored as JSON text; parsing them makes them objects in the answer,
        // where the bare text would show as one quoted string. An empty one is null, as is the
        // licence of an event that has none.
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

    // As in listLicences, the extra row tells whether there is more, and the cursor is that of the
    // last event shown.
    auto more = (long long) events.size() > limit;
    return reply (
        200, { { "items", items }, { "next", more ? Json (cursorAfter (events[(size_t) limit - 1].id)) : Json() } });
}

bool writes (const std::string& method)
{
    // Whatever is not known to read counts as a write, so a method not thought of here is refused
    // to a read-only token.
    return method != "GET" && method != "HEAD";
}

// A creation with an Idempotency-Key answers a repeat of the same body with the first answer.
ApiReply createOnce (LicenceStore& store, const ApiRequest& request, const std::string& token, long long now)
{
    auto& key = request.idempotencyKey;

    if (key.size() > longest::idempotencyKey || ! isPlainText (key))
        throw Refusal { 400, "invalid",
                        "Idempotency-Key must be text of at most " + std::to_string (longest::idempotencyKey) +
                            " bytes" };

    // The hash is of the body's bytes, not of what they mean: the same JSON with other spacing is
    // another request and gets key-reused.
    auto requestHash = tokenHash (request.body);
    // Claiming comes before any work, so that of two equal requests at once one creates the
    // licence. Nothing returned means that the key is now ours, and from here it must end in
    // keepAnswer or releaseKey. Keys go with the token's name.
    auto kept = store.tokens.claimKey (token, key, requestHash, now);

    if (kept && kept->requestHash != requestHash)
        throw Refusal { 409, "key-reused", "this Idempotency-Key was used for another request" };

    // Status 0 marks a key claimed but not yet answered. This must be tested before the replay
    // below, which would otherwise send 0 as the answer's status.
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
        // A failure of the server may pass, so the key is freed for another try. Other refusals
        // are kept like a success: a no-product stays the answer to this key even if the product
        // is added later, and the caller needs a new key.
        if (refusal.status >= 500)
        {
            store.tokens.releaseKey (token, key);
            throw;
        }

        answer = apiError (refusal.status, refusal.code, refusal.message);
    }
    catch (...)
    {
        // Without this the key would stay claimed at status 0, and a repeat would be told
        // key-in-progress instead of being tried.
        store.tokens.releaseKey (token, key);
        throw;
    }

    store.tokens.keepAnswer (token, key, answer.status, answer.body);
    return answer;
}
ApiReply serveDocument (ApiCall&)
{
    return { 200, openApiDocument(), "ok" };
}

// The products come all at once, so unlike the other lists this one has no next.
ApiReply listProducts (ApiCall& call)
{
    Json items = Json::array();

    for (auto& product : call.store.licences.products())
        items.push_back ({ { "id", product.id } });

    return reply (200, { { "items", items } });
}

ApiReply addLicence (ApiCall& call)
{
    // The one route that heeds an Idempotency-Key; without one, a repeat of a creation that
    // succeeded gets the 409 "exists".
    if (! call.request.idempotencyKey.empty())
        return createOnce (call.store, call.request, call.token, call.now);

    return createLicence (call.store, call.request, call.now);
}

// The route must have put "id" among the parameters: at() throws std::out_of_range when it is
// missing, which answerApi does not catch.
LicenceRecord licenceOf (ApiCall& call)
{
    return licenceNamed (call.store, call.parameters.at ("id"));
}

ApiReply deleteLicence (ApiCall& call)
{
    auto licence = licenceOf (call);
    // A false from the store means that the licence went away after licenceOf found it, and is a
    // 404 like one that was never there.
    return call.store.licences.deleteLicence (licence.id, call.now) ? ApiReply { 204, {}, "ok" }
                                                                    : throw Refusal { 404, "not-found", "no licence" };
}

ApiReply revokeLicence (ApiCall& call)
{
    auto licence = licenceOf (call);
    // The body is optional: the reason, if any, goes to the customer.
    auto reason = call.request.body.empty()
                      ? std::string()
                      : textField (bodyOf (call.request, { "reason" }), "reason", longest::reason, false);

    // The store revokes by product and address, not by id, hence the record looked up first.
    // Revoking twice is a 409, and the second reason is not taken.
    if (! call.store.licences.revoke (licence.product, licence.email, call.now, reason))
        throw Refusal { 409, "already-revoked", "the licence is already revoked" };

    return showLicence (call.store, *call.store.licences.licenceById (licence.id), call.now);
}

ApiReply restoreLicence (ApiCall& call)
{
    auto licence = licenceOf (call);

    if (! call.store.licences.restore (licence.product, licence.email, call.now))
        throw Refusal { 409, "not-revoked", "the licence is not revoked" };

    return showLicence (call.store, *call.store.licences.licenceById (licence.id), call.now);
}

ApiReply setLicencePassword (ApiCall& call)
{
    auto licence = licenceOf (call);
    auto body = bodyOf (call.request, { "password" });
    // The hash is made before setPassword is entered, so a refused password leaves the old one in
    // place. The field is required: this route cannot take a password away.
    call.store.licences.setPassword (licence.product, licence.email, passwordHashOf (body), call.now);
    return { 204, {}, "ok" };
}

ApiReply freeMachine (ApiCall& call)
{
    auto licence = licenceOf (call);
    auto& machine = call.parameters.at ("machine");

    // False means that this licence has no such machine; the licence itself was found above, so
    // the two cases have different codes.
    if (! call.store.machines.freeMachine (licence.id, machine, call.now))
        throw Refusal { 404, "no-machine", "the licence has no machine " + machine };

    return { 204, {}, "ok" };
}

ApiReply endSessions (ApiCall& call)
{
    // The address comes from the query, not from a body. It need not belong to a licence: an
    // address without sessions is no error.
    auto email = queryValue (call.request, "email");

    if (email.empty() || email.size() > longest::email || ! isPlainText (email))
        throw Refusal { 400, "invalid",
                        "email is required: text of 1 to " + std::to_string (longest::email) + " bytes" };

    return reply (200, { { "ended", call.store.sessions.endSessions (email, call.now) } });
}

} // namespace

// The one form of every refusal, such as {"error":{"code":"not-found","message":"no such route"}}.
// The code is also the reply's third member, where answers that succeed have "ok" or "replayed".
ApiReply apiError (int status, const std::string& code, const std::string& message)
{
    return { status, Json { { "error", { { "code", code }, { "message", message } } } }.dump(), code };
}

// Nothing returned means that the token is accepted, and then name is set to its name. On a
// refusal the reply is returned and name is left as it was.
std::optional<ApiReply> refusedToken (const ApiRequest& request, Database& database, std::string& name)
{
    try
    {
        auto bearer = std::string ("Bearer ");

        // rfind from position 0 can match just at the start, so this is a test of the prefix.
        if (request.authorization.rfind (bearer, 0) != 0)
            throw Refusal { 401, "unauthorized", "give a token as Authorization: Bearer TOKEN" };

        // The token is looked up by its hash, so the lookup does not need the token's own text in
        // the database.
        auto token =
            LicenceStore (database).tokens.tokenWithHash (tokenHash (request.authorization.substr (bearer.size())));

        // Unknown and revoked get the same answer, which does not tell the caller that a revoked
        // token once existed.
        if (! token || token->revoked)
            throw Refusal { 401, "unauthorized", "the token is unknown or revoked" };

        // 403 and not 401: the token is known, but another one is needed for this method.
        if (token->readOnly && writes (request.method))
            throw Refusal { 403, "forbidden", "the token may only read" };

        name = token->name;
        return std::nullopt;
    }
    catch (const Refusal& refusal)
    {
        return apiError (refusal.status, refusal.code, refusal.message);
    }
}

// Runs one route's function and turns a Refusal thrown at any depth below it into an error reply.
// Other exceptions pass through to the caller.
ApiReply answerApi (const ApiRequest& request, Database& database, const std::string& token,
                    const std::map<std::string, std::string>& parameters, long long now, ApiReply (*answer) (ApiCall&))
{
    try
    {
        // Optional so that the store can be made in one of two ways and still outlive the branch:
        // the call uses it until answer returns.
        std::optional<LicenceStore> store;

        if (token.empty())
            store.emplace (database);
        else
            store.emplace (database, "token:" + token);

        ApiCall call { *store, request, token, parameters, now };
        return answer (call);
    }
    catch (const Refusal& refusal)
    {
        return apiError (refusal.status, refusal.code, refusal.message);
    }
}

// allowed is the list of methods that the path takes, and empty when the path itself is unknown:
// that decides between 404 and 405.
ApiReply noRoute (const std::string& allowed)
{
    if (allowed.empty())
        return apiError (404, "not-found", "no such route");

    // RFC 9110: a path known, with another method, names the methods it takes.
    auto refused = apiError (405, "method-not-allowed", "this path takes " + allowed);
    refused.allow = allowed;
    return refused;
}

namespace api
{
// The functions in api share the signature that answerApi takes. The rsahex:: is needed: without
// it the name would mean this function itself, which would call itself without end.
ApiReply serveDocument (ApiCall& call)
{
    return rsahex::serveDocument (call);
}

ApiReply listProducts (ApiCall& call)
{
    return rsahex::listProducts (call);
}

ApiReply addLicence (ApiCall& call)
{
    return rsahex::addLicence (call);
}

ApiReply deleteLicence (ApiCall& call)
{
    return rsahex::deleteLicence (call);
}

ApiReply revokeLicence (ApiCall& call)
{
    return rsahex::revokeLicence (call);
}

ApiReply restoreLicence (ApiCall& call)
{
    return rsahex::restoreLicence (call);
}

ApiReply setLicencePassword (ApiCall& call)
{
    return rsahex::setLicencePassword (call);
}

ApiReply freeMachine (ApiCall& call)
{
    return rsahex::freeMachine (call);
}

ApiReply endSessions (ApiCall& call)
{
    return rsahex::endSessions (call);
}

ApiReply listLicences (ApiCall& call)
{
    return rsahex::listLicences (call.store, call.request, call.now);
}

ApiReply showLicence (ApiCall& call)
{
    // The licence is looked up before the inner function starts, so an unknown id is a 404
    // whatever else the request holds.
    return rsahex::showLicence (call.store, licenceOf (call), call.now);
}

ApiReply changeLicence (ApiCall& call)
{
    // For the same reason an unknown id is reported before a bad body.
    return rsahex::changeLicence (call.store, licenceOf (call), call.request, call.now);
}

ApiReply listEvents (ApiCall& call)
{
    return rsahex::listEvents (call.store, call.request);
}
} // namespace api
} // namespace rsahex
