// What the customer's pages and the vendor's share: a request's cookies and form fields, the form
// tokens, and the headers of every page.
#pragma once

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

// No script, no frame, no form sent elsewhere; a link's token never leaves in a Referer.
std::vector<std::pair<std::string, std::string>> pageHeaders();
} // namespace rsahex
