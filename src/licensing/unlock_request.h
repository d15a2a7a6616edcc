// What a product posts to unlock itself, read from its form body with every field bounded.
// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include "checked.h"

#include <map>
#include <string>
#include <vector>

namespace rsahex
{
struct UnlockRequest
{
    std::string product, email, password, os, machine;
    // The module's fields beside the stock ones: all the machine's IDs, machine first (machine alone
    // without machs), whether it asks for a token to renew with, and the token it renews with.
    std::vector<std::string> machines;
    bool renew = false;
    bool fromModule = false; // it sent machs or renew: its replies carry a code
    std::string token;
};

// The fields of an application/x-www-form-urlencoded body, each given once; else refused,
// "malformed" or "repeated-field".
Checked readForm (const std::string& body, std::map<std::string, std::string>& values);

// The fields of an application/x-www-form-urlencoded body, or why the request is refused (a word for
// the reply and the log). The machine number comes back in capitals, as products compare it.
Checked readUnlockRequest (const std::string& body, UnlockRequest& request);

// The same for a product's request without an address: a trial's (product, mach, machs), or a
// renewal's, which also has its token (64 lowercase hexadecimal digits).
Checked readMachineRequest (const std::string& body, bool withToken, UnlockRequest& request);

// What a machine number may be, wherever one is recorded (an unlock, a key file from the pages): at
// most longest::machine bytes of printable ASCII without blanks, commas or semicolons. A product splits
// the machine numbers of a key file at these, and trims blanks: a number holding one would unlock
// several machines for the price of one; and JUCE's client sends its own as such text.
bool isMachineId (const std::string& text);

// A machine number as it is recorded: products compare them without regard to ASCII case.
std::string inCapitals (std::string machine);
} // namespace rsahex
