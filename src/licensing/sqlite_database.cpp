// SQLite: one connection a thread, in WAL mode so that readers never wait for the writer.
#include "database.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <libgen.h>
#include <mutex>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

namespace rsahex
{
namespace
{
// The umask belongs to the whole process: connections opened at once by several threads take turns.
template <typename Open>
int withPrivateFiles (Open open)
{
    static std::mutex turn;
    std::lock_guard<std::mutex> guard (turn);
    auto previous = umask (077);
    auto result = open();
    umask (previous);
    return result;
}

// A transaction holds the write lock for a millisecond or so. SQLite's own timeout sleeps up to 100 ms
// at a time, far longer than the lock is held, and the core stays idle meanwhile: the lock is tried
// again every millisecond instead, for 30 seconds at least.
int waitForLock (void*, int tries)
{
    if (tries >= 30000)
        return 0;

    usleep (1000);
    return 1;
}

class SqliteDatabase : public Database
{
public:
    explicit SqliteDatabase (const std::string& path)
    {
        // The file holds password hashes, so it is made for its owner alone, and SQLite gives its WAL
        // and shared-memory files the same permissions. It is never opened here but by SQLite: closing
        // any other descriptor of it would drop the locks of every connection this process holds.
        auto opened = withPrivateFiles (
            [&]
            {
                return sqlite3_open_v2 (path.c_str(), &connection,
                                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
            });

        if (opened != SQLITE_OK)
        {
            auto error = connection != nullptr ? sqlite3_system_errno (connection) : ENOMEM;
            auto message = std::string (error != 0 ? std::strerror (error) : sqlite3_errmsg (connection));
            sqlite3_close (connection);
            throw DatabaseError ("cannot open " + path + ": " + message);
        }

        sqlite3_busy_handler (connection, waitForLock, nullptr);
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

namespace
{
std::string problemOf (sqlite3* connection, const std::string& path)
{
    if (connection == nullptr)
        return path + ": out of memory";

    auto error = sqlite3_system_errno (connection);
    return path + ": " + (error != 0 ? std::strerror (error) : sqlite3_errmsg (connection));
}

// The copy's file and folder on the disk before it is said to be made.
bool synced (const std::string& path)
{
    auto fd = open (path.c_str(), O_RDONLY | O_CLOEXEC);
    auto done = fd >= 0 && fsync (fd) == 0;

    if (fd >= 0)
        close (fd);

    std::string folder = path;
    fd = open (dirname (folder.data()), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    done = done && fd >= 0 && fsync (fd) == 0;

    if (fd >= 0)
        close (fd);

    return done;
}

std::string copyInto (sqlite3* source, const std::string& copy)
{
    sqlite3* target = nullptr;
    auto opened =
        withPrivateFiles ([&] { return sqlite3_open_v2 (copy.c_str(), &target, SQLITE_OPEN_READWRITE, nullptr); });
    std::unique_ptr<sqlite3, int (*) (sqlite3*)> owner (target, sqlite3_close);

    if (opened != SQLITE_OK)
        return "cannot open " + problemOf (target, copy);

    // One step copies every page under one read transaction: a consistent copy, which the
    // server's writers need not wait for in WAL mode.
    auto backup = sqlite3_backup_init (target, "main", source, "main");

    if (backup == nullptr)
        return "cannot copy into " + copy + ": " + sqlite3_errmsg (target);

    int step;

    for (auto tries = 0; (step = sqlite3_backup_step (backup, -1)) == SQLITE_BUSY || step == SQLITE_LOCKED; ++tries)
    {
        if (tries >= 30000)
            break;

        usleep (1000);
    }

    sqlite3_backup_finish (backup);

    if (step != SQLITE_DONE)
        return "cannot copy into " + copy + ": " + sqlite3_errstr (step);

    return {};
}
} // namespace

std::string backupSqlite (const std::string& path, const std::string& copy)
{
    sqlite3* source = nullptr;

    // Never made here: a wrong path is an error, not a new empty database.
    auto opened = sqlite3_open_v2 (path.c_str(), &source, SQLITE_OPEN_READWRITE, nullptr);
    std::unique_ptr<sqlite3, int (*) (sqlite3*)> owner (source, sqlite3_close);

    if (opened != SQLITE_OK)
        return "cannot open " + problemOf (source, path);

    sqlite3_busy_handler (source, waitForLock, nullptr);

    if (sqlite3_exec (source, "SELECT COUNT(*) FROM sqlite_master", nullptr, nullptr, nullptr) != SQLITE_OK)
        return "cannot read " + path + ": " + sqlite3_errmsg (source);

    // The copy holds what the database does, for its owner alone, and never takes another file's place.
    auto fd = open (copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);

    if (fd < 0)
        return errno == EEXIST ? copy + " exists: a backup never replaces a file"
                               : "cannot make " + copy + ": " + std::strerror (errno);

    auto problem = fchmod (fd, 0600) == 0 ? std::string() : "cannot make " + copy + ": " + std::strerror (errno);
    close (fd);

    if (problem.empty())
        problem = copyInto (source, copy);

    if (problem.empty() && ! synced (copy))
        problem = "cannot write " + copy + " to the disk: " + std::strerror (errno);

    if (! problem.empty())
        unlink (copy.c_str());

    return problem;
}
} // namespace rsahex
