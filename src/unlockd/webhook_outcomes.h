// What a shop's event did, in the word its reply and the log carry.
// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include "orders.h"

namespace rsahex
{
// A word of lowercase letters and dashes, stable for the shops' logs and the metrics' labels.
const char* outcomeWord (StoreOutcome outcome);
} // namespace rsahex
