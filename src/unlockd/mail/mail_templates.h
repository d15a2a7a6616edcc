// The mails' templates, built in from resources/mail or given by the vendor in serve --templates DIR,
// and the values that they may show.
// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include "licence_store.h"

#include <mstch/mstch.hpp>

#include <map>
#include <string>

namespace rsahex
{
// Each kind's text part (a Subject line, a blank line and the body) and HTML part, lines ended CRLF.
struct MailTemplate
{
    std::string text, html;
};

using MailTemplates = std::map<std::string, MailTemplate>;

// Where the link goes in a rendered text, so that its token never enters mstch's copies, which are
// freed uncleared.
constexpr char linkMark = '\x01';

// The built-in templates, with any that the folder, if one is given, replaces: DIR/KIND.txt.mustache
// or DIR/KIND.html.mustache. The problem, naming the file, or empty.
std::string loadMailTemplates (const std::string& folder, MailTemplates& templates);

// Every value the templates may show, for one mail of the licence; the link as linkMark. The text
// part shows them as they are ({{{name}}}), the HTML part escaped ({{name}}).
mstch::map mailValues (const QueuedMail& mail, const LicenceRecord& licence, const std::string& revokeReason,
                       const std::map<std::string, std::string>& names);
} // namespace rsahex
