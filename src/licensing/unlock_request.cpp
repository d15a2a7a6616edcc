// Reading the form strictly: a field given twice, a bad escape, text that is not UTF-8 or a field
// longer than any real one makes the whole request malformed.
#include "unlock_request.h"

#include "field_bounds.h"
#include "percent_decoding.h"
#include "plain_text.h"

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

std::string readForm (const std::string& body, std::map<std::string, std::string>& values)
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
            return "malformed";

        if (! values.emplace (name, value).second)
            return "repeated-field";

        start = end + 1;
    }

    return {};
}

std::string readUnlockRequest (const std::string& body, UnlockRequest& request)
{
    // JUCE's own HTTP code, in a product built without curl, sends these two bytes before the form and
    // leaves the form's last two bytes out of the request: the machine number would arrive cut short.
    if (body.rfind ("\r\n", 0) == 0)
        return "cut-short";

    std::map<std::string, std::string> values;
    auto problem = readForm (body, values);

    if (! problem.empty())
        return problem;

    for (auto& field : fields)
    {
        auto found = values.find (field.name);
        auto& value = request.*field.member;
        value = found == values.end() ? std::string() : found->second;

        if (value.size() > field.longest)
            return std::string ("long-") + field.name;

        if (field.required && value.empty())
            return std::string ("missing-") + field.name;

        auto plain = field.member == &UnlockRequest::password ? isUtf8 (value) && value.find ('\0') == std::string::npos
                                                              : isPlainText (value);

        if (! plain)
            return std::string ("not-text-") + field.name;
    }

    if (! isMachineId (request.machine))
        return "bad-mach";

    request.machine = inCapitals (request.machine);
    return {};
}
} // namespace rsahex
