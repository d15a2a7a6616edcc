// The mails' templates: the built-in ones, a vendor's own checked before the server starts, and the
// one table of values that they show.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "mail_templates.h"

#include "key_loading.h"
#include "plain_text.h"
#include "resources.h"

#include <nlohmann/json.hpp>

#include <dirent.h>
#include <set>
#include <vector>

namespace rsahex
{
namespace
{
// Measured on a vendor's file as read, before inLines lengthens it; exactly 65536 bytes still
// pass.
constexpr size_t longestTemplate = 64 * 1024;
// The mailer cuts the subject out of the rendered text by the length of this same prefix, so the
// two must stay alike.
const std::string subjectField = "Subject: ";

// A text's lines ended as RFC 5322 ends them, whatever the file's own ends.
std::string inLines (std::string_view text)
{
    // Only an LF without a CR before it gains one, so "a\nb\r\n" becomes "a\r\nb\r\n" and text
    // already in CRLF passes unchanged.
    std::string lines;

    for (size_t i = 0; i < text.size(); ++i)
    {
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r'))
            lines += '\r';

        lines += text[i];
    }

    return lines;
}

// Made once, at the first call; loadMailTemplates copies it and replaces parts of the copy. A kind
// needs an entry here to be mailed at all: the mailer does not send a kind it finds no template
// for, and a vendor's file for such a kind is refused.
const MailTemplates& builtIn()
{
    static const MailTemplates templates {
        { mailKind::setPassword,
          { inLines (resources::mailSetPasswordTxt), inLines (resources::mailSetPasswordHtml) } },
        { mailKind::resetPassword,
          { inLines (resources::mailResetPasswordTxt), inLines (resources::mailResetPasswordHtml) } },
        { mailKind::changed,
          { inLines (resources::mailLicenceChangedTxt), inLines (resources::mailLicenceChangedHtml) } },
        { mailKind::revoked,
          { inLines (resources::mailLicenceRevokedTxt), inLines (resources::mailLicenceRevokedHtml) } },
        { mailKind::refunded,
          { inLines (resources::mailLicenceRefundedTxt), inLines (resources::mailLicenceRefundedHtml) } },
        { mailKind::machineFreed,
          { inLines (resources::mailMachineFreedTxt), inLines (resources::mailMachineFreedHtml) } },
        { mailKind::vendorSetPassword,
          { inLines (resources::mailVendorSetPasswordTxt), inLines (resources::mailVendorSetPasswordHtml) } },
        { mailKind::subscription,
          { inLines (resources::mailSubscriptionChangedTxt), inLines (resources::mailSubscriptionChangedHtml) } },
    };
    return templates;
}

std::string trimmed (const std::string& text)
{
    // Only spaces and tabs go. A line break inside a tag stays in its name, which then matches no
    // value.
    auto start = text.find_first_not_of (" \t");
    return start == std::string::npos ? std::string() : text.substr (start, text.find_last_not_of (" \t") - start + 1);
}

std::string valueNames (const std::set<std::string>& names)
{
    std::string list;

    for (auto& name : names)
        list += (list.empty() ? "" : ", ") + name;

    return list;
}

// mstch takes any text and shows what it cannot read as it is: a template is read here instead, so
// that a mistyped tag stops the server rather than reaching the customers. The problem, or empty.
std::string templateProblem (const std::string& text, const std::set<std::string>& names)
{
    // The names of the sections still open, innermost last: each {{/name}} must close the latest.
    std::vector<std::string> open;

    for (size_t at = 0; (at = text.find ("{{", at)) != std::string::npos;)
    {
        // For {{{link}}} at byte 10, start is 13, end is 17 and the search goes on from byte 20.
        auto triple = text.compare (at, 3, "{{{") == 0;
        auto start = at + (triple ? 3 : 2);
        auto end = text.find (triple ? "}}}" : "}}", start);

        if (end == std::string::npos)
            return "a tag at byte " + std::to_string (at) + " has no " + (triple ? "}}}" : "}}");

        auto tag = trimmed (text.substr (start, end - start));
        at = end + (triple ? 3 : 2);

        if (tag.empty())
            return "an empty tag at byte " + std::to_string (start - 2);

        auto sigil = tag[0];

        // A comment's words are no value's name, so they are not looked up.
        if (sigil == '!')
            continue;

        // After a change of delimiters, tags would no longer begin with the {{ that this search
        // looks for, and would go unchecked.
        if (sigil == '>' || sigil == '=')
            return "{{" + tag + "}}: partials and other delimiters are not taken";

        // "{{# revoked }}" and "{{/revoked}}" both come down to "revoked", so sections are checked
        // against the values and against each other by the bare name.
        auto name = std::string ("#^/&").find (sigil) != std::string::npos ? trimmed (tag.substr (1)) : tag;

        if (! names.count (name))
            return "no value '" + name + "' (there are " + valueNames (names) + ")";

        if (sigil == '#' || sigil == '^')
            open.push_back (name);
        else if (sigil == '/')
        {
            if (open.empty() || open.back() != name)
                return "{{/" + name + "}} closes no {{#" + name + "}}";

            open.pop_back();
        }
    }

    return open.empty() ? std::string() : "{{#" + open.back() + "}} is not closed";
}

bool isTemplateText (const std::string& text)
{
    // linkMark is one of the control characters refused, so a vendor's file cannot bring a mark of
    // its own, which the mailer would replace with the link and its token. The cast matters where
    // char is signed: the bytes of UTF-8 beyond ASCII would be negative there and count as below
    // 0x20.
    for (auto c : text)
        if (((unsigned char) c < 0x20 && c != '\n' && c != '\r' && c != '\t') || c == 0x7f)
            return false;

    return isUtf8 (text);
}

// The problem of a template, or empty: it reads, and a text part begins with its Subject line and a
// blank line.
std::string checkTemplate (const std::string& text, bool textPart, const std::set<std::string>& names)
{
    auto problem = templateProblem (text, names);

    if (! problem.empty())
        return problem;

    // The first line end must also be the start of the first blank line. In "Subject:
    // Hi\r\n\r\nBody" both are found at 11; in "Subject: Hi\r\nBody\r\n\r\n" they are at 11 and
    // 17, and the text is refused. The searches are for CRLF, so the text must have been through
    // inLines.
    if (textPart && (text.rfind (subjectField, 0) != 0 || text.find ("\r\n") != text.find ("\r\n\r\n")))
        return "a mail's text must start with a Subject: line and a blank line";

    return {};
}

// Taken from mailValues itself, called with empty records, so that the check and the sending
// cannot disagree on the names. It follows that mailValues must give every name for every mail,
// even where the value is empty.
std::set<std::string> namesOfValues()
{
    std::set<std::string> names;

    for (auto& value : mailValues ({}, {}, {}, {}))
        names.insert (value.first);

    return names;
}

std::string readTemplate (const std::string& path, std::string& text)
{
    mode_t mode = 0;
    auto problem = readSmallFile (path, path, text, mode);

    if (! problem.empty())
        return problem;

    if (text.size() > longestTemplate)
        return path + " is larger than " + std::to_string (longestTemplate / 1024) + " KiB";

    if (! isTemplateText (text))
        return path + " is not UTF-8 text without control characters";

    text = inLines (text);
    return {};
}
} // namespace

std::string loadMailTemplates (const std::string& folder, MailTemplates& templates)
{
    // A file given by the vendor replaces one part only, so a kind may pair the vendor's text with
    // the built-in HTML. After a problem some parts may already be replaced; the caller must not
    // go on with them.
    templates = builtIn();
    auto names = namesOfValues();

    for (auto& [kind, parts] : templates)
        for (auto text : { &parts.text, &parts.html })
        {
            // The address tells which of the two parts this is: only the text part needs a Subject
            // line.
            auto problem = checkTemplate (*text, text == &parts.text, names);

            if (! problem.empty())
                return "resources/mail/" + kind + (text == &parts.text ? ".txt" : ".html") + ".mustache: " + problem;
        }

    if (folder.empty())
        return {};

    auto directory = opendir (folder.c_str());

    if (directory == nullptr)
        return "cannot read the folder " + folder + ": " + std::strerror (errno);

    // Names with a leading dot are passed over, which covers "." and ".." as well as hidden files;
    // any other name must be a template's.
    std::vector<std::string> files;

    while (auto entry = readdir (directory))
        if (entry->d_name[0] != '.')
            files.push_back (entry->d_name);

    closedir (directory);

    for (auto& file : files)
    {
        auto path = folder + "/" + file;
        // The sizes must be greater than the suffixes' 13 and 14 bytes, so that at least one byte
        // is left for the kind: "abc.txt.mustache" has 16 and gives "abc".
        auto textPart = file.size() > 13 && file.compare (file.size() - 13, 13, ".txt.mustache") == 0;
        auto htmlPart = file.size() > 14 && file.compare (file.size() - 14, 14, ".html.mustache") == 0;
        // With neither suffix this value means nothing, and for a name under 14 bytes the
        // subtraction wraps round; the test below refuses such a file by the two flags before it
        // looks at the kind.
        auto kind = file.substr (0, file.size() - (textPart ? 13 : 14));

        // A name mistyped would leave the built-in template in use, unseen.
        if ((! textPart && ! htmlPart) || ! templates.count (kind))
        {
            std::string kinds;

            for (auto& known : mailKinds())
                kinds += (kinds.empty() ? "" : ", ") + known;

            return path + " is no mail's template: they are KIND.txt.mustache and KIND.html.mustache, KIND one of " +
                   kinds;
        }

        // The kind is known to be in the map, so [] adds no entry, and the reference lets
        // readTemplate write over the built-in part in place.
        auto& text = textPart ? templates[kind].text : templates[kind].html;
        auto problem = readTemplate (path, text);

        if (problem.empty())
            problem = checkTemplate (text, textPart, names);

        // readTemplate's own problems name the path already, while checkTemplate's speak only of
        // the tag or the Subject line; the path goes in front of those alone, so that it is not
        // said twice.
        if (! problem.empty())
            return problem.rfind (path, 0) == 0 || problem.rfind ("cannot read " + path, 0) == 0
                       ? problem
                       : path + ": " + problem;
    }

    return {};
}

mstch::map mailValues (const QueuedMail& mail, const LicenceRecord& licence, const std::string& revokeReason,
                       const std::map<std::string, std::string>& names)
{
    // The last argument, false, turns a parse error into a discarded value instead of an
    // exception. That is no object, so the next step makes it an empty one, and the mail falls
    // back on the licence's present values.
    auto details =
        mail.details.empty() ? nlohmann::json::object() : nlohmann::json::parse (mail.details, nullptr, false);

    if (! details.is_object())
        details = nlohmann::json::object();

    // A detail as the queue recorded it, or the given fallback. A string is taken without JSON's
    // quotes, which dump would add; anything else is shown as JSON writes it, the number 3 as "3".
    auto text = [&] (const char* name, const std::string& otherwise)
    {
        auto found = details.find (name);

        if (found == details.end())
            return otherwise;

        return found->is_string() ? found->get<std::string>() : found->dump();
    };
    auto expiry = [] (const std::string& day) { return day.empty() ? std::string ("never") : day; };
    // Anything but an integer gives an empty text.
    auto at = details.contains ("at") && details["at"].is_number_integer()
                  ? utcText (details["at"].get<long long>(), isoTime)
                  : std::string();

    // YYYY-MM-DD compares as text; no expiry is the latest.
    auto expires = text ("expires", ""), expiresBefore = text ("expires_before", "");
    // From 2025-12-31 to 2026-01-31 is later, and so is a change to no expiry; from no expiry
    // nothing is later. The contains test keeps details that say nothing of an expiry from passing
    // for "no expiry", since text gives "" for both.
    auto laterExpiry =
        details.contains ("expires") && ! expiresBefore.empty() && (expires.empty() || expires > expiresBefore);

    auto change = text ("change", "");
    // A name added here is at once open to templates, through namesOfValues. The vendor's four
    // stand empty at the end so that they are known there too, where no names are passed. The link
    // is one linkMark in a mail that carries a link and empty in others; the mailer puts the
    // address and token in after rendering.
    mstch::map values { { "product", licence.product },
                        { "email", licence.email },
                        { "user", licence.user.empty() ? licence.email : licence.user },
                        { "licence", std::to_string (licence.id) },
                        { "machines", text ("machines", std::to_string (licence.machines)) },
                        { "machines_before", text ("machines_before", std::to_string (licence.machines)) },
                        { "expires", expiry (text ("expires", licence.expires)) },
                        { "expires_before", expiry (text ("expires_before", licence.expires)) },
                        { "more_machines", details.value ("machines", 0LL) > details.value ("machines_before", 0LL) },
                        { "later_expiry", laterExpiry },
                        { "reason", text ("reason", revokeReason) },
                        { "revoked", details.value ("revoked", false) },
                        { "machine", text ("machine", "") },
                        { "renewed", change == "renewed" },
                        { "cancelled", change == "cancelled" },
                        { "payment_failed", change == "payment-failed" },
                        { "ended", change == "ended" },
                        { "period_refunded", change == "period-refunded" },
                        { "at", at },
                        { "address", text ("address", "") },
                        { "link", std::string (carriesLink (mail.kind) ? 1 : 0, linkMark) },
                        { "vendorName", std::string() },
                        { "supportEmail", std::string() },
                        { "supportUrl", std::string() },
                        { "logoVersion", std::string() } };

    // The vendor's names, and the product's own where it has one.
    for (auto& name : names)
        values[name.first] = name.second;

    return values;
}
} // namespace rsahex
