// The forms a reply takes for each kind of client: a product's XML, the API's and the shops' JSON,
// and the refusals made before a request reaches its door.
// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include "api/api.h"
#include "http_server.h"
#include "replies.h"

#include <string>

namespace rsahex
{
HttpReply xmlReply (const Reply& reply);

// Tokens, licences and machines: nothing a cache should keep, nor a browser read as anything else.
HttpReply jsonReply (const ApiReply& reply);

// The API's and the shops' answer while the database cannot answer.
HttpReply unavailable();

// What is refused before a request is read whole, or fails outside its door's own answer, in the
// form its path's clients read.
HttpReply refusal (int status, const std::string& path, const std::string& outcome);

// A path or a method that nothing here answers: the API's and the pages' own 404, with their headers;
// elsewhere an empty one that no cache keeps.
HttpReply notFound (const std::string& path);
} // namespace rsahex
