// Reading key text whole, in pieces, with every byte it held cleared when it is too long.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "key_text.h"

#include <cerrno>
#include <openssl/crypto.h>
#include <unistd.h>

namespace rsahex
{
ReadResult readAll (int fd, size_t limit, std::string& text)
{
    clearText (text);
    text.reserve (64 * 1024);

    for (;;)
    {
        char buffer[16384];
        auto n = read (fd, buffer, sizeof (buffer));

        if (n < 0 && errno == EINTR)
            continue;

        if (n < 0)
        {
            auto error = errno;
            OPENSSL_cleanse (buffer, sizeof (buffer));
            clearText (text);
            errno = error;
            return ReadResult::failed;
        }

        if (n == 0)
            return ReadResult::read;

        // Appending past the reserve would free a copy of the key uncleared.
        if (text.size() + (size_t) n > text.capacity())
        {
            std::string larger;
            larger.reserve (2 * (text.size() + (size_t) n));
            larger = text;
            clearText (text);
            text.swap (larger);
        }

        text.append (buffer, (size_t) n);
        OPENSSL_cleanse (buffer, sizeof (buffer));

        if (text.size() > limit)
        {
            clearText (text);
            return ReadResult::tooLong;
        }
    }
}

void clearText (std::string& text)
{
    OPENSSL_cleanse (text.data(), text.size());
    text.clear();
}

void clearText (juce::String& text)
{
    if (text.isNotEmpty())
        OPENSSL_cleanse (const_cast<char*> (text.toRawUTF8()), text.getNumBytesAsUTF8());

    text = {};
}
} // namespace rsahex
