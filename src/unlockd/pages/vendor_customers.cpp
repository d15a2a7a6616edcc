// The dashboard's customers: the search, a customer's page and the actions on their licences.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "vendor_desk.h"

#include "dashboard.h"
#include "field_bounds.h"
#include "key_loading.h"
#include "licence_import.h"
#include "licence_state.h"
#include "page_parts.h"
#include "plain_text.h"
#include "resources.h"
#include "unlock_request.h"

#include <map>
#include <stdexcept>

namespace rsahex
{
namespace
{
// Answers the vendor dashboard's requests about customers: it finds licences, shows one customer's
// licences, mail and audit events, and changes them by form. An action on a licence runs in a
// fixed order: refusedForm checks and copies the form, formLicence finds the record, the store
// makes the change, and done redirects to the customer's page. That redirect carries one word,
// which the customer's page looks up in notices and shows as a sentence. A refusal is drawn at
// once as a message page with a link back. Nothing is kept between requests beyond what the store
// holds.
const std::string searchPage (resources::pagesVendorSearch);
const std::string customerPage (resources::pagesVendorCustomer);
const std::string confirmPage (resources::pagesVendorConfirmDelete);

// The most hits asked of the store for one page; the rest are reached through the cursor in the
// link to more.
constexpr long long searchHits = 50;
// In bytes. The cursor comes back in an address, so search checks its length before the store has
// to read it.
constexpr std::size_t longestCursor = 2 * longest::machine + 32;

// What a redirect back to the customer's page tells: a word in its address, never text of the form.
const std::map<std::string, std::string> notices {
    { "updated", "The licence is changed; the customer is mailed when it gives them more." },
    { "freed", "The machine is freed." },
    { "revoked", "The licence is revoked, its sessions ended, and the customer mailed." },
    { "restored", "The licence is restored." },
    { "resent", "The mail is queued again." },
    { "ended", "The customer's sessions are ended." },
    { "deleted", "The licence is deleted." },
};

// A field of the query, the first one given, or empty.
std::string queried (const VendorDesk& desk, const std::string& name)
{
    // A missing field and an empty one look alike to the callers: search then takes its default
    // kind, and customer starts without a "before".
    auto found = desk.request.query.find (name);
    return found == desk.request.query.end() ? std::string() : found->second;
}

std::string day (long long seconds)
{
    return utcText (seconds, "%Y-%m-%d");
}

// Names is a cache that lives for one request: the caller passes the same map for each row, so
// fifty hits of one product cost one lookup. A product that has no record or no name is shown by
// its ID, and that answer is cached too.
std::string productName (VendorDesk& desk, std::map<std::string, std::string>& names, const std::string& id)
{
    if (! names.count (id))
    {
        auto product = desk.store.licences.product (id);
        names[id] = product && ! product->name.empty() ? product->name : id;
    }

    return names[id];
}

// The end of an action that succeeded. Redirecting means that reloading the page does not send the
// form again. The notice must be a key of notices, or the customer's page shows no sentence, and
// it is put in the address unencoded, so it must stay a plain word. The reply does not come from
// deskPage, so the user's address and the outcome are set here.
HttpReply done (const VendorDesk& desk, const std::string& email, const std::string& notice, const std::string& outcome)
{
    auto reply = redirect (customerLink (email) + "&done=" + notice);
    reply.email = desk.user.email;
    reply.outcome = outcome;
    return reply;
}

// The title follows from the status: 404 is "Not found", any other is "Not done". Pass an empty
// email when there is no usable address, and the link back leads to the search instead of a
// customer.
HttpReply refused (const VendorDesk& desk, int status, const std::string& text, const std::string& email,
                   const std::string& outcome)
{
    return deskSaid (desk, status, status == 404 ? "Not found" : "Not done", text,
                     email.empty() ? "/vendor/search" : customerLink (email), outcome);
}

// An empty name counts as "address", so the search page opens without a kind in its address. An
// unknown name gives nothing, which search turns into a refusal.
std::optional<SearchKind> kindNamed (const std::string& name)
{
    static const std::map<std::string, SearchKind> kinds { { "address", SearchKind::address },
                                                           { "name", SearchKind::name },
                                                           { "machine", SearchKind::machine },
                                                           { "order", SearchKind::order } };
    auto found = kinds.find (name.empty() ? "address" : name);
    return found == kinds.end() ? std::nullopt : std::optional<SearchKind> (found->second);
}

// The form's values are filled in before anything is checked, so a refusal shows the search page
// again with the text still in it. The checks run from cheap to dear: kind, length, empty text,
// cursor, and only then the store.
HttpReply search (VendorDesk& desk)
{
    auto kindName = queried (desk, "kind");
    auto text = queried (desk, "q");
    auto cursor = queried (desk, "cursor");
    auto kind = kindNamed (kindName);
    // From here on the name is spelled out, as both the chosen kind in the form and the link to
    // more hits need it.
    kindName = kindName.empty() ? "address" : kindName;
    mstch::map values { { "q", text },
                        { "longestSearch", std::to_string (longest::user) },
                        { "address", kindName == "address" },
                        { "name", kindName == "name" },
                        { "machine", kindName == "machine" },
                        { "order", kindName == "order" } };
    // Adds the message to the values by reference, so the form's own fields stay beside it.
    auto problem = [&] (const std::string& said, const std::string& outcome)
    {
        values["problem"] = said;
        return deskPage (desk, 400, "Customers", searchPage, values, outcome);
    };

    if (! kind)
        return problem ("Search by address, name, machine ID or shop order.", "search-refused");

    // Counted in bytes, not characters; a text of exactly longest::user bytes is still searched.
    if (text.size() > longest::user)
        return problem ("That is longer than anything the search could find.", "search-refused");

    // No text is no mistake: the page is drawn with the form alone, and "searched" stays unset.
    if (text.empty())
        return deskPage (desk, 200, "Customers", searchPage, values, "search");

    SearchPage found;

    try
    {
        // An invalid_argument is a logic_error, so a cursor that is too long gets the same answer
        // as one the store cannot read.
        if (cursor.size() > longestCursor)
            throw std::invalid_argument ("too long");

        found = desk.store.dashboard.search (*kind, text, cursor, searchHits);
    }
    catch (const std::logic_error&) // a cursor that no search made
    {
        // Only logic errors end here; a failure of another kind, such as a runtime_error, passes
        // on to the caller.
        return problem ("The link to more hits is broken: search again.", "search-refused");
    }

    std::map<std::string, std::string> names;
    mstch::array hits;
    // An address or a name matched is the one shown beside it; a machine or an order is said.
    auto matchedOf = [&] (const SearchHit& hit)
    {
        // The store leaves matched empty for a hit on the address or the name, and the kind
        // searched then decides the words: a search by name says "the user's name".
        return ! hit.matched.empty() ? hit.matched
                                     : std::string (*kind == SearchKind::name ? "the user's name" : "the address");
    };

    // Each state is worked out for desk.now, so all rows of the page are judged at the same
    // moment.
    for (auto& hit : found.hits)
        hits.push_back (mstch::map { { "email", hit.licence.email },
                                     { "link", customerLink (hit.licence.email) },
                                     { "user", hit.licence.user },
                                     { "product", productName (desk, names, hit.licence.product) },
                                     { "state", std::string (stateName (licenceState (hit.licence, desk.now))) },
                                     { "matched", matchedOf (hit) } });

    // Set only once the store was asked, so the template can tell a search without hits from a
    // page where nothing was searched yet.
    values["searched"] = true;
    values["hits"] = hits;
    values["none"] = hits.empty();

    // An empty next means that these were the last hits. The link repeats the kind and the text,
    // because the next request starts from nothing but its address. Text and cursor are encoded,
    // so that a search for a&b travels as a%26b and does not end the field early.
    if (! found.next.empty())
        values["more"] =
            "/vendor/search?kind=" + kindName + "&q=" + queryValue (text) + "&cursor=" + queryValue (found.next);

    return deskPage (desk, 200, "Customers", searchPage, values, "search");
}

// A number of the page's own links (a mail's, an audit event's): digits only.
std::optional<long long> numberIn (const std::string& text)
{
    // Eighteen digits reach at most 999,999,999,999,999,999, which fits a long long, so stoll
    // below cannot throw for its range. A sign or a space is refused as well, so the result is
    // never negative.
    if (text.empty() || text.size() > 18 || text.find_first_not_of ("0123456789") != std::string::npos)
        return std::nullopt;

    return std::stoll (text);
}

// One licence as the customer's template takes it. Names is the page's cache for productName,
// shared by all its licences.
mstch::map licenceValues (VendorDesk& desk, std::map<std::string, std::string>& names, const CustomerLicence& found)
{
    auto& licence = found.licence;
    mstch::array machines;

    // Product and address are repeated in each machine's row because freeMachine needs them with
    // the machine to find the licence.
    for (auto& machine : found.machines)
        machines.push_back (mstch::map { { "machine", machine.machine },
                                         { "os", machine.os },
                                         { "first", day (machine.firstSeen) },
                                         { "last", day (machine.lastSeen) },
                                         { "product", licence.product },
                                         { "licenceEmail", licence.email } });

    // "machines" is the number the licence allows, and "list" holds the rows of those recorded. An
    // expiry that is empty in the record becomes "never" in expiresField, the word updateLicence
    // accepts, so a form sent back untouched changes nothing. The reason is looked up only for a
    // revoked licence.
    return mstch::map { { "id", std::to_string (licence.id) },
                        { "product", licence.product },
                        { "productLink", queryValue (licence.product) },
                        { "productName", productName (desk, names, licence.product) },
                        { "licenceEmail", licence.email },
                        { "user", licence.user.empty() ? licence.email : licence.user },
                        { "state", found.state },
                        { "used", std::to_string (licence.used) },
                        { "machines", std::to_string (licence.machines) },
                        { "expires", licence.expires },
                        { "expiresField", licence.expires.empty() ? std::string ("never") : licence.expires },
                        { "revoked", licence.revoked },
                        { "reason", licence.revoked ? desk.store.licences.revokeReason (licence.id) : std::string() },
                        { "hasMachines", ! machines.empty() },
                        { "list", machines } };
}

// Shows all that the store has on one address. An address without licences still gets its page,
// with "none" set, instead of a 404.
HttpReply customer (VendorDesk& desk)
{
    auto email = queried (desk, "email");
    auto beforeText = queried (desk, "before");
    // No "before" gives 0, the start of the audit list, while one that is not a number gives
    // nothing and is refused below.
    auto before = beforeText.empty() ? std::optional<long long> (0) : numberIn (beforeText);

    // The address may be empty or too long here, so none is passed on and the link back leads to
    // the search.
    if (email.empty() || email.size() > longest::email || ! before)
        return refused (desk, 400, "Open a customer's page from the search.", {}, "customer-refused");

    auto found = desk.store.dashboard.customer (email, desk.now, *before);
    std::map<std::string, std::string> names;
    mstch::array licences, mail, audit;

    for (auto& licence : found.licences)
        licences.push_back (licenceValues (desk, names, licence));

    for (auto& row : found.mail)
        mail.push_back (mstch::map { { "id", std::to_string (row.id) },
                                     { "made", day (row.made) },
                                     { "kind", row.kind },
                                     { "state", row.state },
                                     { "tries", std::to_string (row.tries) },
                                     { "problem", row.problem } });

    // The same moment twice: "at" to be read, as 2026-12-19 14:05, and "when" in the ISO 8601 form
    // with seconds, as 2026-12-19T14:05:37Z.
    for (auto& event : found.audit.events)
        audit.push_back (mstch::map { { "at", utcText (event.at, "%Y-%m-%d %H:%M") },
                                      { "when", utcText (event.at, "%Y-%m-%dT%H:%M:%SZ") },
                                      { "actor", event.actor },
                                      { "action", event.action },
                                      { "product", event.product } });

    // The word from the address serves only as a key. A missing or unknown one gives an empty
    // notice, so what somebody types into the address does not appear as a message.
    auto notice = notices.find (queried (desk, "done"));
    mstch::map values { { "customer", email },
                        { "link", queryValue (email) },
                        { "licences", licences },
                        { "none", licences.empty() },
                        { "hasMail", ! mail.empty() },
                        { "mail", mail },
                        { "hasAudit", ! audit.empty() },
                        { "audit", audit },
                        { "sessions", std::to_string (found.sessions) },
                        { "signedIn", found.sessions > 0 },
                        { "longestReason", std::to_string (longest::reason) },
                        { "notice", notice == notices.end() ? std::string() : notice->second } };

    // A next of 0 means there are no older events. Otherwise it comes back as "before" and is read
    // by numberIn: 4711 makes a link ending in &before=4711. The "done" word is left out, so the
    // notice is not shown again there.
    if (found.audit.next != 0)
        values["older"] = customerLink (email) + "&before=" + std::to_string (found.audit.next);

    return deskPage (desk, 200, email, customerPage, values, "customer");
}

// The licence a form names by its product and address.
std::optional<LicenceRecord> formLicence (VendorDesk& desk, std::map<std::string, std::string>& form)
{
    // The brackets would add an empty field for a missing one; the form actions call this after
    // refusedForm, which has made sure that both are there.
    return desk.store.licences.licence (form["product"], form["email"]);
}

// Serves both a lookup that found nothing and a licence that was gone by the time the store was to
// change it. An address over the bound is not put into the link back, which then leads to the
// search.
HttpReply noLicence (const VendorDesk& desk, std::map<std::string, std::string>& form, const std::string& outcome)
{
    return refused (desk, 404, "There is no such licence.", form["email"].size() > longest::email ? "" : form["email"],
                    outcome);
}

// More machines or a later expiry (or fewer, or sooner): only what differs from the licence is changed.
HttpReply updateLicence (VendorDesk& desk)
{
    std::map<std::string, std::string> form;

    // A refusal ends the action before the store is touched; otherwise form now holds the four
    // fields and "csrf".
    if (auto refusal =
            refusedForm (desk, VendorAction::changeLicences, { "product", "email", "machines", "expires" }, form))
        return *refusal;

    auto licence = formLicence (desk, form);

    if (! licence)
        return noLicence (desk, form, "licence-update-refused");

    // Starts empty, and a part left unset is not to be changed.
    LicenceChange change;
    long long machines = 0;
    juce::Time when;
    // A reference into the map, which stays valid because a std::map does not move its elements
    // when others are added.
    auto& expires = form["expires"];

    // Count and expiry are both read before the change is put together, so one bad field keeps the
    // other from being applied alone.
    if (! readMachineCount (form["machines"], machines))
        return refused (desk, 400, "Machines takes a whole number of machines from 1 up.", licence->email,
                        "licence-update-refused");

    // Only the check matters here: the date is compared and stored as the text the form gave, not
    // as the time read into when.
    if (expires != "never" && ! readDay (expires, when))
        return refused (desk, 400, "The expiry takes a date as YYYY-MM-DD, or never.", licence->email,
                        "licence-update-refused");

    if (machines != licence->machines)
        change.machines = machines;

    // The form says "never" where the record holds an empty text, so it is translated before
    // comparing. With an empty expiry on record, "never" is no change, and 2027-01-31 is one.
    if ((expires == "never" ? std::string() : expires) != licence->expires)
        change.expires = expires == "never" ? std::string() : expires;

    // A change to "never" is held as an empty text and still counts, since this asks whether a
    // value is set and not what it is.
    if (! change.machines && ! change.expires)
        return refused (desk, 400, "That is the licence as it is: nothing to change.", licence->email,
                        "licence-update-refused");

    auto changed = desk.store.licences.updateLicence (licence->id, change, desk.now);

    // The allowance may not drop below the machines already recorded: with 3 recorded, asking for
    // 2 is refused until one is freed.
    if (changed == Changed::belowRecorded)
        return refused (desk, 409,
                        "The licence records " + std::to_string (licence->used) + " machines, more than " +
                            std::to_string (machines) + ": free some first.",
                        licence->email, "licence-update-refused");

    // The licence was there when formLicence looked, so it has gone in the meantime.
    if (changed == Changed::noLicence)
        return noLicence (desk, form, "licence-update-refused");

    return done (desk, licence->email, "updated", "licence-update");
}

// The licence is looked up first, so that the machine is freed by the ID of that one licence; the
// same machine may be recorded for others.
HttpReply freeMachine (VendorDesk& desk)
{
    std::map<std::string, std::string> form;

    if (auto refusal = refusedForm (desk, VendorAction::freeMachines, { "product", "email", "machine" }, form))
        return *refusal;

    auto licence = formLicence (desk, form);

    if (! licence)
        return noLicence (desk, form, "machine-free-refused");

    if (! desk.store.machines.freeMachine (licence->id, form["machine"], desk.now))
        return refused (desk, 404, "The licence has no such machine.", licence->email, "machine-free-refused");

    return done (desk, licence->email, "freed", "machine-free");
}

HttpReply revokeLicence (VendorDesk& desk)
{
    std::map<std::string, std::string> form;

    if (auto refusal = refusedForm (desk, VendorAction::revoke, { "product", "email", "reason" }, form))
        return *refusal;

    auto licence = formLicence (desk, form);

    if (! licence)
        return noLicence (desk, form, "licence-revoke-refused");

    // The reason is checked after the licence is found, so that the refusal can link back to the
    // customer. The bound is in bytes, and a reason of exactly that length passes.
    if (form["reason"].size() > longest::reason || ! isPlainText (form["reason"]))
        return refused (desk, 400,
                        "The reason takes at most " + std::to_string (longest::reason) +
                            " bytes of text without control characters.",
                        licence->email, "licence-revoke-refused");

    // The product and address are those of the record, not the form's spelling. Sending the form
    // twice gets this 409 the second time, not another notice of success.
    if (! desk.store.licences.revoke (licence->product, licence->email, desk.now, form["reason"]))
        return refused (desk, 409, "The licence is already revoked.", licence->email, "licence-revoke-refused");

    return done (desk, licence->email, "revoked", "licence-revoke");
}

// The counterpart of revokeLicence: a licence that is not revoked is answered with 409, so a
// repeated form is not reported as a change.
HttpReply restoreLicence (VendorDesk& desk)
{
    std::map<std::string, std::string> form;

    if (auto refusal = refusedForm (desk, VendorAction::restore, { "product", "email" }, form))
        return *refusal;

    auto licence = formLicence (desk, form);

    if (! licence)
        return noLicence (desk, form, "licence-restore-refused");

    if (! desk.store.licences.restore (licence->product, licence->email, desk.now))
        return refused (desk, 409, "The licence is not revoked.", licence->email, "licence-restore-refused");

    return done (desk, licence->email, "restored", "licence-restore");
}

// A mail of the customer's page, queued again as a new one; the mail must be the address's.
HttpReply resendMail (VendorDesk& desk)
{
    std::map<std::string, std::string> form;

    if (auto refusal = refusedForm (desk, VendorAction::resendMail, { "email", "mail" }, form))
        return *refusal;

    auto& email = form["email"];
    auto id = numberIn (form["mail"]);
    // A number that cannot be read ends up as no mail, and so gets the same 404 as a mail that
    // does not exist.
    auto mail = id ? desk.store.mail.mailById (*id) : std::nullopt;

    // Both addresses go through emailKey, so they are compared in one common form. A mail to
    // someone else is answered just like a missing one, which does not tell that the number
    // exists. The test for a mail must come before mail->to is read.
    if (email.size() > longest::email || ! mail || emailKey (mail->to) != emailKey (email))
        return refused (desk, 404, "The customer has no such mail.", email.size() > longest::email ? "" : email,
                        "mail-resend-refused");

    long long resent = 0;
    auto outcome = desk.store.mail.resend (*id, desk.now, resent);

    // Decided by the store when it is asked to resend, so the answer follows the licence as it is
    // now, not as it was when the mail was made.
    if (outcome == MailResent::hasPassword)
        return refused (desk, 409,
                        "The mail asks the customer to set a password, and the licence has one now: not sent again.",
                        email, "mail-resend-refused");

    if (outcome == MailResent::noMail)
        return refused (desk, 404, "The customer has no such mail.", email, "mail-resend-refused");

    return done (desk, email, "resent", "mail-resend");
}

// Works on the address alone, without a licence. The number of sessions ended is not looked at, so
// an address with none open gets the same notice.
HttpReply endSessions (VendorDesk& desk)
{
    std::map<std::string, std::string> form;

    if (auto refusal = refusedForm (desk, VendorAction::endSessions, { "email" }, form))
        return *refusal;

    if (form["email"].size() > longest::email)
        return refused (desk, 400, "That is no customer's address.", {}, "session-end-refused");

    desk.store.sessions.endSessions (form["email"], desk.now);
    return done (desk, form["email"], "ended", "session-end");
}

// Asks before a licence is deleted, and changes nothing itself. It reads the query and not a
// posted form, so refusedForm does not apply: the role is checked here, before the lookup, and a
// user who may not delete does not learn whether the licence exists.
HttpReply confirmDelete (VendorDesk& desk)
{
    std::map<std::string, std::string> form { { "product", queried (desk, "product") },
                                              { "email", queried (desk, "email") } };

    if (! desk.may (VendorAction::deleteLicences))
        return deskSaid (desk, 403, "Not for your role",
                         "Only the vendor's owner may do this. Ask an owner to do it for you.", "/vendor",
                         "role-refused");

    auto licence = formLicence (desk, form);

    if (! licence)
        return noLicence (desk, form, "licence-delete-refused");

    std::map<std::string, std::string> names;
    return deskPage (desk, 200, "Delete the licence?", confirmPage,
                     { { "product", licence->product },
                       { "productName", productName (desk, names, licence->product) },
                       { "licenceEmail", licence->email },
                       { "used", std::to_string (licence->used) },
                       { "back", customerLink (licence->email) } },
                     "licence-delete-asked");
}

// Checks the form and the role itself and does not depend on confirmDelete having been opened.
HttpReply deleteLicence (VendorDesk& desk)
{
    std::map<std::string, std::string> form;

    if (auto refusal = refusedForm (desk, VendorAction::deleteLicences, { "product", "email" }, form))
        return *refusal;

    auto licence = formLicence (desk, form);

    // The store is asked to delete only when the lookup found a licence. If it has gone in
    // between, the answer is the same 404.
    if (! licence || ! desk.store.licences.deleteLicence (licence->id, desk.now))
        return noLicence (desk, form, "licence-delete-refused");

    // The record is a copy made before the deletion, so its address can still be used for the way
    // back.
    return done (desk, licence->email, "deleted", "licence-delete");
}
} // namespace

namespace desk
{
// The route table's entry, which passes the request on to the function above. The call must be
// qualified: a plain search would find this function first and call itself without end. The same
// holds for the entries that follow.
HttpReply search (VendorDesk& at)
{
    return rsahex::search (at);
}

HttpReply customer (VendorDesk& at)
{
    return rsahex::customer (at);
}

HttpReply confirmDelete (VendorDesk& at)
{
    return rsahex::confirmDelete (at);
}

HttpReply updateLicence (VendorDesk& at)
{
    return rsahex::updateLicence (at);
}

HttpReply freeMachine (VendorDesk& at)
{
    return rsahex::freeMachine (at);
}

HttpReply revokeLicence (VendorDesk& at)
{
    return rsahex::revokeLicence (at);
}

HttpReply restoreLicence (VendorDesk& at)
{
    return rsahex::restoreLicence (at);
}

HttpReply resendMail (VendorDesk& at)
{
    return rsahex::resendMail (at);
}

HttpReply endSessions (VendorDesk& at)
{
    return rsahex::endSessions (at);
}

HttpReply deleteLicence (VendorDesk& at)
{
    return rsahex::deleteLicence (at);
}
} // namespace desk
} // namespace rsahex
