// libFuzzer target: reading an unlock request from arbitrary bytes, with every request it accepts
// checked to be bounded, plain text, and a single machine.
#include "unlock_request.h"

#include <cstdint>
#include <cstdlib>
#include <string>

using namespace rsahex;

namespace
{
void require (bool condition)
{
    if (! condition)
        std::abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    UnlockRequest request;

    if (! readUnlockRequest (std::string ((const char*) data, size), request).empty())
        return 0;

    require (! request.product.empty() && request.product.size() <= 256 && isPlainText (request.product));
    require (! request.email.empty() && request.email.size() <= 254 && isPlainText (request.email));
    require (! request.password.empty() && request.password.size() <= 1024);
    require (request.os.size() <= 256 && isPlainText (request.os));
    require (! request.machine.empty() && request.machine.size() <= 128 &&
             inCapitals (request.machine) == request.machine);
    require (request.machine.find_first_of (",; \t\r\n") == std::string::npos);
    return 0;
}
