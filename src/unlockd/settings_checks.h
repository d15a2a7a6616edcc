// The serve command's settings, checked before anything starts.
// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include "server.h"

#include <string>

namespace rsahex
{
// Where the server listens, as the settings give it.
struct Endpoints
{
    std::string host, metricsHost;
    int port = 0, metricsPort = 0;
    bool tls = false;
};

// The first setting refused, in the words of its option, or empty; endpoints as they were read.
std::string checkSettings (const ServeSettings& settings, Endpoints& endpoints);
} // namespace rsahex
