// Products and their licences: made, read, listed, changed, revoked, restored and deleted, each
// change in one transaction with its event.
// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include "store_part.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace rsahex
{
struct Product
{
    std::string id, keyPath;
    std::string name;          // what pages and mail call it; empty: its ID
    long long keyFileDays = 0; // key files expire this many days after they are made; 0 for as the licence
    long long trialDays = 0;   // a trial's length; 0 for no trials
};

// A licence's fields that a vendor may change; each one given is set. An empty expiry is "never".
struct LicenceChange
{
    std::optional<long long> machines;
    std::optional<std::string> expires, user;
};

// The licences an API listing asks for; empty strings and zero match all.
struct LicenceFilter
{
    std::string product, email, state; // state: active, revoked or expired
    std::string today;                 // YYYY-MM-DD: a licence expires at 00:00 UTC of its day
};

enum class Changed
{
    done,
    noLicence,
    belowRecorded // fewer machines than the licence records: free some first
};

class Licences : public StorePart
{
public:
    using StorePart::StorePart;

    bool addProduct (const Product& product, long long now);
    std::vector<Product> products();
    std::optional<Product> product (const std::string& id);

    // notify: a licence without a password gets the set-password mail, in the same transaction.
    bool addLicence (const LicenceRecord& licence, long long now, bool notify = false);
    // The product's licence of the address, given as the caller got them: none for a text longer than
    // any licence's.
    std::optional<LicenceRecord> licence (const std::string& product, const std::string& email);
    std::vector<LicenceRecord> licences (const std::string& product);
    // At most limit of them in the same order, from the one after (afterProduct, afterEmailKey): empty
    // ones start at the first. A page at a time, so that a list of any length is read in
    // short statements and never held whole.
    std::vector<LicenceRecord> licencesAfter (const std::string& product, const std::string& afterProduct,
                                              const std::string& afterEmailKey, long long limit);
    // The reason, if any, is kept on the licence and in its event, and the customer is mailed.
    bool revoke (const std::string& product, const std::string& email, long long now, const std::string& reason = {});
    // The vendor's reason for the licence's revocation, or empty.
    std::string revokeReason (long long licenceId);
    // A password given to a new licence, or set for one, is its address's: every licence of the
    // address takes it, each with an event.
    bool setPassword (const std::string& product, const std::string& email, const std::string& hash, long long now);

    // The rest of a licence's life, each change one transaction with its event.
    Changed updateLicence (long long licenceId, const LicenceChange& change, long long now);
    bool restore (const std::string& product, const std::string& email, long long now);
    // The last licence of an address takes the account's password with it.
    bool deleteLicence (long long licenceId, long long now);
    // Its key and its name; an empty one is left as it is.
    bool updateProduct (const Product& product, long long now);
    // Each one given is set, with one event.
    bool updateProductDays (const std::string& id, std::optional<long long> keyFileDays,
                            std::optional<long long> trialDays, long long now);
    // -1 when there is no such product; else the number of its licences, and only with none is it
    // deleted, with its offers.
    long long deleteProduct (const std::string& id, long long now);

    // All of them or none: the index of the first that could not be added (its product unknown, or a
    // licence of it for that address already there), or -1 once all were.
    // With notify, each gets the set-password mail.
    // progress, when given, is told how many are in after each statement's worth.
    long long importLicences (const std::vector<LicenceRecord>& licences, long long now, bool notify = false,
                              const std::function<void (long long done)>& progress = {});

    std::optional<LicenceRecord> licenceById (long long id);

    // A page of licences in the order they were made, from the one after afterId: stable while more
    // are added.
    std::vector<LicenceRecord> licencePage (const LicenceFilter& filter, long long afterId, long long limit);

    std::vector<LicenceRecord> licencesOf (const std::string& email); // of every product

    // The address's account (accounts.cpp): its password's hash once one is set, which every licence of
    // the address takes.
    std::optional<std::string> accountPassword (const std::string& email);

private:
    friend class MailQueue; // sets the password of a link's account

    // Set, with an event of the action for each licence, in the caller's transaction; forgotten with
    // the last licence of the address.
    void setAccountPassword (const std::string& email, const std::string& hash, const std::string& action,
                             long long now);
    void forgetAccountIfUnused (const std::string& email);
};
} // namespace rsahex
