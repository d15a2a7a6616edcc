// The vendor's pages render through the customer's layout and style, with the same CSP. Every POST
// carries a form token: before a session, the one a strict cookie holds; in one, the session's own.
// A vendor's cookie is not the customer's, and neither kind of session is read by the other's pages.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "vendor_pages.h"

#include "api_tokens.h"
#include "field_bounds.h"
#include "key_loading.h"
#include "key_text.h"
#include "licence_store.h"
#include "page_parts.h"
#include "passwords.h"
#include "plain_text.h"
#include "qr_code.h"
#include "resources.h"
#include "signer.h"
#include "totp.h"
#include "unlock_request.h"
#include "unlock_rules.h"
#include "vendor_desk.h"
#include "vendor_users.h"

#include <mstch/mstch.hpp>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <sodium.h>

#include <map>

namespace rsahex
{
namespace
{
const char* const sessionCookie = "rsahex_vendor";
const char* const csrfCookie = "rsahex_vendor_csrf";
const char* const deviceCookie = "rsahex_vendor_device";
constexpr int recoveryCodes = 10;

const std::string signInForm (resources::pagesVendorSignIn);
const std::string codeForm (resources::pagesVendorCode);
const std::string setUpPage (resources::pagesVendorSetUp);
const std::string codesPage (resources::pagesVendorCodes);
const std::string message (resources::pagesMessage);
const std::string passwordForm (resources::pagesVendorPassword);

// A message page of the sign-in, its way back the sign-in.
HttpReply signInSaid (int status, const std::string& title, const std::string& text, const std::string& outcome)
{
    auto reply = said (status, title, text, {}, "/vendor", "Sign in");
    reply.outcome = outcome;
    return reply;
}

// A recovery code: 16 letters and digits of base32 in four groups, 80 bits; read without regard to
// case, blanks or dashes.
std::string makeRecoveryCode()
{
    // Ten bytes are 80 bits, and at 5 bits a character that makes exactly 16 characters with no
    // padding, which the four groups below use up.
    std::string bytes (10, '\0');
    randombytes_buf (bytes.data(), bytes.size());
    auto text = base32 (bytes);
    clearText (bytes);
    return text.substr (0, 4) + "-" + text.substr (4, 4) + "-" + text.substr (8, 4) + "-" + text.substr (12, 4);
}

// Used both when the codes are hashed at set-up and when one is typed at sign-in, so
// "abcd-efgh-2345-mnop" and "ABCDEFGH2345MNOP" give the same hash. A change here would make the
// codes already handed out stop matching.
std::string recoveryKey (const std::string& code)
{
    std::string key;

    for (auto c : code)
        if (c != '-' && c != ' ')
            key += (char) std::toupper ((unsigned char) c);

    return key;
}

class VendorPages
{
public:
    VendorPages (const HttpRequest& r, Database& db, VendorPageSettings s, const std::string& c, long long n)
        : request (r), database (db), store (db, "vendor"), users (db, "vendor"),
          settings (std::move (s)), jar { settings.secureCookies, "/vendor" }, client (c), now (n)
    {
    }

    HttpReply signInPage (const std::string& problem, const std::string& email, int status = 200);
    HttpReply signIn();
    HttpReply passwordStep (GuessGuard& guess, const std::string& email, const std::string& password);
    HttpReply codePage (const VendorSession& session, const std::string& problem, int status = 200);
    HttpReply code (const VendorSession& session);
    HttpReply setUp (const VendorSession& session, const std::string& problem, int status = 200);
    HttpReply confirm (const VendorSession& session);
    void readSession (std::optional<VendorSession>& session, std::optional<VendorUser>& user);
    HttpReply signInStep();
    HttpReply signOut (const VendorSession& session, const std::map<std::string, std::string>& form);
    HttpReply passwordPage (const std::string& token, const std::string& problem);
    HttpReply setPassword();
    // A row of the sign-in in the audit trail, as vendor:ADDRESS; never a password, secret or code.
    void note (const std::string& email, const std::string& action, nlohmann::json after)
    {
        after["vendor-user"] = email;
        VendorUsers (database, "vendor:" + email).noteSignIn (action, after.dump(), now);
    }

