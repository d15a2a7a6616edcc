// A licence's state from its row and the time, and its names in each door's words.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "licence_state.h"

#include "key_loading.h"

namespace rsahex
{
bool hasExpired (const std::string& expires, long long now)
{
    juce::Time day;

    if (expires.empty())
        return false;

    return ! readDay (expires, day) || day.toMilliseconds() <= now * 1000;
}

LicenceState licenceState (const LicenceRecord& licence, long long now)
{
    if (licence.revoked)
        return LicenceState::revoked;

    if (hasExpired (licence.expires, now))
        return LicenceState::expired;

    return licence.passwordHash.empty() ? LicenceState::waiting : LicenceState::active;
}

const char* stateName (LicenceState state)
{
    switch (state)
    {
        case LicenceState::waiting:
            return "waiting";
        case LicenceState::expired:
            return "expired";
        case LicenceState::revoked:
            return "revoked";
        case LicenceState::active:
            break;
    }

    return "active";
}

const char* recordedState (LicenceState state)
{
    return state == LicenceState::waiting ? "active" : stateName (state);
}

const char* recordedStateCondition (const std::string& recordedState)
{
    if (recordedState == "revoked")
        return "l.revoked IS NOT NULL";

    if (recordedState == "expired")
        return "l.revoked IS NULL AND l.expires IS NOT NULL AND l.expires <= ?";

    if (recordedState == "active")
        return "l.revoked IS NULL AND (l.expires IS NULL OR l.expires > ?)";

    return nullptr;
}
} // namespace rsahex
