// The doors of the server, each an adapter from HTTP to the part that answers: a product's unlock and
// its other requests, a shop's events, the vendor's API, the health probe and the server's own
// address. The route table (routes.cpp) leads to them, and to the pages' (pages/).
// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include "api/api.h"
#include "routes.h"

#include <optional>
#include <string>

namespace rsahex
{
// The kinds of door, by the form of their replies.
extern const DoorForms plainDoor;   // the health probe, the server's address
extern const DoorForms productDoor; // a product's unlock: JUCE's XML
extern const DoorForms machineDoor; // a product's other requests: the XML with a code
extern const DoorForms accountDoor; // the customer's pages
extern const DoorForms vendorDoor;  // the vendor's pages
extern const DoorForms shopDoor;    // a shop's events: JSON
extern const DoorForms apiDoor;     // the vendor's API: JSON

HttpReply answerHealth (Visit& visit);
HttpReply answerHome (Visit& visit);
HttpReply answerUnlock (Visit& visit);
HttpReply answerMachine (Visit& visit); // /deactivate, /renew, /trial
HttpReply answerWebhook (Visit& visit);

// The vendor's API, on the same listener and the same connections: the token's guard, a route's
// answer, and the 404 or 405 of a path no route answers with the method.
std::optional<HttpReply> apiTokenRefused (Visit& visit);
HttpReply answerApiRoute (Visit& visit, ApiReply (*answer) (ApiCall&));
HttpReply answerNoApiRoute (Visit& visit, const std::string& allowed);
} // namespace rsahex