    HttpReply signedIn (const VendorSession& half, const std::string& outcome, HttpReply reply);
    // The key of this browser's device cookie when the address knows it, for the guard.
    std::string device (const std::string& email)
    {
        return knownDevice (store, cookie (request, cookieName (deviceCookie, jar)), "vendor", email, now);
    }

    std::optional<VendorSession> currentSession()
    {
        auto token = cookie (request, cookieName (sessionCookie, jar));
        return isMadeToken (token) ? users.session (tokenHash (token), now) : std::nullopt;
    }

    // The fallback to the key covers a user removed since the session was read, so the caller
    // still has a name to show or record.
    std::string emailOf (const VendorSession& session)
    {
        auto user = users.user (session.emailKey);
        return user ? user->email : session.emailKey;
    }

    const HttpRequest& request;
    Database& database;
    LicenceStore store;
    VendorUsers users;
    VendorPageSettings settings;
    CookieJar jar;
    std::string client;
    long long now;
};

HttpReply formExpired()
{
    return signInSaid (403, "The form has expired", "Open the page again, and send the form from there.", "csrf");
}

HttpReply VendorPages::signInPage (const std::string& problem, const std::string& email, int status)
{
    std::vector<std::pair<std::string, std::string>> headers;
    auto csrf = formToken (request, csrfCookie, jar, headers);
    auto reply =
        page (status, "Vendor sign-in", signInForm, { { "csrf", csrf }, { "problem", problem }, { "email", email } });
    reply.headers.insert (reply.headers.end(), headers.begin(), headers.end());
    return reply;
}

// The page again, telling why the guard refused the attempt.
HttpReply refused (const GuessGuard& guess, HttpReply again)
{
    again.status = guess.locked() ? 429 : 503;
    again.outcome = guess.locked() ? "locked" : "busy";
    return again;
}

// The password first: one hash whether or not the address is a vendor user's. A session that has
// only the password shows the second step and nothing else.
HttpReply VendorPages::signIn()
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
        GuessGuard guess (store, Door::vendorPassword, email, client, now, device (email));

        if (! guess.admitted())
            reply = refused (guess, signInPage (refusalText (guess), email));
        else
            reply = passwordStep (guess, email, password);
    }

    reply.email = email;
    clearFields (form);
    return reply;
}

// A user mailed a link has no password until it is set: one hash all the same.
HttpReply VendorPages::passwordStep (GuessGuard& guess, const std::string& email, const std::string& password)
{
    auto user = users.user (email);
    auto check = checkPassword (password, user && ! user->passwordHash.empty() ? &user->passwordHash : nullptr);

    if (check == PasswordCheck::failed)
        return signInSaid (503, "The server is busy", "Please try again in a minute.", "busy");

    if (! user || check != PasswordCheck::matches)
    {
        guess.wrong();
        auto reply = signInPage ("The e-mail address or the password is wrong.", email, 400);
        reply.outcome = "wrong-password";

        // Counted against the address's limit, so bounded; a stranger's address writes nothing.
        if (user)
            note (user->email, "vendor-sign-in-refused", { { "step", "password" } });

        return reply;
    }

    guess.right();
    auto token = makeToken();
    users.addSession (tokenHash (token), { emailKey (email), makeToken(), false }, now);
    auto reply = redirect (user->secondFactor ? "/vendor/sign-in" : "/vendor/set-up");
    reply.headers.push_back ({ "Set-Cookie", cookieLine (sessionCookie, token, jar, "") });
    reply.outcome = "password-right";
    clearText (token);
    return reply;
}

HttpReply VendorPages::codePage (const VendorSession& session, const std::string& problem, int status)
{
    return page (status, "Your code", codeForm,
                 { { "csrf", session.csrf }, { "problem", problem }, { "email", emailOf (session) } });
}

