// The one check of an e-mail address, wherever one enters: the commands, the import, the API, the
// shops' events, and the mail that is sent to it.
// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include <string>

namespace rsahex
{
// What the refusals say an address must be.
extern const char* const mailboxForm;

// A mailbox as RFC 5321 (4.1.2) writes it in MAIL and RCPT, and nothing that the envelope could read
// as more: a dot-atom local part of at most 64 bytes, one "@", and a domain of letter-digit-hyphen
// labels, at most longest::email in all. Quoted local parts and address literals are refused, not
// supported; so is every byte past ASCII, since the mail is sent without SMTPUTF8.
bool isMailbox (const std::string& text);
} // namespace rsahex
