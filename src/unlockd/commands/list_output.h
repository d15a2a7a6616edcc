// The lists that the commands print: a header line of the column names and a tab-separated line a
// row, or with --json one JSON array of objects keyed by the same names.
// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace rsahex
{
struct ListColumn
{
    enum class Type
    {
        text,
        number,  // a whole number in JSON
        boolean, // yes or no in the lines, true or false in JSON
        json     // JSON text in the lines, its value in JSON
    };

    std::string name; // short lowercase words joined by "-"
    Type type = Type::text;
};

// A cell: its text as the tab-separated line shows it, or none, which the line shows as "-". An empty
// cell and none are null in JSON.
using ListCell = std::optional<std::string>;

// Written as it goes, so that a long list is never held whole. Every row has a cell for each column.
class ListOutput
{
public:
    using Write = std::function<void (const std::string&)>;

    ListOutput (std::vector<ListColumn> columns, bool json, Write write);

    void row (const std::vector<ListCell>& cells);

    // The header alone, or [], when there was no row; the end of the array in JSON.
    void finish();

private:
    void start();
    std::string line (const std::vector<ListCell>& cells) const;
    std::string object (const std::vector<ListCell>& cells) const;

    std::vector<ListColumn> columns;
    bool json = false, started = false;
    Write write;
};

// A cell of the lines: a tab, a line break or another control character, which no command takes but a
// path or a row changed by hand may hold, as \xHH, so that a value never splits a row or a line.
std::string listField (const std::string& text);
} // namespace rsahex