// The second step: a TOTP code of a step not used before, or a recovery code not used before.
HttpReply VendorPages::code (const VendorSession& session)
{
    std::map<std::string, std::string> form;

    if (! readFields (request, { "csrf", "code" }, form) || ! sameToken (form["csrf"], session.csrf))
        return formExpired();

    auto email = emailOf (session);
    auto& given = form["code"];
    HttpReply reply;

    GuessGuard guess (store, Door::vendorCode, email, client, now, device (email));

    if (! guess.admitted())
        reply = refused (guess, codePage (session, refusalText (guess)));
    else
    {
        auto secret = users.secret (email);
        auto step = given.size() == 6 ? totpStepOf (secret, given, now) : std::nullopt;
        auto right = step ? users.takeStep (email, *step)
                          : given.size() <= 40 && users.useRecoveryCode (email, tokenHash (recoveryKey (given)), now);
        clearText (secret);

        if (right)
        {
            guess.right();
            reply = signedIn (session, step ? "signed-in" : "signed-in-recovery", redirect ("/vendor"));
            note (email, "vendor-sign-in", { { "with", step ? "totp" : "recovery-code" } });
        }
        else
        {
            guess.wrong();
            reply = codePage (session, "The code is wrong, or has been used.", 400);
            reply.outcome = "wrong-code";
            note (email, "vendor-sign-in-refused", { { "step", "code" } });
        }
    }

    reply.email = email;
    clearFields (form);
    return reply;
}

// A new session in place of the one that had only the password: its token never served before the
// second factor.
HttpReply VendorPages::signedIn (const VendorSession& half, const std::string& outcome, HttpReply reply)
{
    users.dropSession (tokenHash (cookie (request, cookieName (sessionCookie, jar))));
    auto token = makeToken();
    users.addSession (tokenHash (token), { half.emailKey, makeToken(), true }, now);
    reply.headers.push_back ({ "Set-Cookie", cookieLine (sessionCookie, token, jar, "") });
    auto known = newDevice (store, cookie (request, cookieName (deviceCookie, jar)), "vendor", half.emailKey, now);
    reply.headers.push_back (
        { "Set-Cookie",
          cookieLine (deviceCookie, known, jar, "; Max-Age=" + std::to_string (Attempts::deviceDays * 86400)) });
    reply.outcome = outcome;
    clearText (token);
    clearText (known);
    return reply;
}

// The secret is shown until a code of it is confirmed, and never after.
HttpReply VendorPages::setUp (const VendorSession& session, const std::string& problem, int status)
{
    auto email = emailOf (session);
    auto secret = users.waitingSecret (email);

    // An empty secret means none is waiting to be confirmed, so there is nothing to show.
    if (secret.empty())
        return redirect ("/vendor/sign-in");

    auto names = store.vendor.names ({});
    // The issuer is the name that goes with the address in the otpauth URI. names.at throws when
    // the key is missing, so vendorName has to be present even when it is empty.
    auto issuer = names.at ("vendorName").empty() ? std::string ("rsahex") : names.at ("vendorName");
    auto uri = otpauthUri (issuer, email, secret);
    auto reply = page (status, "Set up your second step", setUpPage,
                       { { "csrf", session.csrf },
                         { "problem", problem },
                         { "email", email },
                         { "secret", base32 (secret) },
                         { "uri", uri },
                         { "qrSvg", drawing::qrCodeSvg (uri, "QR code of the secret for an authenticator app") } });
    // Wiped only once the page is rendered, because the URI contains the secret and the QR code is
    // drawn from it.
    clearText (uri);
    clearText (secret);
    // When counted asks for this page, it replaces this outcome and the status with its own.
    reply.outcome = problem.empty() ? "set-up" : "set-up-refused";
    return reply;
}

HttpReply VendorPages::confirm (const VendorSession& session)
{
    std::map<std::string, std::string> form;

    if (! readFields (request, { "csrf", "code" }, form) || ! sameToken (form["csrf"], session.csrf))
        return formExpired();

    auto email = emailOf (session);
    HttpReply reply;

    GuessGuard guess (store, Door::vendorCode, email, client, now, device (email));

    if (! guess.admitted())
        reply = refused (guess, setUp (session, refusalText (guess)));
    else
    {
        auto secret = users.waitingSecret (email);
        auto step = totpStepOf (secret, form["code"], now);
        clearText (secret);

        if (! step || ! users.takeStep (email, *step))
        {
            guess.wrong();
            reply = setUp (session, "The code is wrong: enter the one the app shows now.", 400);
            note (email, "vendor-sign-in-refused", { { "step", "set-up" } });
        }
        else
        {
            guess.right();
            mstch::array shown;
            std::vector<std::string> hashes;

            for (auto i = 0; i < recoveryCodes; ++i)
            {
                auto code = makeRecoveryCode();
                hashes.push_back (tokenHash (recoveryKey (code)));
                shown.push_back (code);
            }

            users.confirmSecret (email, hashes, now);
            reply =
                signedIn (session, "set-up-done", page (200, "Your recovery codes", codesPage, { { "codes", shown } }));
            note (email, "vendor-set-up", { { "with", "totp" } });
        }
    }

    reply.email = email;
    clearFields (form);
    return reply;
}

