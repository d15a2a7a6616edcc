// Reading a CSV file of licences whole before any is imported, so that a bad row imports nothing.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "licence_import.h"

#include "field_bounds.h"
#include "key_loading.h"
#include "mail_address.h"
#include "plain_text.h"

#include <algorithm>
#include <set>

namespace rsahex
{
namespace
{
// The next record's fields from pos, which it moves past the record's end; false when a quote is
// left open or stray text follows one.
bool nextRecord (const std::string& text, size_t& pos, std::vector<std::string>& fields)
{
    // There is at least one field from the start, so a blank line reads as a single empty one,
    // which readLicenceCsv skips.
    fields.assign (1, std::string());

    while (pos < text.size())
    {
        auto c = text[pos++];

        // A quote opens a quoted field only while the field is empty; later in an unquoted field
        // it is an ordinary character.
        if (c == '"' && fields.back().empty())
        {
            for (;;)
            {
                if (pos >= text.size())
                    return false;

                // A doubled quote stands for one and does not close the field: "a ""b""" reads as
                // a "b".
                if (text[pos] == '"' && pos + 1 < text.size() && text[pos + 1] == '"')
                {
                    fields.back() += '"';
                    pos += 2;
                }
                else if (text[pos] == '"')
                {
                    ++pos;
                    break;
                }
                else
                {
                    fields.back() += text[pos++];
                }
            }

            if (pos < text.size() && text[pos] != ',' && text[pos] != '\n' && text[pos] != '\r')
                return false;
        }
        else if (c == ',')
        {
            fields.emplace_back();
        }
        else if (c == '\n' || (c == '\r' && pos < text.size() && text[pos] == '\n'))
        {
            // Here a CR has its LF next, which is passed over too. A CR alone is kept as text.
            pos += c == '\r' ? 1 : 0;
            return true;
        }
        else
        {
            fields.back() += c;
        }
    }

    // The end of the text ends the last record, so the file needs no final line break.
    return true;
}

// Returns the rest of a message that the caller starts with the line number, or an empty string
// for a good row. The machine count is written to licence before the expiry is checked, so licence
// counts only when the result is empty.
std::string checkRow (const std::vector<std::string>& fields, LicenceRecord& licence)
{
    if (fields.size() != 5)
        return "has " + std::to_string (fields.size()) + " fields, not the header's 5";

    struct Bounded
    {
        const char* name;
        const std::string& value;
        size_t most;
    };

    for (auto& field : { Bounded { "product", fields[0], longest::product },
                         Bounded { "email", fields[1], longest::email }, Bounded { "user", fields[2], longest::user } })
    {
        if (field.value.size() > field.most)
            return std::string ("its ") + field.name + " is longer than " + std::to_string (field.most) + " bytes";

        if (! isPlainText (field.value))
            return std::string ("its ") + field.name + " is not UTF-8 text without control characters";
    }

    if (fields[0].empty() || fields[1].empty())
        return fields[0].empty() ? "has no product" : "has no e-mail address";

    // The address is quoted whole, as its length and characters were checked above; the machines
    // and expiry were not, so their messages cut them to 32 bytes.
    if (! isMailbox (fields[1]))
        return "its e-mail address '" + fields[1] + "' is not " + mailboxForm;

    juce::Time day;

    if (! readMachineCount (fields[3], licence.machines))
        return "its machines are a whole number from 1 up, not '" + fields[3].substr (0, 32) + "'";

    if (! fields[4].empty() && fields[4] != "never" && ! readDay (fields[4], day))
        return "its expiry is a date as YYYY-MM-DD or never, not '" + fields[4].substr (0, 32) + "'";

    licence.product = fields[0];
    licence.email = fields[1];
    licence.user = fields[2];
    licence.expires = fields[4] == "never" ? std::string() : fields[4];
    return {};
}
} // namespace

bool readMachineCount (const std::string& text, long long& count)
{
    // The length is bounded before std::stoll, which throws on a number too large for it. Seven
    // digits are enough for 1000000.
    if (text.empty() || text.size() > 7 || text.find_first_not_of ("0123456789") != std::string::npos)
        return false;

    // Written before the range is judged: "0" sets count to 0 and returns false.
    count = std::stoll (text);
    return count >= 1 && count <= 1000000;
}

Checked readLicenceCsv (const std::string& text, std::vector<LicenceRecord>& licences)
{
    size_t pos = 0;
    std::vector<std::string> fields;
    auto line = 1;

    if (! nextRecord (text, pos, fields) ||
        fields != std::vector<std::string> { "product", "email", "user", "machines", "expires" })
        return Checked::refused ("line 1: the header must be product,email,user,machines,expires");

    std::set<std::pair<std::string, std::string>> seen;

    while (pos < text.size())
    {
        ++line;
        auto start = pos;

        if (! nextRecord (text, pos, fields))
            return Checked::refused ("line " + std::to_string (line) +
                                     ": a quoted field is not closed where it should be");

        // A quoted field may hold line ends: the next record's line is counted from the text.
        auto lines = std::count (text.begin() + (long) start, text.begin() + (long) pos, '\n');

        if (fields.size() == 1 && fields[0].empty())
            continue;

        LicenceRecord licence;
        auto problem = checkRow (fields, licence);

        if (! problem.empty())
            return Checked::refused ("line " + std::to_string (line) + ": " + problem);

        if (! seen.emplace (licence.product, emailKey (licence.email)).second)
            return Checked::refused ("line " + std::to_string (line) + ": a second licence of " + licence.product +
                                     " for " + licence.email);

        licences.push_back (licence);
        line += (int) lines - 1;
    }

    return {};
}
} // namespace rsahex
