// A signed-in vendor user's request, and what every page behind the sign-in shares: the layout with
// the dashboard's navigation, the form check (its fields, then the user's role) and the refusals.
// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include "http_server.h"
#include "licence_store.h"
#include "vendor_pages.h"
#include "vendor_users.h"

#include <mstch/mstch.hpp>

#include <initializer_list>
#include <map>
#include <optional>
#include <string>

namespace rsahex
{
struct VendorDesk
{
    const HttpRequest& request;
    LicenceStore& store; // its actor is vendor:ADDRESS, so every change names the user
    const VendorUser& user;
    std::string csrf; // the session's form token
    // A POST's fields, read once before any part is asked, the session's form token among them checked.
    const std::map<std::string, std::string>& form;
    std::string client;
    long long now;
    const VendorPageSettings& settings;

    bool may (VendorAction action) const
    {
        return vendorMay (user.role, action);
    }
};

// A page in the layout, with the navigation and who is signed in above content; values also get
// email, role, csrf and owner (true for an owner, so a template leaves out what support may not do).
HttpReply deskPage (const VendorDesk& desk, int status, const std::string& title, const std::string& content,
                    mstch::map values, const std::string& outcome);

// A short message page with a link back.
HttpReply deskSaid (const VendorDesk& desk, int status, const std::string& title, const std::string& text,
                    const std::string& back, const std::string& outcome);

// A text as a query's value carries it: every byte but the unreserved ones percent-encoded.
std::string queryValue (const std::string& text);

// The dashboard's page of the customer with that address.
std::string customerLink (const std::string& email);

// A POST's form, of exactly the names given and "csrf", copied into form: the refusal when it has other
// names (403, "csrf") or the user's role may not do the action (403, "role-refused"), and nothing when
// the form may be acted on; then a field that is not isStorable is refused (400, "refused").
std::optional<HttpReply> refusedForm (const VendorDesk& desk, VendorAction action,
                                      std::initializer_list<const char*> names,
                                      std::map<std::string, std::string>& form);

// UTF-8 without NUL: what every field must be before a database is asked about it (PostgreSQL's text
// takes nothing else) or a JSON row is made of it.
bool isStorable (const std::string& text);

// The pages of the dashboard, each a row of the route table (routes.cpp), by the file that answers it.
namespace desk
{
// vendor_overview.cpp: the overview and the exports.
HttpReply overview (VendorDesk& at);
HttpReply exportPage (VendorDesk& at);
HttpReply exportLicences (VendorDesk& at);
HttpReply exportAudit (VendorDesk& at);

// vendor_customers.cpp: the search, a customer's page, and the actions on their licences.
HttpReply search (VendorDesk& at);
HttpReply customer (VendorDesk& at);
HttpReply confirmDelete (VendorDesk& at);
HttpReply updateLicence (VendorDesk& at);
HttpReply freeMachine (VendorDesk& at);
HttpReply revokeLicence (VendorDesk& at);
HttpReply restoreLicence (VendorDesk& at);
HttpReply resendMail (VendorDesk& at);
HttpReply endSessions (VendorDesk& at);
HttpReply deleteLicence (VendorDesk& at);

// vendor_settings.cpp: offers, shops, API tokens, products and the vendor's users.
HttpReply showOffers (VendorDesk& at);
HttpReply addOffer (VendorDesk& at);
HttpReply updateOffer (VendorDesk& at);
HttpReply retireOffer (VendorDesk& at);
HttpReply showShops (VendorDesk& at);
HttpReply setShopSecret (VendorDesk& at);
HttpReply showTokens (VendorDesk& at);
HttpReply addToken (VendorDesk& at);
HttpReply revokeToken (VendorDesk& at);
HttpReply showProducts (VendorDesk& at);
HttpReply updateProduct (VendorDesk& at);
HttpReply showUsers (VendorDesk& at);
HttpReply addUser (VendorDesk& at);
HttpReply removeUser (VendorDesk& at);

// vendor_desk.cpp: a path behind the sign-in that no page answers.
HttpReply notFound (VendorDesk& at);
} // namespace desk
} // namespace rsahex
