// The page kit, which the customer's pages and the vendor's share: the layout and its message page,
// redirects, a request's cookies and form fields, the form tokens, and the headers of every page.
// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include "guess_guard.h"
#include "http_server.h"

#include <mstch/mstch.hpp>

#include <initializer_list>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace rsahex
{
using HeaderLines = std::vector<std::pair<std::string, std::string>>;

// A page in the layout, its title above content; values also get the bounds of the fields (the
// passwords', the addresses', the machine IDs') and the vendor's names that ShowingNames holds.
HttpReply page (int status, const std::string& title, const std::string& content, mstch::map values);

// A short message page: the text, what comes next, and a link back.
HttpReply said (int status, const std::string& title, const std::string& text, const std::string& next = {},
                const std::string& back = {}, const std::string& backText = {});

// 303 to a page of the server's own, never kept by a cache.
HttpReply redirect (const std::string& to);

// The vendor's names shown on every page made while it lives (the customer's pages hold them for the
// request they answer); the pages made outside one, which may be of a database that failed, show none.
class ShowingNames
{
public:
    explicit ShowingNames (const std::map<std::string, std::string>& names);
    ~ShowingNames();

    // The vendor's name, or empty when none is shown.
    static std::string vendorName();
};

// Where a door's cookies live. Over HTTPS a cookie is __Host- (RFC 6265bis 4.1.3.2): set by this host
// alone, over HTTPS, for every path, so that no neighbouring host or plain-HTTP answer can plant one.
// Over plain HTTP on loopback, where no browser would keep such a cookie, it is the door's own path's.
struct CookieJar
{
    bool secure = true;
    const char* path; // "/account", "/vendor"
};

std::string cookieName (const char* name, const CookieJar& jar);
std::string cookieLine (const char* name, const std::string& value, const CookieJar& jar, const std::string& lifetime);

// The cookie's value in the request, or empty.
std::string cookie (const HttpRequest& request, const std::string& name);

// A form's token before a session: the cookie's when it has one, or a new one, whose Set-Cookie line
// is added to headers.
std::string formToken (const HttpRequest& request, const char* name, const CookieJar& jar, HeaderLines& headers);

HttpReply withHeaders (HttpReply reply, const HeaderLines& headers);

// A token as makeToken makes it (a session's, a form's, a device cookie's, a mailed link's): of its
// length, plain text. A product's renewal token is another kind (unlock_request.cpp's isRenewalToken).
bool isMadeToken (const std::string& text);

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
HeaderLines pageHeaders();
} // namespace rsahex
