// The dashboard's settings: offers, shops, API tokens, products and the vendor's users.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "vendor_desk.h"

#include "api_tokens.h"
#include "field_bounds.h"
#include "key_loading.h"
#include "key_text.h"
#include "licence_import.h"
#include "mail_address.h"
#include "page_parts.h"
#include "passwords.h"
#include "plain_text.h"
#include "resources.h"
#include "settings_actions.h"
#include "vendor.h"
#include "webhook_events.h"

namespace rsahex
{
namespace
{
// Answers the settings pages of the vendor's dashboard, with the store behind VendorDesk as the
// only state the handlers share. The show handlers turn the store's rows into template values and
// render one of the templates below. The handlers that change something first call refusedForm,
// which either answers in their place or leaves the form filled; they then check the fields, make
// the change through the store and redirect to the list with a done code. The list's show handler
// turns that code into a notice. A new API token is the exception: its page answers the form
// directly.
const std::string offersPage (resources::pagesVendorOffers);
const std::string shopsPage (resources::pagesVendorShops);
const std::string tokensPage (resources::pagesVendorTokens);
const std::string tokenPage (resources::pagesVendorToken);
const std::string productsPage (resources::pagesVendorProducts);
const std::string usersPage (resources::pagesVendorUsers);

// The notice a change's redirect names, from a fixed list, so that a link cannot put words on a page.
std::string noticeOf (const VendorDesk& desk, const std::map<std::string, std::string>& notices)
{
    auto given = desk.request.query.find ("done");

    if (given == desk.request.query.end())
        return {};

    // A code that is not in the page's own list gives the same empty text as no code at all, so a
    // new redirect code needs its entry in the matching show handler or the change is made without
    // a word.
    auto found = notices.find (given->second);
    return found == notices.end() ? std::string() : found->second;
}

// Leaves the key out for an empty text, instead of setting it to an empty string.
void addNotice (mstch::map& values, const std::string& notice)
{
    if (! notice.empty())
        values["notice"] = notice;
}

// Keeps the day alone and counts it in UTC, so something made at 23:30 UTC on the 4th shows the
// 4th even where the reader's clock already says the 5th.
std::string dayOf (long long seconds)
{
    return utcText (seconds, "%Y-%m-%d");
}

// A change refused for what was typed: the reason, and the way back to the form.
HttpReply refusedInput (const VendorDesk& desk, const std::string& reason, const std::string& back)
{
    // The heading promises that nothing was changed, so a handler may return this only before its
    // first change to the store, or after a store call that reported that it changed nothing.
    return deskSaid (desk, 400, "Nothing was changed", reason, back, "refused");
}

// The limit is in bytes, not characters, so a name with accented letters in UTF-8 reaches it
// sooner. There is no lower limit here: callers that need a value test for empty themselves.
bool isField (const std::string& text, size_t most)
{
    return text.size() <= most && isPlainText (text);
}

// Fills two lists: the offers for the table and its forms, and the products for the choice in the
// form that adds an offer.
HttpReply showOffers (VendorDesk& desk)
{
    mstch::array offers, products;
    long long index = 0;

    // Days go out twice. An offer of 0 days shows "for ever" but has an empty daysValue, which
    // updateOffer reads back as 0; one of 365 days has "365" in both. Without the second value,
    // the words "for ever" would end up in a box that takes a number.
    for (auto& offer : desk.store.orders.offers())
        offers.push_back (
            mstch::map { { "index", std::to_string (index++) },
                         { "name", offer.name },
                         { "product", offer.product },
                         { "machines", std::to_string (offer.machines) },
                         { "days", offer.days == 0 ? std::string ("for ever") : std::to_string (offer.days) },
                         { "daysValue", offer.days == 0 ? std::string() : std::to_string (offer.days) },
                         { "stripe", offer.stripePaymentLink },
                         { "lemon", offer.lemonSqueezyVariant },
                         { "shopIds", ! offer.stripePaymentLink.empty() || ! offer.lemonSqueezyVariant.empty() },
                         { "retired", offer.retired },
                         { "state", std::string (offer.retired ? "retired" : "on sale") } });

    // The label falls back to the id when a product has no name: "Synth (synth1)" with one,
    // "synth1" without.
    for (auto& product : desk.store.licences.products())
        products.push_back (
            mstch::map { { "id", product.id },
                         { "label", product.name.empty() ? product.id : product.name + " (" + product.id + ")" } });

    mstch::map values { { "offers", offers }, { "products", products } };
    addNotice (values, noticeOf (desk, { { "added", "The offer is added." },
                                         { "changed", "The offer is changed for future purchases." },
                                         { "retired", "The offer is retired: it is sold no more." } }));
    return deskPage (desk, 200, "Offers", offersPage, values, "offers");
}

// The shop IDs of an offer's form: each a shop's id, or empty for none.
bool readShopIds (const std::map<std::string, std::string>& form)
{
    // Uses at(), which throws for a field that is not there, so call it only with a form whose
    // refusedForm list names both fields, as addOffer and updateOffer do.
    return isField (form.at ("stripe-payment-link"), longest::storeId) &&
           isField (form.at ("lemonsqueezy-variant"), longest::storeId);
}

// These texts only tell the limits. The checks are made by readMachineCount, readOfferDays and
// longest::storeId, so a limit changed there needs its text changed here as well.
const std::string machinesRule = "Machines takes a whole number from 1 up.";
const std::string offerDaysRule =
    "Days takes a whole number from 1 to 36500, or nothing for a licence that does not expire.";
const std::string shopIdsRule = "A shop's ID is at most 255 bytes of text without control characters.";

// Checks every field before it asks the store anything, so that a refusal names the first thing
// wrong with the form and leaves no half-made offer behind.
HttpReply addOffer (VendorDesk& desk)
{
    std::map<std::string, std::string> form;

    if (auto refused = refusedForm (
            desk, VendorAction::offers,
            { "name", "product", "machines", "days", "stripe-payment-link", "lemonsqueezy-variant" }, form))
        return *refused;

    Offer offer;
    offer.name = form["name"];
    offer.product = form["product"];
    // An empty box means 0, an offer without expiry. Anything else must pass readOfferDays, and an
    // empty optional marks text that it refused; that is tested below, before the value is taken
    // out.
    auto days = form["days"].empty() ? std::optional<long long> (0) : readOfferDays (form["days"], false);

    if (offer.name.empty() || ! isField (offer.name, longest::offerName))
        return refusedInput (desk, "The name takes 1 to 64 bytes of text without control characters.",
                             "/vendor/offers");

    if (! readMachineCount (form["machines"], offer.machines))
        return refusedInput (desk, machinesRule, "/vendor/offers");

    if (! days)
        return refusedInput (desk, offerDaysRule, "/vendor/offers");

    if (! readShopIds (form))
        return refusedInput (desk, shopIdsRule, "/vendor/offers");

    offer.days = *days;
    offer.stripePaymentLink = form["stripe-payment-link"];
    offer.lemonSqueezyVariant = form["lemonsqueezy-variant"];

    // Looked up before the offer is added, so that a missing product gets a reason of its own and
    // is not mistaken for a name or shop ID already in use.
    if (! desk.store.licences.product (offer.product))
        return refusedInput (desk, "There is no product " + offer.product + ".", "/vendor/offers");

    if (! desk.store.orders.addOffer (offer, desk.now))
        return refusedInput (desk,
                             "There is already an offer " + offer.name + ", or one with that payment link or variant.",
                             "/vendor/offers");

    return redirect ("/vendor/offers?done=added");
}

// The name only picks out the offer here and cannot be changed, and the form has no product field,
// so an offer keeps both for good as far as this page goes.
HttpReply updateOffer (VendorDesk& desk)
{
    std::map<std::string, std::string> form;

    if (auto refused =
            refusedForm (desk, VendorAction::offers,
                         { "name", "machines", "days", "stripe-payment-link", "lemonsqueezy-variant" }, form))
        return *refused;

    long long machines = 0;
    // An emptied box is a change to 0 days, not a request to leave the days alone, unlike the
    // empty name in updateProduct.
    auto days = form["days"].empty() ? std::optional<long long> (0) : readOfferDays (form["days"], true);

    if (! readMachineCount (form["machines"], machines))
        return refusedInput (desk, machinesRule, "/vendor/offers");

    if (! days)
        return refusedInput (desk, offerDaysRule, "/vendor/offers");

    if (! readShopIds (form))
        return refusedInput (desk, shopIdsRule, "/vendor/offers");

    // The page shows Stripe's and Lemon Squeezy's names for an offer; the others' it leaves as they are.
    OfferChange change;
    // All four values are set on each submission, changed or not. An ID box that was emptied
    // therefore goes to the store as an empty text and is not passed over.
    change.machines = machines;
    change.days = days;
    change.stripePaymentLink = form["stripe-payment-link"];
    change.lemonSqueezyVariant = form["lemonsqueezy-variant"];
    auto changed = desk.store.orders.updateOffer (form["name"], change, desk.now);

    // The store reports the two failures apart because the vendor must mend different things: a
    // name that matches no offer, or a shop ID that belongs to another one.
    if (changed == OfferChanged::noOffer)
        return refusedInput (desk, "There is no offer " + form["name"] + ".", "/vendor/offers");

    if (changed == OfferChanged::taken)
        return refusedInput (desk, "Another offer has that payment link or variant.", "/vendor/offers");

    return redirect ("/vendor/offers?done=changed");
}

HttpReply retireOffer (VendorDesk& desk)
{
    std::map<std::string, std::string> form;

    if (auto refused = refusedForm (desk, VendorAction::offers, { "name" }, form))
        return *refused;

    // A false result means that the store had nothing to retire under this name, so a second click
    // on a stale page gets this refusal and not a second notice of success.
    if (! desk.store.orders.retireOffer (form["name"], desk.now))
        return refusedInput (desk, "There is no offer " + form["name"] + " on sale.", "/vendor/offers");

    return redirect ("/vendor/offers?done=retired");
}

// Lists each shop the program knows, whether or not it has been set up, so that a secret can be
// given to one that has none.
HttpReply showShops (VendorDesk& desk)
{
    mstch::array rows;

    for (auto& shop : shops())
    {
        mstch::map row { { "name", std::string (shop.name) } };

        // The testing mark is asked for only when a secret is set. A row without secretSet
        // therefore has no testing value either.
        if (auto set = desk.store.orders.storeSecretSet (shop.name))
        {
            row["secretSet"] = dayOf (*set);
            row["testing"] = desk.store.orders.storeTesting (shop.name);
        }

        // Independent of the secret above: a row can show a last event without a date for its
        // secret, and the other way round.
        if (auto last = desk.store.orders.lastStoreEvent (shop.name))
            row["lastEvent"] = dayOf (*last);

        rows.push_back (row);
    }

    mstch::map values { { "shops", rows } };
    addNotice (values,
               noticeOf (desk, { { "set", "The shop's secret is set." },
                                 { "replaced", "The shop's secret is replaced: the one before no longer signs." } }));
    return deskPage (desk, 200, "Shops", shopsPage, values, "shops");
}

// As store secret: the secret replaces any before, and is never shown or logged.
HttpReply setShopSecret (VendorDesk& desk)
{
    std::map<std::string, std::string> form;

    if (auto refused = refusedForm (desk, VendorAction::shops, { "store", "secret" }, form))
    {
        // The form may already hold the secret when it is refused, so it is wiped on this path
        // too. Each way out of this handler wipes it, and a new return must do the same.
        clearFields (form);
        return *refused;
    }

    // The shop's name comes from the form, so it is matched against the known shops before a
    // secret is stored under it.
    if (findShop (form["store"]) == nullptr)
    {
        clearFields (form);
        return refusedInput (desk, "The shop is one of " + shopNames() + ".", "/vendor/shops");
    }

    if (! isStoreSecret (form["secret"]))
    {
        clearFields (form);
        return refusedInput (desk, "The secret takes 1 to 1024 bytes of text without control characters.",
                             "/vendor/shops");
    }

    // Wipe the form only after this call, which still reads the secret from it. The result tells
    // whether there was a secret before, and so picks the notice.
    auto replaced = desk.store.orders.setStoreSecret (form["store"], form["secret"], desk.now);
    clearFields (form);
    return redirect (replaced ? "/vendor/shops?done=replaced" : "/vendor/shops?done=set");
}

// Revoked tokens stay in the list as "revoked"; the active value is there so that the template can
// tell which rows may still be revoked.
HttpReply showTokens (VendorDesk& desk)
{
    mstch::array rows;

    for (auto& token : desk.store.tokens.tokens())
        rows.push_back (mstch::map { { "name", token.name },
                                     { "access", std::string (token.readOnly ? "read only" : "read and write") },
                                     { "made", dayOf (token.created) },
                                     { "state", std::string (token.revoked ? "revoked" : "active") },
                                     { "active", ! token.revoked } });

    mstch::map values { { "tokens", rows } };
    addNotice (values, noticeOf (desk, { { "revoked", "The token is revoked: the API refuses it from now on." } }));
    return deskPage (desk, 200, "API tokens", tokensPage, values, "tokens");
}

// The token is on this reply alone: the database keeps its hash, and the page is not stored.
HttpReply addToken (VendorDesk& desk)
{
    std::map<std::string, std::string> form;

    if (auto refused = refusedForm (desk, VendorAction::tokens, { "name", "access" }, form))
        return *refused;

    // References into the form, not copies: they stay valid because std::map does not move its
    // entries, and the form lives until the handler returns.
    auto& name = form["name"];
    auto& access = form["access"];

    if (name.empty() || ! isField (name, longest::tokenName))
        return refusedInput (desk, "The name takes 1 to 64 bytes of text without control characters.",
                             "/vendor/tokens");

    // Only these two exact words pass. Without this check, a misspelt "read-only" would fall
    // through the comparison below and make a token that can write.
    if (access != "read-only" && access != "read-write")
        return refusedInput (desk, "The access is read-only or read-write.", "/vendor/tokens");

    auto token = makeToken();

    // Only the hash is handed to the store. A name already in use makes the call fail, and the
    // token just made is then wiped unseen.
    if (! desk.store.tokens.addToken (name, tokenHash (token), access == "read-only", desk.now))
    {
        clearText (token);
        return refusedInput (desk, "There is already a token " + name + ".", "/vendor/tokens");
    }

    auto reply = deskPage (desk, 200, "Your new API token", tokenPage,
                           { { "name", name },
                             { "access", std::string (access == "read-only" ? "read only" : "read and write") },
                             { "token", token } },
                           "token-made");
    // Must come after deskPage, which has put the token's text into the reply by now; only this
    // local copy is wiped.
    clearText (token);
    return reply;
}

HttpReply revokeToken (VendorDesk& desk)
{
    std::map<std::string, std::string> form;

    if (auto refused = refusedForm (desk, VendorAction::tokens, { "name" }, form))
        return *refused;

    // The store looks for an active token of this name, so one that is already revoked is refused
    // like one that never was.
    if (! desk.store.tokens.revokeToken (form["name"], desk.now))
        return refusedInput (desk, "There is no active token " + form["name"] + ".", "/vendor/tokens");

    return redirect ("/vendor/tokens?done=revoked");
}

HttpReply showProducts (VendorDesk& desk)
{
    mstch::array rows;
    long long index = 0;

    for (auto& product : desk.store.licences.products())
    {
        // This reason stands when the settings have no keyFingerprint function; otherwise the
        // function is handed the text to replace with its own reason.
        std::string problem = "no key is loaded";
        auto fingerprint =
            desk.settings.keyFingerprint ? desk.settings.keyFingerprint (product.id, problem) : std::string();
        // The problem text is filled in for each row, even one whose key was found, so the
        // fingerprint is what tells whether it applies. The short form is the first 16 characters;
        // substr from 0 is also valid on an empty fingerprint.
        rows.push_back (mstch::map { { "index", std::to_string (index++) },
                                     { "id", product.id },
                                     { "name", product.name.empty() ? product.id : product.name },
                                     { "givenName", product.name },
                                     { "fingerprint", fingerprint },
                                     { "short", fingerprint.substr (0, 16) },
                                     { "problem", "not known: " + problem + " (SIGHUP loads the keys again)" },
                                     { "trialDays", std::to_string (product.trialDays) },
                                     { "keyFileDays", std::to_string (product.keyFileDays) } });
    }

    mstch::map values { { "products", rows } };
    addNotice (values, noticeOf (desk, { { "changed", "The product is changed." },
                                         { "unchanged", "Nothing was different, so nothing was changed." } }));
    return deskPage (desk, 200, "Products", productsPage, values, "products");
}

// As product update, without the key's file: a name left empty stays as it is.
HttpReply updateProduct (VendorDesk& desk)
{
    std::map<std::string, std::string> form;

    if (auto refused =
            refusedForm (desk, VendorAction::products, { "product", "name", "trial-days", "key-file-days" }, form))
        return *refused;

    auto product = desk.store.licences.product (form["product"]);
    auto trialDays = readProductDays (form["trial-days"]);
    auto keyFileDays = readProductDays (form["key-file-days"]);
    // Empty means "keep the name", so only a name that was typed is checked. The day fields have
    // no such meaning for empty: readProductDays must accept them both.
    auto& name = form["name"];

    if (! product)
        return refusedInput (desk, "There is no product " + form["product"] + ".", "/vendor/products");

    if (! name.empty() && ! isDisplayName (name))
        return refusedInput (desk,
                             "The name takes 1 to 100 characters of text, not blank, without control characters or "
                             "line breaks.",
                             "/vendor/products");

    if (! trialDays || ! keyFileDays)
        return refusedInput (desk, "Trial days and key-file days take a whole number from 0 to 3650.",
                             "/vendor/products");

    // Compared with the stored product so that saving an untouched form writes nothing. With 14
    // trial days stored and 14 sent, redated stays false unless the key-file days differ. The
    // optionals were tested above, so they may be read here.
    auto renamed = ! name.empty() && name != product->name;
    auto redated = *trialDays != product->trialDays || *keyFileDays != product->keyFileDays;

    if (renamed)
        desk.store.licences.updateProduct ({ product->id, {}, name }, desk.now);

    // The key-file days come before the trial days in this call, the reverse of the form's order.
    if (redated)
        desk.store.licences.updateProductDays (product->id, keyFileDays, trialDays, desk.now);

    return redirect (renamed || redated ? "/vendor/products?done=changed" : "/vendor/products?done=unchanged");
}

HttpReply showUsers (VendorDesk& desk)
{
    mstch::array rows;

    // The addresses are compared by emailKey, not as typed, so the signed-in user's own row is
    // marked even if the two spellings differ in a way that the key evens out.
    for (auto& user : desk.store.vendorUsers.users())
        rows.push_back (mstch::map { { "email", user.email },
                                     { "role", nameOf (user.role) },
                                     { "secondFactor", std::string (user.secondFactor ? "set up" : "waiting") },
                                     { "made", dayOf (user.created) },
                                     { "self", emailKey (user.email) == emailKey (desk.user.email) } });

    mstch::map values { { "users", rows } };
    addNotice (values, noticeOf (desk, { { "added", "The user is added: they set up their second step at their first "
                                                    "sign-in." },
                                         { "removed", "The user is removed, and their sessions ended." } }));
    return deskPage (desk, 200, "Users", usersPage, values, "vendor-users");
}

HttpReply addUser (VendorDesk& desk)
{
    std::map<std::string, std::string> form;
    // Wipes both passwords before it answers. The reason must not refer to an entry of the form,
    // since the form is cleared before the reason is used.
    auto refusal = [&] (const std::string& reason)
    {
        clearFields (form);
        return refusedInput (desk, reason, "/vendor/users");
    };

    if (auto refused =
            refusedForm (desk, VendorAction::vendorUsers, { "email", "role", "password", "password-again" }, form))
    {
        clearFields (form);
        return *refused;
    }

    // A copy, because the form is wiped before the address is needed again for the store and the
    // refusal.
    auto email = form["email"];
    auto role = vendorRoleNamed (form["role"]);

    if (email.size() > longest::email || ! isMailbox (email))
        return refusal ("The address takes " + std::string (mailboxForm) + ".");

    if (! role)
        return refusal ("The role is owner or support.");

    if (form["password"] != form["password-again"])
        return refusal ("The two passwords differ: type the same one twice.");

    if (! isPassword (form["password"]))
        return refusal ("The password must have " + passwordRule + ".");

    // The plain passwords are wiped as soon as the hash exists, ahead of the slower steps and
    // their early returns; from here on refusedInput is called directly.
    auto hash = hashPassword (form["password"]);
    clearFields (form);

    // An empty hash is the server's failure, not a bad password, so it answers 500 and stops
    // before a user without a usable hash could be stored.
    if (hash.empty())
        return deskSaid (desk, 500, "Nothing was changed", "The server is out of memory: try again.", "/vendor/users",
                         "out-of-memory");

    if (! desk.store.vendorUsers.addUser (email, *role, hash, desk.now))
        return refusedInput (desk, "There is already a vendor user " + email + ".", "/vendor/users");

    return redirect ("/vendor/users?done=added");
}

HttpReply removeUser (VendorDesk& desk)
{
    std::map<std::string, std::string> form;

    if (auto refused = refusedForm (desk, VendorAction::vendorUsers, { "email" }, form))
        return *refused;

    // The rule is handed to the store, which runs it on the list of users it supplies, and not on
    // a list read here beforehand. The signed-in user's address goes along so that the rule can
    // weigh who is asking.
    auto problem =
        desk.store.vendorUsers.removeUserUnless (form["email"], desk.now,
                                                 [&] (const std::vector<VendorUser>& users)
                                                 { return vendorUserRemoval (users, desk.user.email, form["email"]); });

    // Despite its name, the result is true when the user was removed; reason() is for the false
    // case.
    if (! problem)
        return refusedInput (desk, problem.reason(), "/vendor/users");

    return redirect ("/vendor/users?done=removed");
}

} // namespace

namespace desk
{
// The functions in this namespace give the handlers above names that other source files can link
// to. The rsahex:: in each call matters: without it, the name would find the function itself and
// recurse without end.
HttpReply showOffers (VendorDesk& at)
{
    return rsahex::showOffers (at);
}

HttpReply addOffer (VendorDesk& at)
{
    return rsahex::addOffer (at);
}

HttpReply updateOffer (VendorDesk& at)
{
    return rsahex::updateOffer (at);
}

HttpReply retireOffer (VendorDesk& at)
{
    return rsahex::retireOffer (at);
}

HttpReply showShops (VendorDesk& at)
{
    return rsahex::showShops (at);
}

HttpReply setShopSecret (VendorDesk& at)
{
    return rsahex::setShopSecret (at);
}

HttpReply showTokens (VendorDesk& at)
{
    return rsahex::showTokens (at);
}

HttpReply addToken (VendorDesk& at)
{
    return rsahex::addToken (at);
}

HttpReply revokeToken (VendorDesk& at)
{
    return rsahex::revokeToken (at);
}

HttpReply showProducts (VendorDesk& at)
{
    return rsahex::showProducts (at);
}

HttpReply updateProduct (VendorDesk& at)
{
    return rsahex::updateProduct (at);
}

HttpReply showUsers (VendorDesk& at)
{
    return rsahex::showUsers (at);
}

HttpReply addUser (VendorDesk& at)
{
    return rsahex::addUser (at);
}

HttpReply removeUser (VendorDesk& at)
{
    return rsahex::removeUser (at);
}
} // namespace desk
} // namespace rsahex
