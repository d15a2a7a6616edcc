// The state of a licence at a time: the one rule that the unlock, the pages, the API, the commands and
// the audit trail all show.
// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include "licence_store.h"

#include <string>

namespace rsahex
{
// In the order they win: a revoked licence is revoked whatever its expiry, an expired one expired
// whether or not it has a password. A licence waits for its password from when it is made without
// one (an import, a shop's purchase, --no-password) until one is set; it unlocks nothing meanwhile.
enum class LicenceStanding
{
    active,
    waiting,
    expired,
    revoked
};

// Whether a licence with this expiry (YYYY-MM-DD, empty for never) has expired at the time: at 00:00
// UTC of its day. A day that cannot be read is no proof that the licence is still valid: expired.
bool hasExpired (const std::string& expires, long long now);

LicenceStanding licenceState (const LicenceRecord& licence, long long now);

// The commands' word for it: active, waiting, expired or revoked.
const char* stateName (LicenceStanding state);

// The API's and the audit trail's "state": active, expired or revoked. They tell a licence that waits
// for its password by a field of its own ("password": false), as they always have.
const char* recordedState (LicenceStanding state);

// The same rule as SQL conditions on the licences table named l, today being the SQL of the day of
// the time as YYYY-MM-DD (a parameter): whether its expiry has passed or cannot be read, and not.
std::string expiredCondition (const std::string& today);
std::string unexpiredCondition (const std::string& today);

// The same rule as an SQL condition on the licences table named l, for a listing of the licences in
// a recorded state; its one parameter is the day of the time as YYYY-MM-DD. Every door stores an
// expiry as such a day, which sorts as text.
const char* recordedStateCondition (const std::string& recordedState);
} // namespace rsahex
