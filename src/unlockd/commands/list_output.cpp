// The lists that the commands print, as lines with a header or as JSON.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "list_output.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

namespace rsahex
{
namespace
{
// A number only where the whole cell is one that fits; anything else stays the text it was.
nlohmann::json numberOf (const std::string& text)
{
    char* end = nullptr;
    errno = 0;
    auto number = std::strtoll (text.c_str(), &end, 10);
    auto digits = text.find_first_not_of ("-0123456789") == std::string::npos;

    if (! digits || errno != 0 || end != text.c_str() + text.size())
        return text;

    return number;
}

nlohmann::json valueOf (const ListColumn& column, const ListCell& cell)
{
    if (! cell || cell->empty())
        return nullptr;

    if (column.type == ListColumn::Type::number)
        return numberOf (*cell);

    if (column.type == ListColumn::Type::boolean && (*cell == "yes" || *cell == "no"))
        return *cell == "yes";

    if (column.type == ListColumn::Type::json)
    {
        auto value = nlohmann::json::parse (*cell, nullptr, false);
        return value.is_discarded() ? nlohmann::json (*cell) : value;
    }

    return *cell;
}

// Bytes that are not UTF-8, which only a path may hold, as U+FFFD rather than no list at all.
std::string jsonText (const nlohmann::json& value)
{
    return value.dump (-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
} // namespace

std::string listField (const std::string& text)
{
    std::string field;
    field.reserve (text.size());

    for (auto c : text)
    {
        auto byte = (unsigned char) c;

        if (byte >= 0x20 && byte != 0x7f)
        {
            field += c;
            continue;
        }

        char escaped[5];
        std::snprintf (escaped, sizeof escaped, "\\x%02X", byte);
        field += escaped;
    }

    return field;
}

ListOutput::ListOutput (std::vector<ListColumn> columnsToShow, bool asJson, Write writer)
    : columns (std::move (columnsToShow)), json (asJson), write (std::move (writer))
{
}

void ListOutput::start()
{
    if (json)
    {
        write ("[");
    }
    else
    {
        std::vector<ListCell> names;

        for (auto& column : columns)
            names.push_back (column.name);

        write (line (names));
    }

    started = true;
}

void ListOutput::row (const std::vector<ListCell>& cells)
{
    auto first = ! started;

    if (first)
        start();

    write (json ? (first ? "\n" : ",\n") + object (cells) : line (cells));
}

void ListOutput::finish()
{
    auto empty = ! started;

    if (empty)
        start();

    if (json)
        write (empty ? "]\n" : "\n]\n");
}

std::string ListOutput::line (const std::vector<ListCell>& cells) const
{
    std::string text;

    for (size_t i = 0; i < columns.size(); ++i)
    {
        ListCell cell = i < cells.size() ? cells[i] : std::nullopt;
        text += (i == 0 ? "" : "\t") + (cell ? listField (*cell) : std::string ("-"));
    }

    return text + "\n";
}

std::string ListOutput::object (const std::vector<ListCell>& cells) const
{
    std::string text = "{";

    for (size_t i = 0; i < columns.size(); ++i)
    {
        ListCell cell = i < cells.size() ? cells[i] : std::nullopt;
        text += (i == 0 ? "" : ",") + jsonText (columns[i].name) + ":" + jsonText (valueOf (columns[i], cell));
    }

    return text + "}";
}
} // namespace rsahex
