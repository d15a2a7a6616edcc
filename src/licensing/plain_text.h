// The text the server keeps and logs: UTF-8 as RFC 3629 defines it, without control characters.
// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include <string>

namespace rsahex
{
// Shortest forms only, no UTF-16 surrogates, nothing above U+10FFFF.
bool isUtf8 (const std::string& text);

// UTF-8 without control characters (NUL, the C0 controls, DEL).
bool isPlainText (const std::string& text);

// A field of a log line, as text that a terminal or a log reader cannot take for anything else: a
// control character, a byte past ASCII, a quote or a backslash as \xHH, and at most 256 bytes of it.
std::string logField (const std::string& text);
} // namespace rsahex
