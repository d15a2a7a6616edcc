// A text as a QR code in SVG, from Debian's libqrencode: for the otpauth:// URI that sets up a second factor.
// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include <string>

namespace drawing
{
// The code of text's bytes (UTF-8 as given) at error correction level M, with a light quiet zone of
// four modules around it and the dark modules as one path, one unit a module; title names it for a
// screen reader. Text too long for any QR code is refused with std::invalid_argument, which names
// no part of it.
std::string qrCodeSvg (const std::string& text, const std::string& title);
} // namespace drawing
