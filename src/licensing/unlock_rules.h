// Answering one unlock request: the password, the guessing limits, the licence's state and machines,
// and the key file for the machine.
#pragma once

#include "licence_store.h"
#include "transform.h"
#include "unlock_request.h"

#include <map>
#include <memory>
#include <mutex>

namespace rsahex
{
// Each product's private key, read from its file the first time a product needs it.
class ProductKeys
{
public:
    // Null, with the reason, when the product's file holds no usable private key.
    const Key* keyFor (LicenceStore& store, const std::string& product, std::string& problem);

private:
    std::mutex lock;
    std::map<std::string, std::unique_ptr<Key>> keys;
};

struct Reply
{
    int status = 200;
    std::string xml;
    std::string outcome; // for the log: a word, never a secret
};

// Limits on failed passwords within a window of 15 minutes.
constexpr long long guessWindow = 15 * 60;
constexpr long long guessesPerEmail = 10;
constexpr long long guessesPerClient = 100;

Reply unlock (LicenceStore& store, ProductKeys& keys, const UnlockRequest& request, const std::string& client,
              long long now);

// The reply to a request that could not be read (4xx), or that the server could not answer (5xx).
Reply refuse (int status, const std::string& outcome);
} // namespace rsahex
