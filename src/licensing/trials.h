// Trials: a key file for a machine without a purchase, once per product and machine.
// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include "store_part.h"

#include <string>
#include <vector>

namespace rsahex
{
struct TrialRecord
{
    std::string product, machine, machines, client;
    long long at = 0, expires = 0;
};

enum class TrialStart
{
    started,
    used,    // one of the machine's IDs had a trial of the product before
    noTrial, // the product gives none, or there is no such product
};

struct TrialResult
{
    TrialStart start = TrialStart::noTrial;
    long long expires = 0; // when started: the time the trial's key file expires
};

class Trials : public StorePart
{
public:
    using StorePart::StorePart;

    // With the product's row locked, so that two requests of one machine at once start one trial;
    // kept under every ID given (the first is the one the key file names), with its event.
    TrialResult startTrial (const std::string& product, const std::vector<std::string>& machines,
                            const std::string& client, long long now);

    // Every trial, or the product's, in the order they were started.
    std::vector<TrialRecord> trials (const std::string& product);
};
} // namespace rsahex
