// Bar charts as SVG that a screen reader reads by its title and description, and their tables.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "svg_chart.h"

#include "plain_text.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <stdexcept>

namespace drawing
{
namespace
{
// One fixed drawing area that the page scales to its width: text of 14 units stays readable at a
// phone's 390 pixels, where the chart is drawn at about three quarters of its size.
constexpr double width = 480, height = 280, fontSize = 14, charWidth = fontSize * 0.6;
// The 36 units above the plot hold the series name at y 20. The 52 below it hold the labels at
// plotBottom + 20 = 248 and the axis name at height - 10 = 270.
constexpr double plotTop = 36, plotRight = width - 16, plotBottom = height - 52;
constexpr size_t maxTextBytes = 200, maxAxisLabelChars = 16;

// Dark blue marks and near-black text on white: above 4.5:1 each, as text needs; the grid is only
// a guide, and the values are in the text and the table.
const char* const markColour = "#1f5fa6";
const char* const textColour = "#222222";
const char* const axisColour = "#555555";
const char* const gridColour = "#d4d4d4";

// A length or coordinate for an SVG attribute, at most two decimals and no trailing zeros: 480
// gives 480, 40.6 gives 40.6.
std::string number (double value)
{
    char text[32];
    std::snprintf (text, sizeof text, "%.2f", value);
    std::string result (text);

    // %.2f has put a point in the text, so the loop stops there at the latest and never eats the
    // zeros of a whole number: 100.00 becomes 100. and then 100.
    while (result.back() == '0')
        result.pop_back();

    if (result.back() == '.')
        result.pop_back();

    // A tiny negative such as -0.001 prints as -0.00 and is cut to -0 above.
    return result == "-0" ? "0" : result;
}

// The length of the UTF-8 sequence that starts with lead, in text that isUtf8 has passed.
size_t sequenceLength (unsigned char lead)
{
    // Right for a lead byte, not for a continuation byte: callers must step from sequence to
    // sequence. 0xc3 gives 2, 0xe2 gives 3, 0xf0 gives 4.
    return lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
}

// The first chars characters of text, with an ellipsis when there were more.
std::string shortened (const std::string& text, size_t chars)
{
    size_t at = 0, count = 0;

    // Steps by whole sequences, so the cut below cannot split a character.
    while (at < text.size() && count < chars)
    {
        at += sequenceLength ((unsigned char) text[at]);
        ++count;
    }

    // A text of exactly chars characters has reached its end and gets no ellipsis. One of 17 cut
    // at 16 comes out 17 long again, the ellipsis included.
    return at >= text.size() ? text : text.substr (0, at) + "\xe2\x80\xa6";
}

size_t charactersIn (const std::string& text)
{
    size_t count = 0;

    // Continuation bytes look like 10xxxxxx and are skipped, so é, two bytes, counts once.
    for (auto c : text)
        count += ((unsigned char) c & 0xc0) != 0x80;

    return count;
}

// The drawing code relies on these rules, so each public function that takes a chart runs this,
// chartTable by way of chartRows.
void check (const Chart& chart)
{
    // The ID is written into attributes without escaping, which this narrow alphabet allows. The
    // empty test comes first because chart.id[0] is read next, and the cast is there because
    // isalpha is undefined for negative values.
    auto idOk = ! chart.id.empty() && chart.id.size() <= 64 && std::isalpha ((unsigned char) chart.id[0]) &&
                std::all_of (chart.id.begin(), chart.id.end(),
                             [] (unsigned char c) { return std::isalnum (c) || c == '-' || c == '_'; });

    if (! idOk)
        throw std::invalid_argument ("a chart's ID is a letter, then letters, digits, - or _, at most 64");

    // The bound also keeps description's total in range: 1000 points of 10^15 add up to 10^18,
    // which a 64-bit integer holds.
    if (chart.points.size() > maxPoints)
        throw std::invalid_argument ("a chart has at most " + std::to_string (maxPoints) + " points");

    for (auto* text : { &chart.title, &chart.series, &chart.labelAxis })
        if (text->size() > maxTextBytes || ! rsahex::isUtf8 (*text))
            throw std::invalid_argument ("a chart's title and names are UTF-8 of at most 200 bytes");

    for (auto& point : chart.points)
    {
        // Frame::y needs this range: a negative value would fall below the plot's bottom line.
        if (point.value < 0 || point.value > maxValue)
            throw std::invalid_argument ("a chart's values are counts from 0 to 10^15");

        if (point.label.size() > maxTextBytes || ! rsahex::isUtf8 (point.label))
            throw std::invalid_argument ("a chart's labels are UTF-8 of at most 200 bytes");
    }
}

// The series, where it runs and its extremes, in words: what a screen reader says of the chart.
std::string description (const Chart& chart)
{
    auto& points = chart.points;

    // Must come before the rest: front, back and the extremes' iterators have nothing to point at
    // in an empty series.
    if (points.empty())
        return chart.series + ": no values.";

    auto text = chart.series + " by " + chart.labelAxis + ", ";

    if (points.size() == 1)
        return text + "1 value: " + countText (points[0].value) + " on " + points[0].label + ".";

    // On a tie both searches return the earliest point, so of 3, 7, 7 the highest named is the
    // second.
    auto byValue = [] (const ChartPoint& a, const ChartPoint& b) { return a.value < b.value; };
    auto highest = std::max_element (points.begin(), points.end(), byValue);
    auto lowest = std::min_element (points.begin(), points.end(), byValue);
    std::int64_t total = 0;

    for (auto& point : points)
        total += point.value;

    // Points Mon 3, Tue 7, Wed 7 give "Licences by Day, 3 values from Mon to Wed. Highest 7 on
    // Tue, lowest 3 on Mon, total 17." The text is still raw here; start escapes it.
    return text + std::to_string (points.size()) + " values from " + points.front().label + " to " +
           points.back().label + ". Highest " + countText (highest->value) + " on " + highest->label + ", lowest " +
           countText (lowest->value) + " on " + lowest->label + ", total " + countText (total) + ".";
}

// Turns a point's index and value into drawing coordinates, so that grid, labels, bars and lines
// agree on where things are.
struct Frame
{
    Ticks ticks;
    // Where the plot begins, to the right of the value axis's numbers.
    double left = 0;
    double slot = 0; // the width each point has on the label axis

