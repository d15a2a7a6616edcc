// Every page is a mustache template rendered by mstch, whose {{name}} escapes what it puts in; no
// page has a script, and its style is a file of the server's own, as the CSP asks. Forms before a
// session carry a token that a strict cookie holds too; forms in a session carry the session's own.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "account_pages.h"

#include "api_tokens.h"
#include "field_bounds.h"
#include "key_loading.h"
#include "key_text.h"
#include "licence_state.h"
#include "licence_store.h"
#include "mail/reset_requests.h"
#include "mail_address.h"
#include "page_parts.h"
#include "passwords.h"
#include "plain_text.h"
#include "resources.h"
#include "signer.h"
#include "unlock_request.h"

#include <mstch/mstch.hpp>
#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>

namespace rsahex
{
namespace
{
const char* const csrfCookie = "rsahex_csrf";
const char* const sessionCookie = "rsahex_session";
const char* const noticeCookie = "rsahex_notice";
const char* const deviceCookie = "rsahex_device";
constexpr long long month = 30 * 86400;

// The pages' templates and their style, from resources/pages.
const std::string passwordForm (resources::pagesPassword);
const std::string signInForm (resources::pagesSignIn);
const std::string forgotForm (resources::pagesForgot);
const std::string licencesPage (resources::pagesLicences);
const std::string confirmFreePage (resources::pagesConfirmFree);
const std::string styleSheet (resources::pagesStyle);

// Whom a customer is told to ask: the vendor by name once it has one.
std::string theVendor()
{
    auto name = ShowingNames::vendorName();
    return name.empty() ? std::string ("the vendor") : name;
}

// A licence's state in the pages' words.
std::string stateText (LicenceStanding state)
{
    switch (state)
    {
        case LicenceStanding::waiting:
            return "Waiting for its password";
        case LicenceStanding::expired:
            return "Expired";
        case LicenceStanding::revoked:
            return "Revoked";
        case LicenceStanding::active:
            break;
    }

    return "Active";
}

// RFC 6266's filename: an ASCII stand-in in quotes for old readers, and the name itself as RFC 8187's
// filename*, every byte past its few plain characters percent-encoded.
std::string attachment (const std::string& name)
{
    std::string plain, encoded = "UTF-8''";

    for (auto c : name)
    {
        auto byte = (unsigned char) c;
        auto safe = std::isalnum (byte) != 0 && byte < 0x80;
        plain += safe || c == '.' || c == '-' || c == '_' ? c : '_';

        if (safe || std::strchr ("!#$&+-.^_`|~", c) != nullptr)
        {
            encoded += c;
        }
        else
        {
            char escaped[4];
            std::snprintf (escaped, sizeof (escaped), "%%%02X", byte);
            encoded += escaped;
        }
    }

    return "attachment; filename=\"" + plain + "\"; filename*=" + encoded;
}

// What a form did, told by the page its redirect leads to: in a cookie of the server's own that the
// page reads once and clears, so that no link can make a page say what did not happen, and a reload
// says it no more. A machine ID is in hex there, since a cookie takes no quote or backslash.
std::string noticeLine (const std::string& value, const CookieJar& jar)
{
    return cookieLine (noticeCookie, value, jar, value.empty() ? "; Max-Age=0" : "; Max-Age=60");
}

std::string machineNotice (const char* kind, long long licence, const std::string& machine)
{
    std::string text = std::string (kind) + "." + std::to_string (licence) + ".";

    for (auto c : machine)
    {
        char digits[3];
        std::snprintf (digits, sizeof (digits), "%02X", (unsigned char) c);
        text += digits;
    }

    return text;
}

struct Notice
{
    std::string kind;
    long long licence = 0;
    std::string machine;
};

// A notice as machineNotice writes it, or as a word alone; nothing when it is neither.
Notice readNotice (const std::string& text)
{
    Notice notice;
    auto dot = text.find ('.');
    notice.kind = text.substr (0, dot);

    if (dot == std::string::npos)
        return notice;

    auto second = text.find ('.', dot + 1);
    auto number = text.substr (dot + 1, second == std::string::npos ? 0 : second - dot - 1);
    auto hex = second == std::string::npos ? std::string() : text.substr (second + 1);

    if (number.empty() || number.size() > 18 || number.find_first_not_of ("0123456789") != std::string::npos ||
        hex.size() % 2 != 0 || hex.find_first_not_of ("0123456789ABCDEF") != std::string::npos)
        return {};

    notice.licence = std::stoll (number);

    for (size_t i = 0; i < hex.size(); i += 2)
        notice.machine += (char) std::stoi (hex.substr (i, 2), nullptr, 16);

    return isMachineId (notice.machine) ? notice : Notice {};
}

// How many of a licence's machines the customer may free now, in the pages' words.
std::string freesLeft (long long left, bool thisOneIncluded)
{
    auto count = thisOneIncluded ? std::to_string (left) + " of its machines now, this one included"
                 : left == 0     ? std::string ("no more of its machines now")
                                 : std::to_string (left) + " more of its machines now";
    return "You may free " + count + "; each free counts for 30\u00a0days.";
}

HttpReply formExpired()
{
    auto reply = said (403, "The form has expired", "Open the page again, and send the form from there.", {},
                       "/account", "Your licences");
    reply.outcome = "csrf";
    return reply;
}

HttpReply linkGone()
{
    auto reply =
        said (410, "This link no longer works", "The link has been used, or is older than 7 days, or was never sent.",
              {}, "/account/forgot", "Ask for a new link");
    reply.outcome = "link-gone";
    return reply;
}

// A revoked licence's link waits: it may set the password once the licence is restored.
HttpReply linkOfRevoked (const LicenceRecord& licence, const std::string& productName)
{
    auto reply = said (409, "This licence is revoked",
                       "The licence of " + productName + " for " + licence.email +
                           " has been revoked, so the link cannot set its password: ask " + theVendor() + ".");
    reply.outcome = "link-revoked";
    reply.email = licence.email;
    reply.product = licence.product;
    return reply;
}

class Pages
{
public:
    Pages (const HttpRequest& r, Database& db, KeySigner& k, PageSettings s, const std::string& c, long long n)
        : request (r), store (db, "customer"), keys (k),
          settings (std::move (s)), jar { settings.secureCookies, "/account" }, client (c), now (n)
    {
    }

