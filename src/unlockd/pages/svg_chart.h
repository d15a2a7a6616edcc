// Charts of a series of counts drawn on the server as accessible SVG, and the same series as a table.
// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace drawing
{
struct ChartPoint
{
    std::string label; // as the axis and the table show it, such as 2026-12-19 or Dec
    std::int64_t value = 0;
};

struct Chart
{
    std::string id = "chart"; // unique on its page: the title's and the description's IDs start with it
    std::string title;        // "Licences made in the last 30 days"
    std::string series;       // the values' name, "Licences"
    std::string labelAxis;    // the labels' name, "Day"
    std::vector<ChartPoint> points;
};

// Counts from 0 to maxValue, at most maxPoints of them, and texts of UTF-8 (the library's rule) of at
// most 200 bytes; any other chart is refused with std::invalid_argument before anything is drawn.
constexpr std::int64_t maxValue = 1'000'000'000'000'000;
constexpr size_t maxPoints = 1000;

// The value axis: from 0 to top in steps of 1, 2 or 5 times a power of ten, about five of them.
struct Ticks
{
    std::int64_t step = 1, top = 1;
};

Ticks ticksFor (std::int64_t highest);

std::string barChartSvg (const Chart& chart);

// The same points as an HTML table, captioned with the chart's title.
std::string chartTable (const Chart& chart);

// A row of the table as text, for a page that lays the table out in its own template.
struct ChartRow
{
    std::string label, value;
};

std::vector<ChartRow> chartRows (const Chart& chart);

// A count as the chart and the table show it: digits in groups of three, 1,234,567.
std::string countText (std::int64_t value);

// UTF-8 made safe for XML and HTML alike: the five special characters as references, and the
// characters XML cannot hold (control characters, U+FFFE, U+FFFF) as U+FFFD; other text is refused
// with std::invalid_argument.
std::string markupText (const std::string& text);
} // namespace drawing
