// The one way the library says that it refused what it was given, and why.
// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include <string>
#include <utility>

namespace rsahex
{
// What a check or a step that may refuse gives back: passed, or refused with its reason (a word or a
// sentence for the reply and the log, never a secret). A fault of the database is no refusal: it stays
// a DatabaseError (or a SchemaMismatch). Not a string, so that no caller takes a reason for a success
// or an empty text for one: `if (! checked)` is a refusal, and checked.reason() says why.
class [[nodiscard]] Checked
{
public:
    Checked() = default; // passed

    static Checked refused (std::string reason)
    {
        Checked checked;
        checked.why = reason.empty() ? std::string ("refused") : std::move (reason);
        return checked;
    }

    explicit operator bool() const noexcept
    {
        return why.empty();
    }

    // Empty when it passed.
    const std::string& reason() const noexcept
    {
        return why;
    }

private:
    std::string why;
};
} // namespace rsahex
