// SQLite: one connection a thread, in WAL mode so that readers never wait for the writer.
#include "database.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

namespace rsahex
{
namespace
{
class SqliteDatabase : public Database
{
public:
    explicit SqliteDatabase (const std::string& path)
    {
        // The file holds password hashes: it is made for its owner alone before SQLite opens it, and
        // SQLite gives its journal files the same permissions.
        auto fd = open (path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);

        if (fd < 0)
            throw DatabaseError ("cannot open " + path + ": " + std::strerror (errno));

        close (fd);

        if (sqlite3_open_v2 (path.c_str(), &connection, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr) !=
            SQLITE_OK)
        {
            auto message = std::string (connection != nullptr ? sqlite3_errmsg (connection) : "out of memory");
            sqlite3_close (connection);
            throw DatabaseError ("cannot open " + path + ": " + message);
        }

        sqlite3_busy_timeout (connection, 30000);
        query ("PRAGMA journal_mode = WAL", {});
        query ("PRAGMA foreign_keys = ON", {});
    }

    ~SqliteDatabase() override
    {
        sqlite3_close (connection);
    }

    std::vector<Row> query (const std::string& sql, const std::vector<Value>& parameters) override
    {
        sqlite3_stmt* statement = nullptr;

        if (sqlite3_prepare_v2 (connection, sql.c_str(), (int) sql.size(), &statement, nullptr) != SQLITE_OK)
            throw DatabaseError (sqlite3_errmsg (connection));

        std::unique_ptr<sqlite3_stmt, int (*) (sqlite3_stmt*)> owner (statement, sqlite3_finalize);

        for (size_t i = 0; i < parameters.size(); ++i)
            bind (statement, "$" + std::to_string (i + 1), parameters[i]);

        std::vector<Row> rows;
        int step;

        while ((step = sqlite3_step (statement)) == SQLITE_ROW)
        {
            Row row;

            for (auto column = 0; column < sqlite3_column_count (statement); ++column)
            {
                auto text = (const char*) sqlite3_column_text (statement, column);
                row.push_back (text == nullptr ? std::nullopt : std::optional<std::string> (text));
            }

            rows.push_back (std::move (row));
        }

        if (step != SQLITE_DONE)
            throw DatabaseError (sqlite3_errmsg (connection));

        return rows;
    }

    void begin() override
    {
        query ("BEGIN IMMEDIATE", {});
    }

    void commit() override
    {
        query ("COMMIT", {});
    }

    void rollback() override
    {
        query ("ROLLBACK", {});
    }

    bool isPostgres() const override
    {
        return false;
    }

private:
    void bind (sqlite3_stmt* statement, const std::string& name, const Value& value)
    {
        auto index = sqlite3_bind_parameter_index (statement, name.c_str());

        if (index == 0)
            return;

        int result;

        if (auto number = std::get_if<long long> (&value))
            result = sqlite3_bind_int64 (statement, index, *number);
        else if (auto text = std::get_if<std::string> (&value))
            result = sqlite3_bind_text (statement, index, text->data(), (int) text->size(), SQLITE_TRANSIENT);
        else
            result = sqlite3_bind_null (statement, index);

        if (result != SQLITE_OK)
            throw DatabaseError (sqlite3_errmsg (connection));
    }

    sqlite3* connection = nullptr;
};
} // namespace

std::unique_ptr<Database> openSqlite (const std::string& path)
{
    return std::make_unique<SqliteDatabase> (path);
}
} // namespace rsahex
