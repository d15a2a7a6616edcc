// What the customer's pages and the vendor's share: a request's cookies and form fields, the form
// tokens, and the headers of every page.
// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include "guess_guard.h"
#include "http_server.h"

#include <initializer_list>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace rsahex
{
// The cookie's value in the request, or empty.
std::string cookie (const HttpRequest& request, const std::string& name);

// A token as makeToken makes it: of its length, plain text.
bool isToken (const std::string& text);

// Compared in a time that tells nothing of where they differ; an empty one matches nothing.
bool sameToken (const std::string& a, const std::string& b);

// The form's fields, exactly the names given; false when the body has others or lacks one.
bool readFields (const HttpRequest& request, std::initializer_list<const char*> names,
                 std::map<std::string, std::string>& form);
void clearFields (std::map<std::string, std::string>& form);

// A browser that signed in before holds a device cookie (OWASP's defence against guessing that
// locks out the owner): at the pages of its door ("account" or "vendor"), its attempts for that
// address count on a limit of their own, which strangers' failures never reach. The key the guard
// takes for the cookie's token when the address knows it there, or empty.
std::string knownDevice (LicenceStore& store, const std::string& token, const std::string& door,
                         const std::string& email, long long now);

// A new device cookie's token, remembered for the address at the door, in place of the one the browser
// sent (forgotten).
std::string newDevice (LicenceStore& store, const std::string& old, const std::string& door, const std::string& email,
                       long long now);

// What the pages say when the guard refused an attempt: locked until when, or busy for a moment.
std::string refusalText (const GuessGuard& guess);

// No script, no frame, no form sent elsewhere; a link's token never leaves in a Referer.
std::vector<std::pair<std::string, std::string>> pageHeaders();
} // namespace rsahex
