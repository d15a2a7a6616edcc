// What a product is told: the HTTP status and the XML that OnlineUnlockStatus reads, for each outcome.
// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include "unlock_rules.h"

#include <string>

namespace rsahex
{
struct Reply
{
    int status = 200;
    std::string xml;
    std::string outcome; // for the log: a word, never a secret
};

// With a code beside the text for the module's requests (a stock unlock's reply has none).
Reply replyTo (const UnlockResult& result, bool withCode = false);

// The reply to a request that could not be read (4xx), or that the server could not answer (5xx).
Reply refuse (int status, const std::string& outcome, bool withCode = false);
} // namespace rsahex
