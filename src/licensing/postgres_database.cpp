// PostgreSQL through libpq: parameters travel apart from the statement, as text.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "database.h"

#include <libpq-fe.h>

#include <chrono>
#include <cstdlib>
#include <poll.h>

namespace rsahex
{
namespace
{
void ignoreNotice (void*, const char*)
{
}

// The settings of the URL that the server looks at: its password, and the timeouts it sets.
struct UrlSettings
{
    bool password = false;
    std::string connectTimeout, tcpUserTimeout, options;
};

UrlSettings readUrl (const std::string& url)
{
    char* error = nullptr;
    auto options = PQconninfoParse (url.c_str(), &error);

    if (options == nullptr)
    {
        auto message = std::string (error != nullptr ? error : "out of memory");
        PQfreemem (error);
        throw DatabaseError ("cannot read the PostgreSQL URL: " + message);
    }

    UrlSettings found;

    for (auto option = options; option->keyword != nullptr; ++option)
    {
        std::string keyword = option->keyword, value = option->val != nullptr ? option->val : "";

        if (keyword == "password")
            found.password = ! value.empty();
        else if (keyword == "connect_timeout")
            found.connectTimeout = value;
        else if (keyword == "tcp_user_timeout")
            found.tcpUserTimeout = value;
        else if (keyword == "options")
            found.options = value;
    }

    PQconninfoFree (options);
    return found;
}

bool inEnvironment (const char* name)
{
    auto value = std::getenv (name);
    return value != nullptr && *value != 0;
}

// Without timeouts, a database that does not answer (a machine gone, a network cut, a server
// stopped) holds every request that waits for it, for good. Where the URL and the environment set
// none, a connection is given up after 3 s, sent data unacknowledged for 3 s, and a statement after
// 4 s; a statement's answer is awaited here 4.5 s at most.
constexpr const char* defaultConnectSeconds = "3";
constexpr const char* defaultTcpUserMilliseconds = "3000";
constexpr int defaultStatementMilliseconds = 4000;
constexpr int defaultAnswerMilliseconds = 4500;

class PostgresDatabase : public Database
{
public:
    explicit PostgresDatabase (const std::string& url)
    {
        auto settings = readUrl (url);

        if (settings.password)
            throw DatabaseError ("the PostgreSQL URL holds a password, which every user can read in the process "
                                 "list: put it in ~/.pgpass or the file PGPASSFILE names");

        std::vector<std::string> keywords { "dbname" }, values { url };

        if (settings.connectTimeout.empty() && ! inEnvironment ("PGCONNECT_TIMEOUT"))
            keywords.push_back ("connect_timeout"), values.push_back (defaultConnectSeconds);

        if (settings.tcpUserTimeout.empty())
            keywords.push_back ("tcp_user_timeout"), values.push_back (defaultTcpUserMilliseconds);

        auto options = settings.options.empty() && inEnvironment ("PGOPTIONS") ? std::string (std::getenv ("PGOPTIONS"))
                                                                               : settings.options;

        if (options.find ("statement_timeout") == std::string::npos)
        {
            keywords.push_back ("options");
            values.push_back (options + (options.empty() ? "" : " ") +
                              "-c statement_timeout=" + std::to_string (defaultStatementMilliseconds));
            answerMilliseconds = defaultAnswerMilliseconds;
        }

        std::vector<const char*> keywordList, valueList;

        for (size_t i = 0; i < keywords.size(); ++i)
            keywordList.push_back (keywords[i].c_str()), valueList.push_back (values[i].c_str());

        keywordList.push_back (nullptr);
        valueList.push_back (nullptr);
        connection = PQconnectdbParams (keywordList.data(), valueList.data(), 1);

        if (PQstatus (connection) != CONNECTION_OK)
        {
            auto message = std::string (PQerrorMessage (connection));
            PQfinish (connection);
            throw DatabaseError ("cannot connect to PostgreSQL: " + trimmed (message));
        }

        PQsetNoticeProcessor (connection, ignoreNotice, nullptr);
    }

    ~PostgresDatabase() override
    {
        PQfinish (connection);
    }

    std::vector<Row> query (const std::string& sql, const std::vector<Value>& parameters) override
    {
        auto result = run (sql, parameters, ! inTransaction);
        std::vector<Row> rows;

        for (auto i = 0; i < PQntuples (result.get()); ++i)
        {
            Row row;

            for (auto j = 0; j < PQnfields (result.get()); ++j)
                row.push_back (PQgetisnull (result.get(), i, j)
                                   ? std::nullopt
                                   : std::optional<std::string> (PQgetvalue (result.get(), i, j)));

            rows.push_back (std::move (row));
        }

        return rows;
    }