    HttpReply passwordPage (const std::string& token, const std::string& problem);
    HttpReply setPassword();
    HttpReply signInPage (const std::string& problem, const std::string& email, int status = 200);
    HttpReply signIn();
    HttpReply forgotPage();
    HttpReply forgot();
    HttpReply licences (const CustomerSession& session);
    HttpReply confirmFree (const CustomerSession& session);
    HttpReply free (const CustomerSession& session);
    HttpReply freeRefused (const LicenceRecord& licence, LicenceStanding state, CustomerFree freed,
                           const std::string& machine);
    HttpReply offline (const CustomerSession& session, bool keyFile);
    HttpReply signOut();

    // What the pages call a product: its name, or its ID.
    std::string productName (const std::string& id)
    {
        return store.vendor.names (id).at ("product");
    }

    // The notice that a redirect left for this page, and the header that clears it.
    Notice takeNotice (std::vector<std::pair<std::string, std::string>>& headers)
    {
        auto text = cookie (request, cookieName (noticeCookie, jar));

        if (text.empty())
            return {};

        headers.push_back ({ "Set-Cookie", noticeLine ({}, jar) });
        return readNotice (text);
    }

    long long freesLeftOf (long long licence)
    {
        return std::max (0LL, settings.selfServiceFrees - store.machines.freesByCustomer (licence, now - month));
    }

    std::optional<CustomerSession> currentSession()
    {
        auto token = cookie (request, cookieName (sessionCookie, jar));
        return isMadeToken (token) ? store.sessions.session (tokenHash (token), now) : std::nullopt;
    }

