// libFuzzer target: reading an unlock request from arbitrary bytes, with every request it accepts
// checked to be bounded, text that glibc's own UTF-8 decoder reads, and a single machine.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "field_bounds.h"
#include "unlock_request.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <iconv.h>
#include <string>

using namespace rsahex;

namespace
{
void require (bool condition)
{
    if (! condition)
        std::abort();
}

// UTF-8 as RFC 3629 has it, by glibc's decoder, and no control characters.
bool isText (const std::string& text, bool controlsAllowed = false)
{
    static iconv_t decoder = iconv_open ("UTF-32LE", "UTF-8");
    iconv (decoder, nullptr, nullptr, nullptr, nullptr);
    auto in = const_cast<char*> (text.data());
    auto inLeft = text.size();

    while (inLeft > 0)
    {
        char out[256];
        auto outPointer = out;
        auto outLeft = sizeof (out);

        if (iconv (decoder, &in, &inLeft, &outPointer, &outLeft) == (size_t) -1 && errno != E2BIG)
            return false;
    }

    for (auto c : text)
        if (((unsigned char) c < 0x20 || c == 0x7f) && ! (controlsAllowed && c != 0))
            return false;

    return true;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    UnlockRequest request;

    if (! readUnlockRequest (std::string ((const char*) data, size), request))
        return 0;

    require (! request.product.empty() && request.product.size() <= longest::product && isText (request.product));
    require (! request.email.empty() && request.email.size() <= longest::email && isText (request.email));
    require (! request.password.empty() && request.password.size() <= longest::password &&
             isText (request.password, true));
    require (request.os.size() <= longest::os && isText (request.os));
    require (! request.machine.empty() && request.machine.size() <= longest::machine &&
             inCapitals (request.machine) == request.machine);
    require (request.machine.find_first_of (",; \t\r\n") == std::string::npos);
    return 0;
}
