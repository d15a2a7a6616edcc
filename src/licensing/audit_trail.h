// The audit trail: every change to a licence, put down in the transaction of the change itself.
// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include "store_part.h"

#include <string>
#include <vector>

namespace rsahex
{
// One row of the audit trail: who changed what of which licence, and its state before and after, as
// JSON objects (empty when there was none). Never a password or a hash.
struct Event
{
    long long id = 0, at = 0, licence = 0;
    std::string actor, action, product, email, before, after;
};

class AuditTrail : public StorePart
{
public:
    using StorePart::StorePart;

    // The audit trail in order, from the event after afterId, at most limit of them; for an address
    // (without regard to case) and from a time, when given.
    std::vector<Event> events (const std::string& email, long long since, long long afterId, long long limit);
    // About how many events there are, from the first number and the last, without reading them.
    long long eventsAbout();

    // The change's event, in the caller's transaction: every part's changes are put down here.
    void record (const std::string& action, const LicenceRecord& licence, const std::string& before,
                 const std::string& after, long long now);
};

// A licence's state as the audit trail shows it: machines, expiry, user, state, whether it has a
// password.
std::string stateOf (const LicenceRecord& licence);
} // namespace rsahex