// The form, read and its token checked before: nothing but the token.
HttpReply VendorPages::signOut (const VendorSession& session, const std::map<std::string, std::string>& form)
{
    if (form.size() != 1)
        return formExpired();

    users.dropSession (tokenHash (cookie (request, cookieName (sessionCookie, jar))));
    auto reply = redirect ("/vendor/sign-in");
    reply.headers.push_back ({ "Set-Cookie", cookieLine (sessionCookie, "", jar, "; Max-Age=0") });
    reply.outcome = "signed-out";
    note (emailOf (session), "vendor-sign-out", nlohmann::json::object());
    return reply;
}

HttpReply linkGone()
{
    return signInSaid (410, "The link has been used or has expired",
                       "Ask an owner of the vendor's dashboard for a new one.", "link-gone");
}

// The vendor user's link of the mail: the form, while it is good; the link is used up only when the
// form sets the password.
HttpReply VendorPages::passwordPage (const std::string& token, const std::string& problem)
{
    auto email = isMadeToken (token) ? users.linkUser (tokenHash (token), now) : std::nullopt;

    if (! email)
        return linkGone();

    std::vector<std::pair<std::string, std::string>> headers;
    auto csrf = formToken (request, csrfCookie, jar, headers);
    auto reply = page (problem.empty() ? 200 : 400, "Set your password", passwordForm,
                       { { "email", *email }, { "token", token }, { "csrf", csrf }, { "problem", problem } });
    reply.headers.insert (reply.headers.end(), headers.begin(), headers.end());
    reply.email = *email;
    reply.outcome = problem.empty() ? "password-form" : "password-refused";
    return reply;
}

// The rules of vendor user add's password; after it, the sign-in and the second step's set-up.
HttpReply VendorPages::setPassword()
{
    std::map<std::string, std::string> form;

    if (! readFields (request, { "token", "csrf", "password", "confirm" }, form))
        return signInSaid (400, "The form cannot be read", "Open the link in the mail again.", "unreadable");

    auto& token = form["token"];
    auto& password = form["password"];
    auto email = isMadeToken (token) ? users.linkUser (tokenHash (token), now) : std::nullopt;
    HttpReply reply;

    if (! sameToken (form["csrf"], cookie (request, cookieName (csrfCookie, jar))))
        reply = formExpired();
    else if (! email)
        reply = linkGone();
    else if (! isPassword (password))
        reply = passwordPage (token, "The password must have " + passwordRule + ".");
    else if (password != form["confirm"])
        reply = passwordPage (token, "The two passwords differ.");
    else
    {
        auto hash = hashPassword (password);

        if (hash.empty())
            reply = signInSaid (503, "The server is busy", "Please try again in a minute.", "busy");
        else if (! VendorUsers (database, "vendor:" + *email).setPasswordByLink (tokenHash (token), hash, now))
            reply = linkGone();
        else
        {
            reply = page (200, "Your password is set", message,
                          { { "message", "Sign in with " + *email + " and this password." },
                            { "next", std::string ("Then you set up your second step with an authenticator app.") },
                            { "back", std::string ("/vendor/sign-in") },
                            { "backText", std::string ("Sign in") } });
            reply.outcome = "password-set";
            reply.email = *email;
        }
    }

    clearFields (form);
    return reply;
}

// A session whose user is gone all the same is none: a user removed while signed in has no session
// left.
void VendorPages::readSession (std::optional<VendorSession>& session, std::optional<VendorUser>& user)
{
    session = currentSession();
    user = session ? users.user (session->emailKey) : std::nullopt;

    if (! user)
        session.reset();
}

