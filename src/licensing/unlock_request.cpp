// Reading the form strictly: a field given twice, a bad escape, text that is not UTF-8 or a field
// longer than any real one makes the whole request malformed.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "unlock_request.h"

#include "field_bounds.h"
#include "percent_decoding.h"
#include "plain_text.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <vector>

namespace rsahex
{
namespace
{
struct Field
{
    const char* name;
    std::string UnlockRequest::*member;
    size_t longest;
    bool required;
};

const Field fields[] = {
    { "product", &UnlockRequest::product, longest::product, true },
    { "email", &UnlockRequest::email, longest::email, true },
    { "pw", &UnlockRequest::password, longest::password, true },
    { "os", &UnlockRequest::os, longest::os, false },
    { "mach", &UnlockRequest::machine, longest::machine, true },
};

const Field machineFields[] = {
    { "product", &UnlockRequest::product, longest::product, true },
    { "mach", &UnlockRequest::machine, longest::machine, true },
};

// The machine's IDs as machs gives them, each a machine number, at most longest::machineIds of them,
// machine among them: in capitals, machine first, each once.
Checked readMachines (const std::map<std::string, std::string>& values, UnlockRequest& request)
{
    request.machines = { request.machine };
    auto found = values.find ("machs");

    if (found == values.end())
        return {};

    auto& text = found->second;

    if (text.size() > longest::machines)
        return Checked::refused ("long-machs");

    auto among = false;
    size_t start = 0, count = 0;

    while (start <= text.size())
    {
        auto end = std::min (text.find (',', start), text.size());
        auto id = text.substr (start, end - start);

        if (! isMachineId (id) || ++count > longest::machineIds)
            return Checked::refused ("bad-machs");

        id = inCapitals (id);
        among = among || id == request.machine;

        if (std::find (request.machines.begin(), request.machines.end(), id) == request.machines.end())
            request.machines.push_back (id);

        start = end + 1;
    }

    return among ? Checked() : Checked::refused ("bad-machs");
}

Checked readFields (const std::map<std::string, std::string>& values, const Field* first, const Field* last,
                    UnlockRequest& request)
{
    request.fromModule = values.count ("machs") != 0 || values.count ("renew") != 0;

    for (auto field = first; field != last; ++field)
    {
        auto found = values.find (field->name);
        auto& value = request.*field->member;
        value = found == values.end() ? std::string() : found->second;

        if (value.size() > field->longest)
            return Checked::refused (std::string ("long-") + field->name);

        if (field->required && value.empty())
            return Checked::refused (std::string ("missing-") + field->name);

        auto plain = field->member == &UnlockRequest::password
                         ? isUtf8 (value) && value.find ('\0') == std::string::npos
                         : isPlainText (value);

        if (! plain)
            return Checked::refused (std::string ("not-text-") + field->name);
    }

    if (! isMachineId (request.machine))
        return Checked::refused ("bad-mach");

    request.machine = inCapitals (request.machine);
    return readMachines (values, request);
}

// A renewal token as an unlock hands it to a product: 64 lowercase hex digits.
bool isRenewalToken (const std::string& text)
{
    return text.size() == 64 && text.find_first_not_of ("0123456789abcdef") == std::string::npos;
}
} // namespace

// A product splits the machine numbers of a key file at these, and trims blanks: a number holding
// one would unlock several machines for the price of one.
bool isMachineId (const std::string& text)
{
    for (auto c : text)
        if (c <= ' ' || c > '~' || c == ',' || c == ';')
            return false;

    return ! text.empty() && text.size() <= longest::machine;
}

std::string inCapitals (std::string machine)
{
    for (auto& c : machine)
        if (c >= 'a' && c <= 'z')
            c = (char) (c - 'a' + 'A');

    return machine;
}

Checked readForm (const std::string& body, std::map<std::string, std::string>& values)
{
    size_t start = 0;

    while (start <= body.size())
    {
        auto end = std::min (body.find ('&', start), body.size());
        auto pair = body.substr (start, end - start);
        auto equals = pair.find ('=');
        std::string name, value;

        if (equals == std::string::npos || ! percentDecode (pair.substr (0, equals), true, name) ||
            ! percentDecode (pair.substr (equals + 1), true, value))
            return Checked::refused ("malformed");

        if (! values.emplace (name, value).second)
            return Checked::refused ("repeated-field");

        start = end + 1;
    }

    return {};
}

Checked readUnlockRequest (const std::string& body, UnlockRequest& request)
{
    // JUCE's own HTTP code, in a product built without curl, sends these two bytes before the form and
    // leaves the form's last two bytes out of the request: the machine number would arrive cut short.
    if (body.rfind ("\r\n", 0) == 0)
        return Checked::refused ("cut-short");

    std::map<std::string, std::string> values;
    auto form = readForm (body, values);
    request.fromModule = values.count ("machs") != 0 || values.count ("renew") != 0;

    if (! form)
        return form;

    if (auto read = readFields (values, std::begin (fields), std::end (fields), request); ! read)
        return read;

    auto renew = values.find ("renew");

    if (renew != values.end() && renew->second != "1" && renew->second != "0")
        return Checked::refused ("bad-renew");

    request.renew = renew != values.end() && renew->second == "1";
    return {};
}

Checked readMachineRequest (const std::string& body, bool withToken, UnlockRequest& request)
{
    std::map<std::string, std::string> values;
    auto read = readForm (body, values);

    if (read)
        read = readFields (values, std::begin (machineFields), std::end (machineFields), request);

    if (! read || ! withToken)
        return read;

    auto token = values.find ("token");

    if (token == values.end() || token->second.empty())
        return Checked::refused ("missing-token");

    if (! isRenewalToken (token->second))
        return Checked::refused ("bad-token");

    request.token = token->second;
    return {};
}
} // namespace rsahex