    // A session's form about a machine of one of its licences: the licence, or nothing and the
    // refusal.
    std::optional<LicenceRecord> licenceForm (const CustomerSession& session, std::map<std::string, std::string>& form,
                                              HttpReply& refused)
    {
        if (! readFields (request, { "csrf", "licence", "machine" }, form) || ! sameToken (form["csrf"], session.csrf))
            return refused = formExpired(), std::nullopt;

        auto licence = licenceOf (session, form["licence"]);

        if (! licence)
            refused =
                said (404, "No such licence", "This licence is not one of yours.", {}, "/account", "Your licences");

        return licence;
    }

    // The licence a session's form names, when the session holds it.
    std::optional<LicenceRecord> licenceOf (const CustomerSession& session, const std::string& id)
    {
        if (id.empty() || id.size() > 18 || id.find_first_not_of ("0123456789") != std::string::npos)
            return std::nullopt;

        auto number = std::stoll (id);

        for (auto held : heldBy (session))
            if (held == number)
                return store.licences.licenceById (number);

        return std::nullopt;
    }

    // The licences the session shows: every one of the address for the account's password.
    std::vector<long long> heldBy (const CustomerSession& session)
    {
        if (! session.licences.empty())
            return session.licences;

        std::vector<long long> held;

        for (auto& licence : store.licences.licencesOf (session.emailKey))
            held.push_back (licence.id);

        return held;
    }

