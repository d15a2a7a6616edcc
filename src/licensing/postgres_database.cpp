// PostgreSQL through libpq: parameters travel apart from the statement, as text.
#include "database.h"

#include <libpq-fe.h>

namespace rsahex
{
namespace
{
void ignoreNotice (void*, const char*)
{
}

// A password in the URL would stand in the process list for every user of the machine to read.
bool holdsPassword (const std::string& url)
{
    char* error = nullptr;
    auto options = PQconninfoParse (url.c_str(), &error);

    if (options == nullptr)
    {
        auto message = std::string (error != nullptr ? error : "out of memory");
        PQfreemem (error);
        throw DatabaseError ("cannot read the PostgreSQL URL: " + message);
    }

    auto found = false;

    for (auto option = options; option->keyword != nullptr; ++option)
        if (std::string (option->keyword) == "password" && option->val != nullptr && *option->val != 0)
            found = true;

    PQconninfoFree (options);
    return found;
}

class PostgresDatabase : public Database
{
public:
    explicit PostgresDatabase (const std::string& url)
    {
        if (holdsPassword (url))
            throw DatabaseError ("the PostgreSQL URL holds a password, which every user can read in the process "
                                 "list: put it in ~/.pgpass or the file PGPASSFILE names");

        connection = PQconnectdb (url.c_str());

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
        return Result (
            PQexecParams (connection, sql.c_str(), (int) values.size(), nullptr, values.data(), nullptr, nullptr, 0),
            PQclear);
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
};
} // namespace

std::unique_ptr<Database> openPostgres (const std::string& url)
{
    return std::make_unique<PostgresDatabase> (url);
}
} // namespace rsahex
