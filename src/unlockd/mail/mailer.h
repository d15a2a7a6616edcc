// The customers' mail, sent through the vendor's relay with libcurl's SMTP from a thread of its own,
// out of the queue that the database keeps.
// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include "mail_templates.h"

#include <memory>
#include <string>

namespace rsahex
{
struct MailSettings
{
    std::string smtp, from, publicUrl, credentialsFile, caFile; // smtp empty: no mail is sent
    std::string templatesFolder;                                // the vendor's own, or empty
    std::string user, password;                                 // read from the credentials file
    MailTemplates templates;                                    // as checked
};

// Checks the settings as serve takes them, reads the credentials and the templates; the problem, or
// empty.
std::string checkMailSettings (MailSettings& settings);

class Mailer
{
public:
    Mailer (const MailSettings& settings, const std::string& database);
    ~Mailer(); // stops, ending a sending that is under way

    struct State;

private:
    std::unique_ptr<State> state;
};
} // namespace rsahex
