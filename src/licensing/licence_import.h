// Licences from another system, as CSV with the header product,email,user,machines,expires.
// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include "checked.h"
#include "licence_store.h"

#include <string>
#include <vector>

namespace rsahex
{
// RFC 4180 fields, quoted or not, lines ended by CRLF or LF. Every row is checked as licence add checks
// its options; an empty expiry, or "never", is a licence that does not expire. Else refused: "line N:
// why".
Checked readLicenceCsv (const std::string& text, std::vector<LicenceRecord>& licences);

// A number of machines as the commands take it, from 1 to a million.
bool readMachineCount (const std::string& text, long long& count);
} // namespace rsahex