    // Nothing has happened yet that a new connection could lose.
    void begin() override
    {
        run ("BEGIN", {}, ! inTransaction);
        inTransaction = true;
    }

    // Never sent again on a new connection: that one has no transaction, and would answer a COMMIT
    // with a warning and success. A COMMIT of a transaction that failed answers ROLLBACK.
    void commit() override
    {
        inTransaction = false;
        auto result = run ("COMMIT", {}, false);

        if (std::string (PQcmdStatus (result.get())) != "COMMIT")
            throw DatabaseError ("the transaction was rolled back");
    }

    void rollback() override
    {
        inTransaction = false;
        run ("ROLLBACK", {}, false);
    }

    bool isPostgres() const override
    {
        return true;
    }

private:
    using Result = std::unique_ptr<PGresult, void (*) (PGresult*)>;

    // A connection that the database dropped (a restart, a fail-over) is made again, once, when
    // nothing depended on it: between transactions. An error without an SQLSTATE never reached the
    // database's own checks: it is the connection's.
    Result run (const std::string& sql, const std::vector<Value>& parameters, bool mayReconnect)
    {
        std::vector<std::string> texts;
        std::vector<const char*> values;
        texts.reserve (parameters.size());

        for (auto& parameter : parameters)
        {
            if (auto number = std::get_if<long long> (&parameter))
                texts.push_back (std::to_string (*number));
            else if (auto text = std::get_if<std::string> (&parameter))
                texts.push_back (*text);
            else
                texts.emplace_back();

            values.push_back (std::holds_alternative<std::monostate> (parameter) ? nullptr : texts.back().c_str());
        }

        auto result = execute (sql, values);
        auto lost =
            PQstatus (connection) == CONNECTION_BAD || PQresultErrorField (result.get(), PG_DIAG_SQLSTATE) == nullptr;

        if (! succeeded (result.get()) && lost && mayReconnect)
        {
            PQreset (connection);
            result = execute (sql, values);
        }

        if (! succeeded (result.get()))
            throw DatabaseError (trimmed (PQerrorMessage (connection)));

        return result;
    }

    Result execute (const std::string& sql, const std::vector<const char*>& values)
    {
        if (abandoned)
            throw DatabaseError ("the connection to PostgreSQL was given up");

        if (answerMilliseconds == 0)
            return Result (PQexecParams (connection, sql.c_str(), (int) values.size(), nullptr, values.data(), nullptr,
                                         nullptr, 0),
                           PQclear);

        if (PQsendQueryParams (connection, sql.c_str(), (int) values.size(), nullptr, values.data(), nullptr, nullptr,
                               0) == 0)
            return Result (nullptr, PQclear);

        return awaitResult();
    }

    // The statement's last result, awaited until the deadline; a server that stopped answering gives
    // up the connection, which cannot be used while a statement is under way on it.
    Result awaitResult()
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (answerMilliseconds);
        Result last (nullptr, PQclear);

        for (;;)
        {
            while (PQisBusy (connection))
            {
                auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds> (deadline - std::chrono::steady_clock::now());
                pollfd ready { PQsocket (connection), POLLIN, 0 };

                if (left.count() <= 0 ||
                    (poll (&ready, 1, (int) left.count()) == 0 && std::chrono::steady_clock::now() >= deadline))
                {
                    abandoned = true;
                    throw DatabaseError ("PostgreSQL did not answer within " +
                                         std::to_string (answerMilliseconds / 1000.0).substr (0, 3) + " s");
                }

                if (PQconsumeInput (connection) == 0)
                    break;
            }

            auto result = PQgetResult (connection);

            if (result == nullptr)
                return last;

            last.reset (result);
        }
    }

    static bool succeeded (const PGresult* result)
    {
        auto status = PQresultStatus (result);
        return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
    }

    static std::string trimmed (std::string message)
    {
        while (! message.empty() && (message.back() == '\n' || message.back() == ' '))
            message.pop_back();

        return message;
    }

    PGconn* connection = nullptr;
    bool inTransaction = false;
    int answerMilliseconds = 0; // 0: as long as the server takes
    bool abandoned = false;
};
} // namespace

std::unique_ptr<Database> openPostgres (const std::string& url)
{
    return std::make_unique<PostgresDatabase> (url);
}
} // namespace rsahex
