// What the server counts for Prometheus: counted as requests are answered, read out in the text
// format on a listener of its own.
// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace rsahex
{
// What is measured when the metrics are read rather than counted.
struct Gauges
{
    size_t queuedRequests = 0, openConnections = 0;
    std::optional<long long> queuedMail, oldestMailSeconds, failedMail; // empty when the database did not answer
};

class Metrics
{
public:
    // Each label a word of the server's own, never a client's text, so that the series stay few.
    void countRequest (const std::string& route, int status);
    void countUnlock (const std::string& outcome);
    void countMachineRequest (const std::string& route, const std::string& outcome); // deactivate, renew, trial
    void countDatabaseError();
    void countShopEvent (const std::string& shop, const std::string& outcome);
    void observePasswordCheck (double seconds);
    void keysLoaded (bool loaded); // the signer's last load of the products' keys

    // Prometheus's text format, version 0.0.4.
    std::string text (const Gauges& gauges);

private:
    using Labels = std::vector<std::pair<std::string, std::string>>;

    std::mutex mutex;
    std::map<Labels, unsigned long long> requests, unlocks, machineRequests, shopEvents;
    unsigned long long databaseErrors = 0;
    std::vector<unsigned long long> checkBuckets = std::vector<unsigned long long> (bounds.size(), 0);
    unsigned long long checkCount = 0;
    double checkSum = 0;
    std::optional<bool> keysLoadedLast;

    static const std::vector<double> bounds;
};

// The server's one set.
Metrics& metrics();
} // namespace rsahex
