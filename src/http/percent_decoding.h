// The %XX escapes of URLs and of form bodies (RFC 3986, and the WHATWG's
// application/x-www-form-urlencoded).
// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include <string>
#include <string_view>

namespace rsahex
{
// %XX escapes, and with plusIsSpace a '+' as a space, as forms and queries write them; false on a
// broken escape.
bool percentDecode (std::string_view text, bool plusIsSpace, std::string& decoded);
} // namespace rsahex
