// Key text from a file or from standard input, read whole with a bound, never from a command line.
// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include <juce_core/juce_core.h>

#include <string>

namespace rsahex
{
enum class ReadResult
{
    read,
    tooLong, // more than the bound; what was read is cleared
    failed   // errno says why
};

// Reads the descriptor to its end, at most limit bytes. The caller clears the text when done with it.
ReadResult readAll (int fd, size_t limit, std::string& text);

// Overwrites the text in place before it is let go: it may be a private key.
void clearText (std::string& text);

// The same for a String that no other String shares.
void clearText (juce::String& text);
} // namespace rsahex
