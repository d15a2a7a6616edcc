// Attempts at passwords, counted before each check against the limits on guessing.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "attempts.h"

#include "audit_trail.h"
#include "key_loading.h"
#include "store_rows.h"

#include <nlohmann/json.hpp>

namespace rsahex
{
namespace
{
// An attempt still unjudged after this long was left by a server that stopped while checking it.
const long long abandonedAfter = 60;
} // namespace

// SQLite's write lock already puts every attempt in turn. On PostgreSQL, the attempts of one limit
// take turns: a trusted key's alone, or an address's and then a client's, never the other way, so that
// two never wait for each other. The two-number keys never meet the one-number key of the schema.
void Attempts::lockAttempts (const std::string& door, const std::string& key, const std::string& client,
                             const Value& trusted)
{
    if (! std::holds_alternative<std::monostate> (trusted))
    {
        db.query ("SELECT pg_advisory_xact_lock (72945, hashtext ($1))",
                  { door + " " + std::get<std::string> (trusted) });
        return;
    }

    if (! key.empty())
        db.query ("SELECT pg_advisory_xact_lock (72943, hashtext ($1))", { door + " " + key });

    db.query ("SELECT pg_advisory_xact_lock (72944, hashtext ($1))", { door + " " + client });
}

Attempt Attempts::countAttempt (const AttemptKey& who, const GuessLimits& limits, long long now)
{
    auto key = emailKey (who.email);
    auto trusted = who.trusted.empty() ? Value() : Value (who.trusted);
    Transaction transaction (db);

    if (db.isPostgres())
        lockAttempts (who.door, key, who.client, trusted);

    db.query ("DELETE FROM attempts WHERE at <= $1 OR (failed IS NULL AND at <= $2)",
              { now - limits.window, now - abandonedAfter });

    // Attempts still being checked count towards the limit, so that no more than the limit are ever
    // checked at once; only failures lock.
    auto limitReached = [&] (const char* column, const Value& value, long long limit, Attempt::Verdict locked,
                             Attempt::Verdict busy, Attempt& attempt)
    {
        auto where = std::string (" FROM attempts WHERE ") + column + " = $1 AND door = $2 AND at > $3";
        auto counted = number (db.query ("SELECT COUNT(*)" + where, { value, who.door, now - limits.window })[0][0]);

        if (counted < limit)
            return false;

        // The limit-th most recent failure in the window: while it is there, the limit is reached.
        auto rows = db.query ("SELECT at" + where + " AND failed IS NOT NULL ORDER BY at DESC LIMIT 1 OFFSET $4",
                              { value, who.door, now - limits.window, limit - 1 });
        attempt.verdict = rows.empty() ? busy : locked;
        attempt.lockedUntil = rows.empty() ? 0 : number (rows[0][0]) + limits.window;
        return true;
    };

    using Verdict = Attempt::Verdict;
    Attempt attempt;
    auto limited = ! who.trusted.empty()
                       ? limitReached ("machine_key", trusted, limits.perMachine, Verdict::lockedByMachine,
                                       Verdict::busyMachine, attempt)
                       : (! key.empty() && limitReached ("email_key", key, limits.perEmail, Verdict::lockedByEmail,
                                                         Verdict::busyEmail, attempt)) ||
                             limitReached ("client", who.client, limits.perClient, Verdict::lockedByClient,
                                           Verdict::busyClient, attempt);

    if (! limited)
        attempt.id = number (db.query ("INSERT INTO attempts (email_key, client, at, machine_key, door) VALUES ($1, $2,"
                                       " $3, $4, $5) RETURNING id",
                                       { key, who.client, now, trusted, who.door })[0][0]);

    transaction.commit();
    return attempt;
}

void Attempts::attemptFailed (long long id, const LicenceRecord* licence, long long now, const GuessLimits* limits)
{
    Transaction transaction (db);
    auto rows = db.query (
        "UPDATE attempts SET failed = 1 WHERE id = $1 RETURNING email_key, client, machine_key, at, door", { id });
    LicenceRecord none;
    auto& subject = licence != nullptr ? *licence : none;

    if (licence != nullptr)
        part<AuditTrail>().record ("wrong-password", *licence, {}, {}, now);

    // The failure that reaches a limit starts a lock: the audit trail says which, until when, and
    // the failure's client and machine, which set it off.
    if (! rows.empty() && limits != nullptr)
    {
        auto& row = rows[0];
        auto door = textOf (row[4]);

        // Failures of one limit are judged in turn, under the locks that count them, so that exactly
        // one of them finds the limit reached.
        if (db.isPostgres())
            lockAttempts (door, textOf (row[0]), textOf (row[1]), row[2] ? Value (*row[2]) : Value());

        none.email = textOf (row[0]);
        auto at = number (row[3]);
        long long oldest = 0;
        auto reaches = [&] (const char* column, const Value& value, long long limit)
        {
            auto counted = db.query (std::string ("SELECT COUNT(*), MIN(at) FROM attempts WHERE ") + column +
                                         " = $1 AND door = $2 AND at > $3 AND failed IS NOT NULL",
                                     { value, door, at - limits->window })[0];
            oldest = number (counted[1]);
            return number (counted[0]) == limit;
        };
        auto lock = [&] (const std::string& action)
        {
            auto trusted = row[2] ? *row[2] : std::string();
            nlohmann::json after = { { "until", utcText (oldest + limits->window, isoTime) },
                                     { "client", textOf (row[1]) },
                                     { "machine", trusted.rfind (deviceKeyPrefix, 0) == 0 || trusted.empty()
                                                      ? std::string()
                                                      : trusted.substr (trusted.find (' ') + 1) } };

            if (door != "unlock")
                after["door"] = door;

            part<AuditTrail>().record (action, subject, {}, after.dump(), now);
        };

        if (row[2] && reaches ("machine_key", *row[2], limits->perMachine))
            lock (textOf (row[2]).rfind (deviceKeyPrefix, 0) == 0 ? "device-locked" : "machine-locked");

        if (! row[2] && ! textOf (row[0]).empty() && reaches ("email_key", textOf (row[0]), limits->perEmail))
            lock ("address-locked");

        if (! row[2] && reaches ("client", textOf (row[1]), limits->perClient))
            lock ("client-locked");
    }

    transaction.commit();
}

void Attempts::rememberDevice (const std::string& hash, const std::string& door, const std::string& email,
                               long long now)
{
    Transaction transaction (db);
    auto key = emailKey (email);
    db.query ("DELETE FROM devices WHERE made <= $1", { now - deviceDays * 86400 });
    db.query ("INSERT INTO devices (hash, door, email_key, made) VALUES ($1, $2, $3, $4)", { hash, door, key, now });
    db.query ("DELETE FROM devices WHERE door = $1 AND email_key = $2 AND hash NOT IN (SELECT hash FROM devices"
              " WHERE door = $1 AND email_key = $2 ORDER BY made DESC, hash LIMIT $3)",
              { door, key, mostDevices });
    transaction.commit();
}

bool Attempts::knowsDevice (const std::string& hash, const std::string& door, const std::string& email, long long now)
{
    return ! db.query ("SELECT 1 FROM devices WHERE hash = $1 AND door = $2 AND email_key = $3 AND made > $4",
                       { hash, door, emailKey (email), now - deviceDays * 86400 })
                 .empty();
}

void Attempts::forgetDevice (const std::string& hash)
{
    db.query ("DELETE FROM devices WHERE hash = $1", { hash });
}

void Attempts::forgetDevices (const std::string& door, const std::string& email)
{
    db.query ("DELETE FROM devices WHERE door = $1 AND email_key = $2", { door, emailKey (email) });
}

void Attempts::forgetAttempt (long long id)
{
    db.query ("DELETE FROM attempts WHERE id = $1", { id });
}

void Attempts::unlockRight (const std::string& email, long long licenceId, const std::string& machine,
                            bool recordedBefore)
{
    if (recordedBefore)
        db.query ("DELETE FROM attempts WHERE machine_key = $1", { machineKeyOf (licenceId, machine) });
    else
        db.query ("DELETE FROM attempts WHERE email_key = $1 AND door = 'unlock'", { emailKey (email) });
}

void Attempts::machineMoved (long long licenceId, const std::string& from, const std::string& to)
{
    db.query ("UPDATE attempts SET machine_key = $2 WHERE machine_key = $1",
              { machineKeyOf (licenceId, from), machineKeyOf (licenceId, to) });
}

void Attempts::forgetLicence (long long licenceId)
{
    db.query ("DELETE FROM attempts WHERE machine_key LIKE $1", { std::to_string (licenceId) + " %" });
}
} // namespace rsahex
