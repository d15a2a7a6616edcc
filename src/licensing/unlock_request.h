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

// What a machine number may be, wherever one is recorded (an unlock, a key file from the pages): at
// most longest::machine bytes of printable ASCII without blanks, commas or semicolons. A product splits
// the machine numbers of a key file at these, and trims blanks: a number holding one would unlock
// several machines for the price of one; and JUCE's client sends its own as such text.
bool isMachineId (const std::string& text);

// A machine number as it is recorded: products compare them without regard to ASCII case.
std::string inCapitals (std::string machine);
} // namespace rsahex
