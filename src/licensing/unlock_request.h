// What a product posts to unlock itself, read from its form body with every field bounded.
#pragma once

#include <map>
#include <string>

namespace rsahex
{
struct UnlockRequest
{
    std::string product, email, password, os, machine;
};

// The fields of an application/x-www-form-urlencoded body, each given once; an empty result on
// success, else "malformed" or "repeated-field".
std::string readForm (const std::string& body, std::map<std::string, std::string>& values);

// The fields of an application/x-www-form-urlencoded body; an empty result on success, else why the
// request is refused. The machine number comes back in capitals, as products compare it.
std::string readUnlockRequest (const std::string& body, UnlockRequest& request);

// A machine number as it is recorded: products compare them without regard to ASCII case.
std::string inCapitals (std::string machine);
} // namespace rsahex
