// The two databases the server keeps its licences in, SQLite and PostgreSQL, behind one small
// interface: statements with bound parameters only, rows of text, and write transactions.
// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include "checked.h"

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace rsahex
{
// A parameter: NULL, an integer or a text. Statements number them $1, $2, ... on both databases.
using Value = std::variant<std::monostate, long long, std::string>;
using Row = std::vector<std::optional<std::string>>;

struct DatabaseError : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

class Database
{
public:
    virtual ~Database() = default;

    // Runs one statement and returns its rows; throws DatabaseError.
    virtual std::vector<Row> query (const std::string& sql, const std::vector<Value>& parameters = {}) = 0;

    // A transaction that may write, and takes the write lock at once on SQLite so that two of them
    // never both read before either writes.
    virtual void begin() = 0;
    virtual void commit() = 0;
    virtual void rollback() = 0;

    virtual bool isPostgres() const = 0;
};

// Whether a SQLite file that is not there is made. Only a database's first product makes one; a
// server or a command that finds none was given a mistyped path, or had its file taken away.
enum class IfMissing
{
    make,
    refuse
};

// A postgresql:// or postgres:// URL opens PostgreSQL; anything else is the path of a SQLite file,
// created readable by its owner alone when it may be. Throws DatabaseError.
std::unique_ptr<Database> openDatabase (const std::string& where, IfMissing ifMissing = IfMissing::make);

bool isPostgresUrl (const std::string& where);

std::unique_ptr<Database> openSqlite (const std::string& path, IfMissing ifMissing = IfMissing::make);

// A consistent copy of a SQLite database while servers write to it, in a new file for its owner
// alone; else refused with why not (the copy is then removed).
// progress, when given, is told the pages copied and the pages in all as the copy goes.
Checked backupSqlite (const std::string& path, const std::string& copy,
                      const std::function<void (long long done, long long total)>& progress = {});
std::unique_ptr<Database> openPostgres (const std::string& url);

// Rolls back on every path that does not commit.
class Transaction
{
public:
    explicit Transaction (Database& db) : database (db)
    {
        database.begin();
    }

    ~Transaction()
    {
        if (! done)
        {
            try
            {
                database.rollback();
            }
            catch (const DatabaseError&)
            {
            }
        }
    }

    void commit()
    {
        database.commit();
        done = true;
    }

private:
    Database& database;
    bool done = false;
};
} // namespace rsahex