    const HttpRequest& request;
    LicenceStore store;
    KeySigner& keys;
    PageSettings settings;
    CookieJar jar;
    std::string client;
    long long now;
};

HttpReply Pages::passwordPage (const std::string& token, const std::string& problem)
{
    auto licence = store.mail.linkLicence (tokenHash (token), "password", now);
    auto record = licence ? store.licences.licenceById (*licence) : std::nullopt;

    if (! record)
        return linkGone();

    if (record->revoked)
        return linkOfRevoked (*record, productName (record->product));

    std::vector<std::pair<std::string, std::string>> headers;
    auto csrf = formToken (request, csrfCookie, jar, headers);
    auto reply = withHeaders (page (problem.empty() ? 200 : 400, "Set your password", passwordForm,
                                    { { "product", productName (record->product) },
                                      { "email", record->email },
                                      { "token", token },
                                      { "csrf", csrf },
                                      { "problem", problem } }),
                              headers);
    reply.email = record->email;
    reply.product = record->product;
    reply.outcome = problem.empty() ? "password-form" : "password-refused";
    return reply;
}

HttpReply Pages::setPassword()
{
    std::map<std::string, std::string> form;

    if (! readFields (request, { "token", "csrf", "password", "confirm" }, form))
        return said (400, "The form cannot be read", "Open the link in the mail again.");

    auto& token = form["token"];
    auto& password = form["password"];
    auto link = tokenHash (token);
    auto linked = isMadeToken (token) ? store.mail.linkLicence (link, "password", now) : std::nullopt;
    auto licence = linked ? store.licences.licenceById (*linked) : std::nullopt;
    HttpReply reply;

    if (! sameToken (form["csrf"], cookie (request, cookieName (csrfCookie, jar))))
        reply = formExpired();
    else if (! licence)
        reply = linkGone();
    else if (licence->revoked)
        reply = linkOfRevoked (*licence, productName (licence->product));
    else if (! isPassword (password))
        reply = passwordPage (token, "The password must have " + passwordRule + ".");
    else if (password != form["confirm"])
        reply = passwordPage (token, "The two passwords differ.");
    else
    {
        auto hash = hashPassword (password);

        if (hash.empty())
            reply = said (503, "The server is busy", "Please try again in a minute.");
        else if (! store.mail.setPasswordByLink (link, hash, now))
            reply = linkGone();
        else
        {
            // Every session of the address has ended, this browser's too: the old password may be
            // why a new one was asked for.
            reply = said (200, "Your password is set",
                          "Unlock " + productName (licence->product) + ", and every other licence of " +
                              licence->email + ", with this password.",
                          "Wherever you were signed in, you are signed out.", "/account/sign-in",
                          "Sign in to see your licences");
            reply.headers.push_back ({ "Set-Cookie", cookieLine (sessionCookie, "", jar, "; Max-Age=0") });
            reply.outcome = "password-set";
            reply.email = licence->email;
            reply.product = licence->product;
        }
    }

    clearFields (form);
    return reply;
}

HttpReply Pages::signInPage (const std::string& problem, const std::string& email, int status)
{
    std::vector<std::pair<std::string, std::string>> headers;
    auto csrf = formToken (request, csrfCookie, jar, headers);
    auto notice = takeNotice (headers).kind == "signed-out" ? std::string ("You are signed out.") : std::string();
    return withHeaders (page (status, "Sign in", signInForm,
                              { { "csrf", csrf }, { "problem", problem }, { "email", email }, { "notice", notice } }),
                        headers);
}

// As an unlock is: every attempt counted before its check, within limits of the sign-in's own.
HttpReply Pages::signIn()
{
    std::map<std::string, std::string> form;

    if (! readFields (request, { "csrf", "email", "password" }, form))
        return signInPage ("The form cannot be read.", {}, 400);

    auto email = form["email"];
    auto& password = form["password"];
    HttpReply reply;

    if (! sameToken (form["csrf"], cookie (request, cookieName (csrfCookie, jar))))
        reply = formExpired();
    else if (email.empty() || email.size() > longest::email || ! isPlainText (email) ||
             password.size() > longest::password)
        reply = signInPage ("The e-mail address or the password is wrong.", {}, 400);
    else
    {
        auto device = cookie (request, cookieName (deviceCookie, jar));
        GuessGuard guess (store, Door::account, email, client, now, knownDevice (store, device, "account", email, now));

        if (! guess.admitted())
        {
            reply = signInPage (refusalText (guess), email, guess.locked() ? 429 : 503);
            reply.outcome = guess.locked() ? "locked" : "busy";
        }
        else
        {
            // One hash, whatever the address: against its account's password, or else its first
            // licence that has one of its own, or against none, so that the time tells no one who is
            // a customer, nor how many licences an address has. The account's password opens every
            // licence of the address; a licence's own opens it, and the address's other licences with
            // the same one: only someone who knows the password waits for them.
            CustomerSession session { emailKey (email), makeToken(), {} };
            auto account = store.licences.accountPassword (email);
            auto all = store.licences.licencesOf (email);
            auto first = std::find_if (all.begin(), all.end(),
                                       [] (const LicenceRecord& licence) { return ! licence.passwordHash.empty(); });
            auto check = checkPassword (password, account              ? &*account
                                                  : first != all.end() ? &first->passwordHash
                                                                       : nullptr);
            auto opened = account && check == PasswordCheck::matches;

            for (auto licence = first; ! account && check == PasswordCheck::matches && licence != all.end(); ++licence)
                if (licence == first || (! licence->passwordHash.empty() &&
                                         checkPassword (password, &licence->passwordHash) == PasswordCheck::matches))
                    session.licences.push_back (licence->id);

            if (check == PasswordCheck::failed)
                reply = said (503, "The server is busy", "Please try again in a minute.");
            else if (! opened && session.licences.empty())
            {
                guess.wrong (all.empty() ? nullptr : &all[0]);
                reply = signInPage ("The e-mail address or the password is wrong.", email, 400);
                reply.outcome = "wrong-password";
            }
            else
            {
                guess.right();
                auto token = makeToken();
                store.sessions.addSession (tokenHash (token), session, now);
                auto known = newDevice (store, device, "account", email, now);
                reply = redirect ("/account");
                reply.headers.push_back ({ "Set-Cookie", cookieLine (sessionCookie, token, jar, "") });
                reply.headers.push_back (
                    { "Set-Cookie", cookieLine (deviceCookie, known, jar,
                                                "; Max-Age=" + std::to_string (Attempts::deviceDays * 86400)) });
                reply.outcome = "signed-in";
                clearText (token);
                clearText (known);
            }
        }

        reply.email = email;
    }

    clearFields (form);
    return reply;
}

// The same answer for any address, so that the page tells no one who is a customer.
HttpReply Pages::forgotPage()
{
    std::vector<std::pair<std::string, std::string>> headers;
    auto csrf = formToken (request, csrfCookie, jar, headers);
    return withHeaders (page (200, "Forgot the password", forgotForm, { { "csrf", csrf } }), headers);
}

HttpReply Pages::forgot()
{
    std::map<std::string, std::string> form;

    if (! readFields (request, { "csrf", "email" }, form))
        return said (400, "The form cannot be read", "Open the page again.");

    if (! sameToken (form["csrf"], cookie (request, cookieName (csrfCookie, jar))))
        return formExpired();

    // Too many asked at once: a page that said the mail was on its way would be untrue. The same for
    // any address.
    if (settings.askReset && settings.resetHasRoom && ! settings.resetHasRoom())
    {
        auto busy = accountFailure (503);
        busy.outcome = "forgot-busy";
        return busy;
    }

    auto& email = form["email"];
    auto reply =
        said (200, "Look in your mail",
              "If a licence is kept for " + email + ", a mail with a link to set a new password is on its way.",
              "The link works once, for 7 days.", "/account/sign-in", "Sign in");

    // Looked up once the answer is sent: it takes as long for an address that has licences as for one
    // that has none.
    if (isMailbox (email))
    {
        if (settings.askReset)
            reply.afterSent = [ask = settings.askReset, email] { ask (email); };
        else
            store.mail.queueResetMail (email, now);
    }
    reply.email = email;
    reply.outcome = "forgot";
    return reply;
}

HttpReply Pages::licences (const CustomerSession& session)
{
    mstch::array shown;
    std::string email;
    std::vector<std::pair<std::string, std::string>> headers;
    auto notice = takeNotice (headers);
    std::string told;
    mstch::node unlocked;

    for (auto id : heldBy (session))
    {
        auto licence = store.licences.licenceById (id);

        if (! licence)
            continue;

        email = licence->email;
        mstch::array machines;

        for (auto& machine : store.machines.machines (id))
            machines.push_back (mstch::map { { "machine", machine.machine },
                                             { "os", machine.os },
                                             { "first", utcText (machine.firstSeen, "%Y-%m-%d") },
                                             { "last", utcText (machine.lastSeen, "%Y-%m-%d") },
                                             { "licence", std::to_string (id) },
                                             { "csrf", session.csrf },
                                             { "usable", licenceState (*licence, now) == LicenceStanding::active },
                                             { "offline", machine.os == "offline" } });

        auto hasMachines = ! machines.empty();
        auto state = licenceState (*licence, now);

        // Told only of a licence of the session's, and only when its machines say it is so.
        if (notice.licence == id && notice.kind == "freed" && ! store.machines.records (id, notice.machine))
            told = notice.machine + " is freed from " + productName (licence->product) + ". " +
                   freesLeft (freesLeftOf (id), false);

        if (notice.licence == id && notice.kind == "unlocked" && store.machines.records (id, notice.machine))
            unlocked = mstch::map { { "machine", notice.machine },
                                    { "product", productName (licence->product) },
                                    { "licence", std::to_string (id) } };

        shown.push_back (mstch::map {
            { "id", std::to_string (id) },
            { "product", productName (licence->product) },
            { "state", stateText (state) },
            { "askSupport", state == LicenceStanding::revoked || state == LicenceStanding::expired },
            { "usable", state == LicenceStanding::active },
            { "reason", state == LicenceStanding::revoked ? store.licences.revokeReason (id) : std::string() },
            { "used", std::to_string (licence->used) },
            { "machines", std::to_string (licence->machines) },
            { "expires", licence->expires },
            { "expired", state == LicenceStanding::expired },
            { "hasMachines", hasMachines },
            { "list", machines },
            { "csrf", session.csrf } });
    }

    auto reply = withHeaders (page (200, "Your licences", licencesPage,
                                    { { "email", email },
                                      { "licences", shown },
                                      { "csrf", session.csrf },
                                      { "notice", told },
                                      { "unlocked", unlocked } }),
                              headers);
    reply.email = email;
    reply.outcome = "licences";
    return reply;
}

// The page that asks before a machine is freed: a GET changes nothing, and this POST changes nothing
// either; only its own form, sent from it, frees the machine.
HttpReply Pages::confirmFree (const CustomerSession& session)
{
    std::map<std::string, std::string> form;
    HttpReply refused;
    auto licence = licenceForm (session, form, refused);

    if (! licence)
        return refused;

    auto machine = inCapitals (form["machine"]);
    auto state = licenceState (*licence, now);
    auto left = freesLeftOf (licence->id);
    HttpReply reply;

    if (state != LicenceStanding::active)
        reply = freeRefused (*licence, state, CustomerFree::noMachine, machine);
    else if (left == 0)
        reply = freeRefused (*licence, state, CustomerFree::limitReached, machine);
    else if (! store.machines.records (licence->id, machine))
        reply = freeRefused (*licence, state, CustomerFree::noMachine, machine);
    else
    {
        reply = page (200, "Free this machine?", confirmFreePage,
                      { { "machine", machine },
                        { "product", productName (licence->product) },
                        { "id", std::to_string (licence->id) },
                        { "csrf", session.csrf },
                        { "frees", freesLeft (left, true) } });
        reply.outcome = "free-asked";
    }

    reply.email = licence->email;
    reply.product = licence->product;
    reply.machine = machine;
    return reply;
}

HttpReply Pages::free (const CustomerSession& session)
{
    std::map<std::string, std::string> form;
    HttpReply refused;
    auto licence = licenceForm (session, form, refused);

    if (! licence)
        return refused;

    auto machine = inCapitals (form["machine"]);
    auto state = licenceState (*licence, now);
    HttpReply reply;

    // A free makes room for another machine, which a licence that unlocks nothing has no use for: it
    // would only spend one of the month's frees.
    auto freed =
        state == LicenceStanding::active
            ? store.machines.freeByCustomer (licence->id, machine, now - month, settings.selfServiceFrees, now, client)
            : CustomerFree::noMachine;

    if (state != LicenceStanding::active || freed != CustomerFree::freed)
        reply = freeRefused (*licence, state, freed, machine);
    else
    {
        reply = redirect ("/account");
        reply.headers.push_back ({ "Set-Cookie", noticeLine (machineNotice ("freed", licence->id, machine), jar) });
        reply.outcome = "machine-freed";
    }

    reply.email = licence->email;
    reply.product = licence->product;
    reply.machine = machine;
    return reply;
}

HttpReply Pages::freeRefused (const LicenceRecord& licence, LicenceStanding state, CustomerFree freed,
                              const std::string& machine)
{
    HttpReply reply;

    if (state != LicenceStanding::active)
    {
        reply = said (409, stateText (state), "This licence unlocks no machine, so none is freed.", {}, "/account",
                      "Your licences");
        reply.outcome = "free-refused";
    }
    else if (freed == CustomerFree::limitReached)
    {
        reply = said (429, "Ask the vendor",
                      "You have freed " + std::to_string (settings.selfServiceFrees) +
                          (settings.selfServiceFrees == 1 ? " machine of " : " machines of ") +
                          productName (licence.product) + " in the last 30 days, as many as you may: ask " +
                          theVendor() + " to free more.",
                      {}, "/account", "Your licences");
        reply.outcome = "free-limit";
    }
    else
    {
        reply = said (404, "No such machine", "This licence has no machine " + machine + ".", {}, "/account",
                      "Your licences");
        reply.outcome = "no-machine";
    }

    return reply;
}

// A machine without internet: unlocked, and its key file the answer; or, from the licences page's
// form, unlocked and the page again, which tells it with the new count and offers the key file. A
// download never replaces the page on screen, so the page that asked for it would show the old count.
HttpReply Pages::offline (const CustomerSession& session, bool keyFile)
{
    std::map<std::string, std::string> form;
    HttpReply refused;
    auto licence = licenceForm (session, form, refused);

    if (! licence)
        return refused;

    auto machine = form["machine"];
    HttpReply reply;

    if (! isMachineId (machine))
    {
        reply = said (400, "Not a machine ID", "A machine ID is the text the product shows, without blanks or commas.",
                      {}, "/account", "Your licences");
    }
    else
    {
        auto result = unlockOffline (store, keys, *licence, machine, now);

        if (result.outcome == UnlockOutcome::unlocked && ! keyFile)
        {
            reply = redirect ("/account");
            reply.headers.push_back (
                { "Set-Cookie", noticeLine (machineNotice ("unlocked", licence->id, inCapitals (machine)), jar) });
            reply.outcome = "offline-unlocked";
        }
        else if (result.outcome == UnlockOutcome::unlocked)
        {
            reply.contentType = "application/octet-stream";
            reply.body = result.keyFile;
            reply.headers = { { "Content-Disposition", attachment (inCapitals (machine) + ".licence") },
                              { "Cache-Control", "no-store" },
                              { "X-Content-Type-Options", "nosniff" } };
            reply.outcome = "offline-key-file";
        }
        else if (result.outcome == UnlockOutcome::machineLimit)
            reply = said (409, "Every machine is taken",
                          "This licence already unlocks " + std::to_string (licence->machines) +
                              " machines: free one first.",
                          {}, "/account", "Your licences");
        else if (result.outcome == UnlockOutcome::revoked)
            reply = said (409, "Revoked", "This licence has been revoked.", {}, "/account", "Your licences");
        else if (result.outcome == UnlockOutcome::expired)
            reply = said (409, "Expired", "This licence expired on " + licence->expires + ".", {}, "/account",
                          "Your licences");
        else if (result.outcome == UnlockOutcome::badExpiry)
            reply = said (409, "Ask the vendor",
                          "This licence's expiry date cannot be read: ask " + theVendor() + " to correct it.", {},
                          "/account", "Your licences");
        else
            reply = said (503, "The server cannot answer now", "Please try again in a minute.");

        if (reply.outcome.empty())
            reply.outcome = "offline-refused";
    }

    reply.email = licence->email;
    reply.product = licence->product;
    reply.machine = inCapitals (machine);
    return reply;
}

HttpReply Pages::signOut()
{
    std::map<std::string, std::string> form;
    auto token = cookie (request, cookieName (sessionCookie, jar));
    auto session = currentSession();

    if (! readFields (request, { "csrf" }, form) || ! session || ! sameToken (form["csrf"], session->csrf))
        return formExpired();

    store.sessions.dropSession (tokenHash (token));
    auto reply = redirect ("/account/sign-in");
    reply.headers.push_back ({ "Set-Cookie", cookieLine (sessionCookie, "", jar, "; Max-Age=0") });
    reply.headers.push_back ({ "Set-Cookie", noticeLine ("signed-out", jar) });
    reply.outcome = "signed-out";
    return reply;
}

// The customer's pages of one request, made as the server's settings say.
template <typename Step>
auto withPages (Visit& visit, Step step)
{
    auto& settings = visit.service.settings;
    PageSettings pages;
    pages.secureCookies = ! settings.tlsCert.empty() || ! settings.proxies.empty();
    pages.selfServiceFrees = settings.selfServiceFrees;
    // Held by the reply until it is sent: the address of the server's own, never this frame's.
    pages.askReset = [asked = &visit.service.resets] (const std::string& email) { asked->ask (email); };
    pages.resetHasRoom = [asked = &visit.service.resets] { return asked->hasRoom(); };
    Pages answering (visit.request, visit.database(), visit.service.keys, std::move (pages), visit.client, visit.now);
    return step (answering);
}

// The value of a query's field, the first one given, or empty.
std::string queried (const HttpRequest& request, const std::string& name)
{
    auto found = request.query.find (name);
    return found == request.query.end() ? std::string() : found->second;
}
} // namespace

namespace account
{
void showNames (Visit& visit)
{
    visit.names = LicenceStore (visit.database()).vendor.names ({});
    visit.showing.emplace (visit.names);
}

std::optional<HttpReply> signedIn (Visit& visit)
{
    auto session = withPages (visit, [] (Pages& pages) { return pages.currentSession(); });

    if (! session)
        return visit.request.method == "GET" ? redirect ("/account/sign-in") : formExpired();

    visit.customer = std::move (session);
    return std::nullopt;
}

HttpReply style (Visit&)
{
    HttpReply reply;
    reply.contentType = "text/css; charset=utf-8";
    reply.body = styleSheet;
    reply.headers = { { "Cache-Control", "max-age=3600" }, { "X-Content-Type-Options", "nosniff" } };
    return reply;
}

// The vendor's logo, from the server itself as the pages' CSP asks; an SVG may hold a script, which
// its own CSP forbids, and it is only ever an image of the page, never a part of it.
HttpReply logo (Visit& visit)
{
    auto logo = LicenceStore (visit.database(), "customer").vendor.logo();

    if (! logo)
        return notFound (visit);

    HttpReply reply;
    reply.contentType = logo->second;
    reply.body = logo->first;
    reply.headers = { { "Cache-Control", "public, max-age=86400" },
                      { "X-Content-Type-Options", "nosniff" },
                      { "Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'; sandbox" } };
    return reply;
}

HttpReply passwordPage (Visit& visit)
{
    auto token = queried (visit.request, "token");
    return isMadeToken (token) ? withPages (visit, [&] (Pages& pages) { return pages.passwordPage (token, {}); })
                               : linkGone();
}

HttpReply setPassword (Visit& visit)
{
    return withPages (visit, [] (Pages& pages) { return pages.setPassword(); });
}

HttpReply signInPage (Visit& visit)
{
    return withPages (visit, [] (Pages& pages) { return pages.signInPage ({}, {}); });
}

HttpReply signIn (Visit& visit)
{
    return withPages (visit, [] (Pages& pages) { return pages.signIn(); });
}

HttpReply forgotPage (Visit& visit)
{
    return withPages (visit, [] (Pages& pages) { return pages.forgotPage(); });
}

HttpReply forgot (Visit& visit)
{
    return withPages (visit, [] (Pages& pages) { return pages.forgot(); });
}

HttpReply signOut (Visit& visit)
{
    return withPages (visit, [] (Pages& pages) { return pages.signOut(); });
}

HttpReply licences (Visit& visit)
{
    return withPages (visit, [&] (Pages& pages) { return pages.licences (*visit.customer); });
}

HttpReply confirmFree (Visit& visit)
{
    return withPages (visit, [&] (Pages& pages) { return pages.confirmFree (*visit.customer); });
}

HttpReply free (Visit& visit)
{
    return withPages (visit, [&] (Pages& pages) { return pages.free (*visit.customer); });
}

HttpReply keyFile (Visit& visit)
{
    return withPages (visit, [&] (Pages& pages) { return pages.offline (*visit.customer, true); });
}

HttpReply unlockOffline (Visit& visit)
{
    return withPages (visit, [&] (Pages& pages) { return pages.offline (*visit.customer, false); });
}

HttpReply notFound (Visit&)
{
    auto reply = said (404, "No such page", "There is no page at this address.", {}, "/account", "Your licences");
    reply.outcome = "not-found";
    return reply;
}
} // namespace account

HttpReply accountFailure (int status)
{
    auto reply = status >= 500   ? said (status, "The server cannot answer now", "Please try again in a minute.")
                 : status == 403 ? said (status, "Not over plain HTTP", "Open this page with https:// instead.")
                 : status == 404 ? said (status, "No such page", "Check the address, or start from the licences page.")
                                 : said (status, "The request cannot be read", "Open the page again.");
    reply.outcome = "failed";
    return reply;
}
} // namespace rsahex