// The sign-in's steps: the password, the code once it has the password (or the set-up of the second
// step when it has none yet), and the dashboard once signed in.
HttpReply VendorPages::signInStep()
{
    std::optional<VendorSession> session;
    std::optional<VendorUser> user;
    readSession (session, user);
    auto get = request.method == "GET";

    if (session && session->signedIn)
        return redirect ("/vendor");

    if (session && ! user->secondFactor)
        return redirect ("/vendor/set-up");

    if (session)
        return get ? codePage (*session, {}) : code (*session);

    return get ? signInPage ({}, {}) : signIn();
}

VendorPageSettings settingsOf (Visit& visit)
{
    VendorPageSettings pages;
    auto& settings = visit.service.settings;
    pages.secureCookies = ! settings.tlsCert.empty() || ! settings.proxies.empty();
    pages.keyFingerprint = [&keys = visit.service.keys] (const std::string& product, std::string& problem)
    { return keys.fingerprint (product, problem); };
    return pages;
}

// The vendor's pages of one request, made as the server's settings say.
template <typename Step>
auto withPages (Visit& visit, Step step)
{
    VendorPages answering (visit.request, visit.database(), settingsOf (visit), visit.client, visit.now);
    return step (answering);
}
} // namespace

namespace vendorPages
{
std::optional<HttpReply> signedIn (Visit& visit)
{
    withPages (visit, [&] (VendorPages& pages) { pages.readSession (visit.vendorSession, visit.vendorUser); });

    if (visit.vendorSession && visit.vendorSession->signedIn)
        return std::nullopt;

    return visit.request.method == "GET" ? redirect ("/vendor/sign-in") : formExpired();
}

std::optional<HttpReply> formRead (Visit& visit)
{
    if (visit.request.method == "GET")
        return std::nullopt;

    if (readForm (visit.request.body, visit.form) && sameToken (visit.form["csrf"], visit.vendorSession->csrf))
        return std::nullopt;

    return formExpired();
}

HttpReply passwordPage (Visit& visit)
{
    auto found = visit.request.query.find ("token");
    auto token = found == visit.request.query.end() ? std::string() : found->second;
    return withPages (visit, [&] (VendorPages& pages) { return pages.passwordPage (token, {}); });
}

HttpReply setPassword (Visit& visit)
{
    return withPages (visit, [] (VendorPages& pages) { return pages.setPassword(); });
}

HttpReply signIn (Visit& visit)
{
    return withPages (visit, [] (VendorPages& pages) { return pages.signInStep(); });
}

// The second step's set-up, for a session that has the password and no second step yet; once signed
// in, the dashboard.
HttpReply setUp (Visit& visit)
{
    auto reply =
        withPages (visit,
                   [&] (VendorPages& pages) -> std::optional<HttpReply>
                   {
                       std::optional<VendorSession> session;
                       std::optional<VendorUser> user;
                       pages.readSession (session, user);

                       if (! session || session->signedIn || user->secondFactor)
                           return std::nullopt;

                       return visit.request.method == "GET" ? pages.setUp (*session, {}) : pages.confirm (*session);
                   });

    if (reply)
        return *reply;

    if (auto refused = signedIn (visit))
        return *refused;

    if (auto refused = formRead (visit))
        return *refused;

    return redirect ("/vendor");
}

HttpReply signOut (Visit& visit)
{
    return withPages (visit, [&] (VendorPages& pages) { return pages.signOut (*visit.vendorSession, visit.form); });
}

// The dashboard's parts act as the user, so that the audit trail names who did what.
HttpReply atDesk (Visit& visit, HttpReply (*part) (VendorDesk&))
{
    auto& user = *visit.vendorUser;
    LicenceStore actingStore (visit.database(), "vendor:" + user.email);
    auto settings = settingsOf (visit);
    VendorDesk desk { visit.request, actingStore,  user,      visit.vendorSession->csrf,
                      visit.form,    visit.client, visit.now, settings };

    for (auto& field : visit.request.query)
        if (! isStorable (field.second))
            return deskSaid (desk, 400, "Not found", "The address holds bytes that are not UTF-8 text.", "/vendor",
                             "refused");

    return part (desk);
}
} // namespace vendorPages
} // namespace rsahex
