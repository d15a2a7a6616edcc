// Each worker thread's own connection to the database, and what a failed one means for the reply.
// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include "database.h"
#include "http_server.h"

#include <string>

namespace rsahex
{
// The thread's connection, opened when it has none. The schema is read before each request, so
// that a server whose database a newer one has upgraded under it stops answering, rather than write
// what the newer schema does not expect.
Database& connection (const std::string& where);

// The thread's connection as it is, its schema not read: for the start, which brings it up to date.
Database& uncheckedConnection (const std::string& where);

// Said once for each schema found, beside each request's line.
void adviseOnce (const std::string& advice);

// A connection that failed may be broken, or left inside a transaction: the thread's next request
// opens a new one. A schema not this server's leaves the connection as it was. The reply says the
// server cannot answer now; the log, why.
HttpReply databaseFailed (HttpReply reply, const DatabaseError& failure);
} // namespace rsahex
