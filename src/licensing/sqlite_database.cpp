// SQLite: one connection a thread, in WAL mode so that readers never wait for the writer.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "database.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <libgen.h>
#include <map>
#include <mutex>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

namespace rsahex
{
namespace
{
// SQLite counts every allocation of every connection under one mutex of the whole process, for
// figures nothing here reads: with a connection a thread, the threads took turns at it for each
// statement. It can only be turned off before SQLite starts, so every opening comes through here.
void startSqliteOnce()
{
    static std::once_flag once;
    std::call_once (once, [] { sqlite3_config (SQLITE_CONFIG_MEMSTATUS, 0); });
}

// The umask belongs to the whole process: connections opened at once by several threads take turns.
template <typename Open>
int withPrivateFiles (Open open)
{
    startSqliteOnce();
    static std::mutex turn;
    std::lock_guard<std::mutex> guard (turn);
    auto previous = umask (077);
    auto result = open();
    umask (previous);
    return result;
}

// A database that root makes in another user's folder (the service's, with sudo), or a backup that
// root copies there, is that user's, as SQLite makes root's WAL and shared-memory files of a database
// its owner's: a server that runs as that user must open it.
void giveToFolderOwner (const std::string& path)
{
    struct stat folder;
    auto slash = path.rfind ('/');
    auto parent = slash == std::string::npos ? std::string (".")
                  : slash == 0               ? std::string ("/")
                                             : path.substr (0, slash);

    if (geteuid() != 0 || stat (parent.c_str(), &folder) != 0 || folder.st_uid == 0)
        return;

    for (auto suffix : { "", "-wal", "-shm" })
        if (chown ((path + suffix).c_str(), folder.st_uid, folder.st_gid) != 0 && errno != ENOENT)
            throw DatabaseError ("cannot give " + path + suffix +
                                 " to the owner of its folder: " + std::strerror (errno));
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

void resetKept (sqlite3_stmt* statement)
{
    sqlite3_reset (statement);
    sqlite3_clear_bindings (statement);
}

class SqliteDatabase : public Database
{
public:
    SqliteDatabase (const std::string& path, IfMissing ifMissing)
    {
        // The file holds password hashes, so it is made for its owner alone, and SQLite gives its WAL
        // and shared-memory files the same permissions. It is never opened here but by SQLite: closing
        // any other descriptor of it would drop the locks of every connection this process holds.
        struct stat before;
        auto made = ifMissing == IfMissing::make && stat (path.c_str(), &before) != 0 && errno == ENOENT;
        auto opened = withPrivateFiles (
            [&]
            {
                auto create = ifMissing == IfMissing::make ? SQLITE_OPEN_CREATE : 0;
                return sqlite3_open_v2 (path.c_str(), &connection,
                                        SQLITE_OPEN_READWRITE | create | SQLITE_OPEN_FULLMUTEX, nullptr);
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

        if (made)
            giveToFolderOwner (path);
    }

    ~SqliteDatabase() override
    {
        for (auto& [sql, kept] : prepared)
            sqlite3_finalize (kept.statement);

        sqlite3_close (connection);
    }

    std::vector<Row> query (const std::string& sql, const std::vector<Value>& parameters) override
    {
        auto& kept = preparedFor (sql);
        auto statement = kept.statement;

        // Reset on every way out, so that no read transaction stays open behind a kept statement.
        std::unique_ptr<sqlite3_stmt, void (*) (sqlite3_stmt*)> owner (statement, resetKept);

        for (size_t i = 0; i < parameters.size() && i < kept.places.size(); ++i)
            bind (statement, kept.places[i], parameters[i]);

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
    // A request runs a handful of statements, and parsing one cost more than running it: each is
    // prepared once a connection and kept. The texts come from the code, not from requests, so they
    // are few; the bound keeps a mistake from growing without end.
    struct Prepared
    {
        sqlite3_stmt* statement;
        std::vector<int> places; // where $1, $2, ... are bound; 0 where the statement has none
    };

    Prepared& preparedFor (const std::string& sql)
    {
        if (auto kept = prepared.find (sql); kept != prepared.end())
            return kept->second;

        sqlite3_stmt* statement = nullptr;

        if (sqlite3_prepare_v3 (connection, sql.c_str(), (int) sql.size(), SQLITE_PREPARE_PERSISTENT, &statement,
                                nullptr) != SQLITE_OK)
        {
            sqlite3_finalize (statement);
            throw DatabaseError (sqlite3_errmsg (connection));
        }

        if (statement == nullptr)
            throw DatabaseError ("an empty statement");

        if (prepared.size() >= mostPrepared)
        {
            for (auto& [text, old] : prepared)
                sqlite3_finalize (old.statement);

            prepared.clear();
        }

        // Looked up once: SQLite finds a name by going through them all, and an import's statement
        // has hundreds.
        Prepared kept { statement, {} };

        for (auto index = 1; index <= sqlite3_bind_parameter_count (statement); ++index)
        {
            auto name = sqlite3_bind_parameter_name (statement, index);
            auto number = name != nullptr && name[0] == '$' ? std::atoi (name + 1) : 0;

            if (number >= 1 && number <= sqlite3_limit (connection, SQLITE_LIMIT_VARIABLE_NUMBER, -1))
            {
                kept.places.resize (std::max (kept.places.size(), (size_t) number));
                kept.places[(size_t) number - 1] = index;
            }
        }

        return prepared.emplace (sql, std::move (kept)).first->second;
    }

    void bind (sqlite3_stmt* statement, int index, const Value& value)
    {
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

    static constexpr size_t mostPrepared = 200;
    sqlite3* connection = nullptr;
    std::map<std::string, Prepared> prepared;
};
} // namespace

std::unique_ptr<Database> openSqlite (const std::string& path, IfMissing ifMissing)
{
    return std::make_unique<SqliteDatabase> (path, ifMissing);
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

std::string copyInto (sqlite3* source, const std::string& copy,
                      const std::function<void (long long done, long long total)>& progress)
{
    sqlite3* target = nullptr;
    auto opened =
        withPrivateFiles ([&] { return sqlite3_open_v2 (copy.c_str(), &target, SQLITE_OPEN_READWRITE, nullptr); });
    std::unique_ptr<sqlite3, int (*) (sqlite3*)> owner (target, sqlite3_close);

    if (opened != SQLITE_OK)
        return "cannot open " + problemOf (target, copy);

    // Every page is copied under one read transaction of the source, held open across the steps: a
    // consistent copy, which the server's writers need not wait for in WAL mode, and which their
    // writes meanwhile never send back to its start. The steps are what progress is told of.
    if (sqlite3_exec (source, "BEGIN; SELECT COUNT(*) FROM sqlite_master", nullptr, nullptr, nullptr) != SQLITE_OK)
        return std::string ("cannot read the database: ") + sqlite3_errmsg (source);

    std::unique_ptr<sqlite3, void (*) (sqlite3*)> reading (
        source, [] (sqlite3* connection) { sqlite3_exec (connection, "COMMIT", nullptr, nullptr, nullptr); });
    auto backup = sqlite3_backup_init (target, "main", source, "main");

    if (backup == nullptr)
        return "cannot copy into " + copy + ": " + sqlite3_errmsg (target);

    auto step = SQLITE_ERROR;

    for (auto tries = 0; tries < 30000; ++tries)
    {
        step = sqlite3_backup_step (backup, progress ? 4096 : -1);

        if (step == SQLITE_OK && progress)
            progress (sqlite3_backup_pagecount (backup) - sqlite3_backup_remaining (backup),
                      sqlite3_backup_pagecount (backup));

        if (step == SQLITE_BUSY || step == SQLITE_LOCKED)
            usleep (1000);
        else if (step != SQLITE_OK)
            break;
        else
            tries = 0;
    }

    if (step == SQLITE_DONE && progress)
        progress (sqlite3_backup_pagecount (backup), sqlite3_backup_pagecount (backup));

    sqlite3_backup_finish (backup);

    if (step != SQLITE_DONE)
        return "cannot copy into " + copy + ": " + sqlite3_errstr (step);

    return {};
}
} // namespace

Checked backupSqlite (const std::string& path, const std::string& copy,
                      const std::function<void (long long done, long long total)>& progress)
{
    sqlite3* source = nullptr;

    // Never made here: a wrong path is an error, not a new empty database.
    startSqliteOnce();
    auto opened = sqlite3_open_v2 (path.c_str(), &source, SQLITE_OPEN_READWRITE, nullptr);
    std::unique_ptr<sqlite3, int (*) (sqlite3*)> owner (source, sqlite3_close);

    if (opened != SQLITE_OK)
        return Checked::refused ("cannot open " + problemOf (source, path));

    sqlite3_busy_handler (source, waitForLock, nullptr);

    if (sqlite3_exec (source, "SELECT COUNT(*) FROM sqlite_master", nullptr, nullptr, nullptr) != SQLITE_OK)
        return Checked::refused ("cannot read " + path + ": " + sqlite3_errmsg (source));

    // The copy holds what the database does, for its owner alone, and never takes another file's place.
    auto fd = open (copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);

    if (fd < 0)
        return Checked::refused (errno == EEXIST ? copy + " exists: a backup never replaces a file"
                                                 : "cannot make " + copy + ": " + std::strerror (errno));

    auto problem = fchmod (fd, 0600) == 0 ? std::string() : "cannot make " + copy + ": " + std::strerror (errno);
    close (fd);

    if (problem.empty())
        problem = copyInto (source, copy, progress);

    if (problem.empty() && ! synced (copy))
        problem = "cannot write " + copy + " to the disk: " + std::strerror (errno);

    if (problem.empty())
    {
        try
        {
            giveToFolderOwner (copy);
        }
        catch (const DatabaseError& failure)
        {
            problem = failure.what();
        }
    }

    if (problem.empty())
        return {};

    unlink (copy.c_str());
    return Checked::refused (problem);
}
} // namespace rsahex