    double x (size_t index) const
    {
        // The middle of the point's slot: with left 40 and slot 10, point 0 is at 45 and point 3
        // at 75.
        return left + slot * ((double) index + 0.5);
    }

    double y (std::int64_t value) const
    {
        // SVG's y grows downwards, so 0 lands on plotBottom (228) and ticks.top on plotTop (36);
        // with top 10, the value 5 is at 132. ticksFor never gives a top of 0, so the division
        // holds.
        return plotBottom - (plotBottom - plotTop) * (double) value / (double) ticks.top;
    }
};

Frame frameFor (const Chart& chart)
{
    // Stays 0 for an empty chart or one of zeros, for which ticksFor gives an axis from 0 to 1.
    std::int64_t highest = 0;

    for (auto& point : chart.points)
        highest = std::max (highest, point.value);

    Frame frame;
    frame.ticks = ticksFor (highest);
    // The value axis as wide as its longest number.
    frame.left = 16 + charWidth * (double) countText (frame.ticks.top).size();
    // At least one slot, so that an empty chart does not divide by zero. With a top of 1,000, left
    // is 16 + 5 * 8.4 = 58, and ten points get (464 - 58) / 10 = 40.6 each.
    frame.slot = (plotRight - frame.left) / (double) std::max<size_t> (1, chart.points.size());
    return frame;
}

// Opens the svg element and leaves it open: the caller appends the drawing and the closing tag.
// The title and desc IDs must match the two aria attributes, or a screen reader finds neither.
std::string start (const Chart& chart)
{
    auto& id = chart.id;
    return "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + number (width) + " " + number (height) +
           "\" width=\"100%\" role=\"img\" aria-labelledby=\"" + id + "-title\" aria-describedby=\"" + id +
           "-desc\" font-family=\"sans-serif\" font-size=\"" + number (fontSize) + "\"><title id=\"" + id +
           "-title\">" + markupText (chart.title) + "</title><desc id=\"" + id + "-desc\">" +
           markupText (description (chart)) + "</desc><rect width=\"" + number (width) + "\" height=\"" +
           number (height) + "\" fill=\"#ffffff\"/>";
}

// The grid and the value axis's numbers, the axes' names, and the labels: as many as fit side by side,
// evenly spaced, the first always.
std::string axes (const Chart& chart, const Frame& frame)
{
    std::string svg = "<g stroke=\"" + std::string (gridColour) + "\">";

    // Starts at the first step, not at 0, where the axis line drawn last takes the grid's place.
    // The loop meets top exactly, since top is a multiple of step.
    for (std::int64_t value = frame.ticks.step; value <= frame.ticks.top; value += frame.ticks.step)
        svg += "<line x1=\"" + number (frame.left) + "\" x2=\"" + number (plotRight) + "\" y1=\"" +
               number (frame.y (value)) + "\" y2=\"" + number (frame.y (value)) + "\"/>";

    svg += "</g><g class=\"ticks\" fill=\"" + std::string (textColour) + "\" text-anchor=\"end\">";

    // The numbers do include 0. Adding 0.35 of the font size lowers the baseline, so that the
    // digits sit centred on their grid line.
    for (std::int64_t value = 0; value <= frame.ticks.top; value += frame.ticks.step)
        svg += "<text class=\"tick\" x=\"" + number (frame.left - 6) + "\" y=\"" +
               number (frame.y (value) + fontSize * 0.35) + "\">" + countText (value) + "</text>";

    svg += "</g><g fill=\"" + std::string (textColour) + "\"><text class=\"axis-name\" x=\"8\" y=\"20\">" +
           markupText (chart.series) + "</text><text class=\"axis-name\" x=\"" + number ((frame.left + plotRight) / 2) +
           "\" y=\"" + number (height - 10) + "\" text-anchor=\"middle\">" + markupText (chart.labelAxis) + "</text>";

    size_t longest = 1;

    // Capped at 17, the length of a label that shortened has cut to 16 and given an ellipsis.
    for (auto& point : chart.points)
        longest = std::max (longest, std::min (charactersIn (point.label), maxAxisLabelChars + 1));

    // Ten-character dates need 10 * 8.4 + 12 = 96 units, so a plot 406 wide fits 4. For 30 points
    // the next line rounds 30 / 4 up to 8, which labels points 0, 8, 16 and 24.
    auto fitting = std::max<size_t> (1, (size_t) ((plotRight - frame.left) / (charWidth * (double) longest + 12)));
    auto every = (chart.points.size() + fitting - 1) / fitting;

    for (size_t i = 0; i < chart.points.size(); i += std::max<size_t> (1, every))
    {
        auto label = shortened (chart.points[i].label, maxAxisLabelChars);
        // Under its point, but never past the drawing's edges.
        auto half = charWidth * (double) charactersIn (label) / 2;
        // std::clamp needs a lower bound no higher than the upper one, which the middle of the
        // drawing guarantees for a label of any width. Ten characters have a half of 42, so a
        // point at 460 gets its label centred at 438.
        auto x = std::clamp (frame.x (i), std::min (half, width / 2), std::max (width - half, width / 2));
        svg += "<text class=\"label\" x=\"" + number (x) + "\" y=\"" + number (plotBottom + 20) +
               "\" text-anchor=\"middle\">" + markupText (label) + "</text>";
    }

    return svg + "</g><line stroke=\"" + axisColour + "\" x1=\"" + number (frame.left) + "\" x2=\"" +
           number (plotRight) + "\" y1=\"" + number (plotBottom) + "\" y2=\"" + number (plotBottom) + "\"/>";
}

// As a child of a bar or circle, an SVG title is that mark's own name, which browsers show as a
// tooltip.
std::string pointTitle (const ChartPoint& point)
{
    return "<title>" + markupText (point.label) + ": " + countText (point.value) + "</title>";
}
} // namespace

// The smallest step of 1, 2, 5, 10, 20, 50 and so on that covers highest in at most five steps.
// For 37, step 5 would need 8, step 10 needs 4, so the result is step 10, top 40.
Ticks ticksFor (std::int64_t highest)
{
    // The default of step 1 and top 1 keeps Frame::y from dividing by zero.
    if (highest <= 0)
        return {};

    // Needs no end condition, as the step keeps growing until five suffice: maxValue stops at step
    // 2 * 10^14 with top 10^15.
    for (std::int64_t power = 1;; power *= 10)
        for (auto times : { 1, 2, 5 })
        {
            auto step = times * power;
            // Rounds up, so top is never below highest.
            auto count = (highest + step - 1) / step;

            if (count <= 5)
                return { step, count * step };
        }
}

std::string barChartSvg (const Chart& chart)
{
    // Comes first, because frameFor, start and axes take the chart's limits for granted.
    check (chart);
    auto frame = frameFor (chart);
    auto svg = start (chart) + axes (chart, frame) + "<g class=\"bars\" fill=\"" + markColour + "\">";
    // The other 30 % of the slot is the gap between neighbouring bars.
    auto barWidth = frame.slot * 0.7;

    for (size_t i = 0; i < chart.points.size(); ++i)
    {
        // A bar hangs from its value's y down to plotBottom, so a value of 0 gives a bar of height
        // 0 that still carries its title.
        auto top = frame.y (chart.points[i].value);
        svg += "<rect class=\"bar\" x=\"" + number (frame.x (i) - barWidth / 2) + "\" y=\"" + number (top) +
               "\" width=\"" + number (barWidth) + "\" height=\"" + number (plotBottom - top) + "\">" +
               pointTitle (chart.points[i]) + "</rect>";
    }

    return svg + "</g></svg>";
}

// The labels come back as given: whoever writes them into markup must escape them, as chartTable
// does.
std::vector<ChartRow> chartRows (const Chart& chart)
{
    check (chart);
    std::vector<ChartRow> rows;

    for (auto& point : chart.points)
        rows.push_back ({ point.label, countText (point.value) });

    return rows;
}

std::string chartTable (const Chart& chart)
{
    auto html = "<table class=\"chart-table\" id=\"" + chart.id + "-table\"><caption>" + markupText (chart.title) +
                "</caption><thead><tr><th scope=\"col\">" + markupText (chart.labelAxis) + "</th><th scope=\"col\">" +
                markupText (chart.series) + "</th></tr></thead><tbody>";

    // chartRows runs check, so a chart that breaks the limits throws here and the head built above
    // is dropped with it. The value needs no escaping, being digits and commas.
    for (auto& row : chartRows (chart))
        html += "<tr><th scope=\"row\">" + markupText (row.label) + "</th><td>" + row.value + "</td></tr>";

    return html + "</tbody></table>";
}

std::string countText (std::int64_t value)
{
    auto digits = std::to_string (value < 0 ? -value : value);

    // Works from the right: 1234567 gets a comma at 4, then at 1, and at -2 the loop ends, which
    // is why the index is signed. With three digits it starts at 0, so no comma leads the number.
    for (auto at = (std::ptrdiff_t) digits.size() - 3; at > 0; at -= 3)
        digits.insert ((size_t) at, ",");

    // The sign is added last, so that it is not counted among the digits.
    return (value < 0 ? "-" : "") + digits;
}

std::string markupText (const std::string& text)
{
    // Checked before the loop, which then may look two bytes ahead of a 0xef lead and copy the
    // bytes of longer characters unchanged.
    if (! rsahex::isUtf8 (text))
        throw std::invalid_argument ("text to draw is UTF-8");

    std::string result;

    for (size_t at = 0; at < text.size(); ++at)
    {
        auto c = (unsigned char) text[at];
        // U+FFFE and U+FFFF, which XML cannot hold either.
        auto notCharacter = c == 0xef && text.compare (at, 2, "\xef\xbf") == 0 && (unsigned char) text[at + 2] >= 0xbe;

        // Tab, line feed and carriage return are the control characters below 0x20 that XML
        // allows.
        if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || notCharacter)
        {
            result += "\xef\xbf\xbd";
            // Skips two of the three bytes; the loop's own step skips the lead.
            at += notCharacter ? 2 : 0;
            continue;
        }

        // Both quotes are replaced too, so the result also fits inside an attribute's value.
        switch (c)
        {
            case '&':
                result += "&amp;";
                break;
            case '<':
                result += "&lt;";
                break;
            case '>':
                result += "&gt;";
                break;
            case '"':
                result += "&quot;";
                break;
            case '\'':
                result += "&#39;";
                break;
            default:
                result += (char) c;
        }
    }

    return result;
}
} // namespace drawing
