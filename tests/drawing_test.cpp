// The pages' drawings read back by independent readers: the charts and their tables by Python's XML
// parser, the QR codes by Debian's zbarimg from a PNG that librsvg's rsvg-convert draws, and a page
// of charts in Debian's chromium with axe-core's rules at a phone's width and a desktop's.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "qr_code.h"
#include "svg_chart.h"
#include "unlock_server_process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <regex>
#include <sys/stat.h>

namespace
{
using drawing::Chart;
using nlohmann::json;

void writeFile (const std::string& path, const std::string& text)
{
    std::ofstream (path, std::ios::binary) << text;
}

// What svg_facts.py reads in the drawing; null when Python's parser refused it.
json factsOf (const std::string& markup)
{
    ScratchFolder folder;
    writeFile (folder.path + "/drawing.xml", markup);
    auto read = runProgram ("/usr/bin/python3", { RSAHEX_SVG_FACTS, folder.path + "/drawing.xml" });
    EXPECT_EQ (read.status, 0) << read.err << markup;
    return read.status == 0 ? json::parse (read.out) : json();
}

std::vector<std::string> textsOf (const json& facts, const std::string& kind)
{
    std::vector<std::string> texts;

    for (auto& text : facts["texts"][kind])
        texts.push_back (text["text"]);

    return texts;
}

Chart chartOf (std::vector<std::int64_t> values)
{
    Chart chart { "licences", "Licences made in the last days", "Licences", "Day", {} };

    for (size_t i = 0; i < values.size(); ++i)
        chart.points.push_back ({ "2026-12-" + std::to_string (10 + i), values[i] });

    return chart;
}

// Each series drawn as bars: one bar a value on one baseline, its height the value over the axis's
// top times the plot's height, the axis in steps of 1, 2 or 5 (the expected numbers are worked out by
// hand), and the title and a description naming the series and its extremes, which the root names
// for a screen reader.
TEST (Charts, BarsAreAsHighAsTheirValuesOnAnAxisOfRoundSteps)
{
    struct Case
    {
        std::vector<std::int64_t> values;
        std::vector<std::string> ticks, described; // the axis's numbers; words the description holds
    };

    const Case cases[] = {
        { { 3, 0, 7, 42, 1 },
          { "0", "10", "20", "30", "40", "50" },
          { "Licences by Day", "Highest 42 on 2026-12-13", "lowest 0 on 2026-12-11", "total 53" } },
        { { 7, 6 }, { "0", "2", "4", "6", "8" }, { "Highest 7 on 2026-12-10", "lowest 6 on 2026-12-11" } },
        { { 0, 0, 0 }, { "0", "1" }, { "Highest 0", "lowest 0", "total 0" } },
        { { 5 }, { "0", "1", "2", "3", "4", "5" }, { "1 value: 5 on 2026-12-10" } },
        { { 1'000'000'000'000'000, 450'000'000'000'000, 1 },
          { "0", "200,000,000,000,000", "400,000,000,000,000", "600,000,000,000,000", "800,000,000,000,000",
            "1,000,000,000,000,000" },
          { "Highest 1,000,000,000,000,000 on 2026-12-10", "lowest 1 on 2026-12-12" } },
        { {}, { "0", "1" }, { "Licences: no values." } },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (::testing::PrintToString (c.values));
        auto facts = factsOf (drawing::barChartSvg (chartOf (c.values)));
        ASSERT_TRUE (facts.is_object());
        EXPECT_EQ (facts["attributes"]["role"], "img");
        EXPECT_EQ (facts["attributes"]["viewBox"], "0 0 480 280");
        EXPECT_EQ (facts["attributes"]["width"], "100%");
        EXPECT_EQ (facts["title"], "Licences made in the last days");
        EXPECT_EQ (facts["labelled"], facts["title"]);
        EXPECT_EQ (facts["described"], facts["desc"]);

        for (auto& words : c.described)
            EXPECT_NE (facts["desc"].get<std::string>().find (words), std::string::npos) << facts["desc"];

        EXPECT_EQ (textsOf (facts, "tick"), c.ticks);
        EXPECT_EQ (textsOf (facts, "axis-name"), (std::vector<std::string> { "Licences", "Day" }));
        auto& bars = facts["bars"];
        ASSERT_EQ (bars.size(), c.values.size());
        ASSERT_EQ (facts["baseline"].size(), 1u);
        double baseline = facts["baseline"][0], top = facts["grid"].back();
        double axisTop = std::stod (std::regex_replace (c.ticks.back(), std::regex (","), ""));

        for (size_t i = 0; i < bars.size(); ++i)
        {
            EXPECT_NEAR ((double) bars[i]["y"] + (double) bars[i]["height"], baseline, 0.01);
            EXPECT_NEAR (bars[i]["height"], (baseline - top) * (double) c.values[i] / axisTop, 0.01);
            EXPECT_GT (bars[i]["width"], 0.0);

            if (i > 0)
                EXPECT_GT (bars[i]["x"], (double) bars[i - 1]["x"] + (double) bars[i - 1]["width"]);
        }
    }
}

// Labels, titles and names with XML's special characters and characters XML cannot hold: the chart
// and the table stay well-formed and show the text as it was, with U+FFFD for what cannot be shown; a label too long
// for the axis is cut there, whole in the table and the bar's own title.
TEST (Charts, AnyTextIsShownAsItWasAndNeverBecomesMarkup)
{
    const std::string odd = "<b>Tom & \"Jerry's\"</b>", foreign = "Zoë 東京 😀",
                      longLabel = "A very long label for one day";
    Chart chart { "odd", odd + " chart", "Sales & refunds", "Day <local>", {} };
    chart.points = { { odd, 1 },
                     { foreign, 2 },
                     { "bell\x07 tab\tend", 3 },
                     { "not \xef\xbf\xbe\xef\xbf\xbf\x1b[0m", 4 },
                     { longLabel, 5 } };
    const std::vector<std::string> shown = { odd, foreign, "bell\xef\xbf\xbd tab\tend",
                                             "not \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd[0m", longLabel };

    {
        auto svg = drawing::barChartSvg (chart);
        auto facts = factsOf (svg);
        ASSERT_TRUE (facts.is_object());
        EXPECT_EQ (facts["title"], odd + " chart");
        EXPECT_EQ (textsOf (facts, "axis-name"), (std::vector<std::string> { "Sales & refunds", "Day <local>" }));
        auto labels = textsOf (facts, "label");
        ASSERT_FALSE (labels.empty());
        EXPECT_EQ (labels[0], odd.substr (0, 16) + "…");
        EXPECT_EQ (svg.find ("<b>"), std::string::npos);
        EXPECT_NE (facts["desc"].get<std::string>().find ("Highest 5 on " + longLabel), std::string::npos);
    }

    auto table = factsOf (drawing::chartTable (chart));
    ASSERT_TRUE (table.is_object());
    EXPECT_EQ (table["tag"], "table");
    EXPECT_EQ (table["caption"], odd + " chart");
    EXPECT_EQ (table["head"], (std::vector<std::string> { "Day <local>", "Sales & refunds" }));
    ASSERT_EQ (table["rows"].size(), shown.size());

    for (size_t i = 0; i < shown.size(); ++i)
        EXPECT_EQ (table["rows"][i], (std::vector<std::string> { shown[i], std::to_string (i + 1) }));
}

// However many points, the labels shown on the axis never overlap nor pass the drawing's edges: 30
// days, 12 months and the most points a chart takes; the first label is always shown.
TEST (Charts, LabelsOnTheAxisNeverOverlap)
{
    for (size_t count : { 12u, 30u, 366u, 1000u })
    {
        SCOPED_TRACE (count);
        Chart chart { "c", "Busy", "Activations", count == 12 ? "Month" : "Day", {} };

        for (size_t i = 0; i < count; ++i)
            chart.points.push_back (
                { count == 12 ? std::string ("Sep") : "2026-12-" + std::to_string (100 + i % 31).substr (1),
                  (std::int64_t) (i % 3) });

        auto facts = factsOf (drawing::barChartSvg (chart));
        ASSERT_TRUE (facts.is_object());
        auto& labels = facts["texts"]["label"];
        ASSERT_FALSE (labels.empty());
        EXPECT_EQ (labels[0]["text"], chart.points[0].label);
        EXPECT_EQ (facts["bars"].size(), count);
        // 14 units of text, each character at most 0.6 of it wide in a sans-serif face.
        auto widthOf = [] (const json& label) { return label["text"].get<std::string>().size() * 14 * 0.6; };

        for (size_t i = 1; i < labels.size(); ++i)
            EXPECT_GE ((double) labels[i]["x"] - (double) labels[i - 1]["x"],
                       (widthOf (labels[i]) + widthOf (labels[i - 1])) / 2)
                << labels[i - 1] << labels[i];

        EXPECT_GE ((double) labels[0]["x"] - widthOf (labels[0]) / 2, 0);
        EXPECT_LE ((double) labels.back()["x"] + widthOf (labels.back()) / 2, 480);
    }
}

// What no chart can show is refused before anything is drawn.
TEST (Charts, RefusesWhatItCannotShow)
{
    auto tooMany = chartOf (std::vector<std::int64_t> (1001, 1));
    auto badId = chartOf ({ 1 });
    badId.id = "a\" onload=\"x";
    auto longTitle = chartOf ({ 1 }), longLabel = chartOf ({ 1 }), brokenLabel = chartOf ({ 1 }),
         brokenName = chartOf ({ 1 });
    longTitle.title.assign (201, 'x');
    longLabel.points[0].label.assign (201, 'x');
    brokenLabel.points[0].label = "bad \xff\xc0\x80 bytes";
    brokenName.series = "\xed\xa0\x80"; // a UTF-16 surrogate

    for (auto& chart : { chartOf ({ -1 }), chartOf ({ 1'000'000'000'000'001 }), tooMany, badId, longTitle, longLabel,
                         brokenLabel, brokenName })
    {
        EXPECT_THROW (drawing::barChartSvg (chart), std::invalid_argument);
        EXPECT_THROW (drawing::chartTable (chart), std::invalid_argument);
    }

    EXPECT_NO_THROW (drawing::barChartSvg (chartOf (std::vector<std::int64_t> (1000, 1'000'000'000'000'000))));
}

// The text zbarimg reads in the code as rsvg-convert draws it at PIXELS a side.
Outcome decoded (const std::string& svg, int pixels)
{
    ScratchFolder folder;
    writeFile (folder.path + "/code.svg", svg);
    auto drawn = runProgram ("/usr/bin/rsvg-convert", { "-w", std::to_string (pixels), "-o", folder.path + "/code.png",
                                                        folder.path + "/code.svg" });
    EXPECT_EQ (drawn.status, 0) << drawn.err;
    return runProgram ("/usr/bin/zbarimg",
                       { "--quiet", "--raw", "-Sdisable", "-Sqrcode.enable", folder.path + "/code.png" });
}

// An otpauth URI as a phone's camera sees it on the page, ASCII and not: zbarimg reads back exactly the
// text, the dark modules are one path with four light modules all around them, and the size of the
// code is that of level M: 100 bytes take version 6 (41 modules) at M, where L takes 5 and Q takes 8.
TEST (QrCodes, ReadBackAsTheTextAtLevelMWithAQuietZone)
{
    struct Case
    {
        std::string text;
        int modules; // 0: not checked
    };

    const Case cases[] = {
        { "otpauth://totp/Example%20Shop:ann%40example.com?secret=JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP&"
          "issuer=Example%20Shop&algorithm=SHA1&digits=6&period=30",
          0 },
        { "otpauth://totp/Zoë Café:zoë@example.com?secret=GEZDGNBVGY3TQOJQ&issuer=東京の店", 0 },
        { std::string (100, 'a'), 41 },
        { "x", 21 },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.text);
        auto svg = drawing::qrCodeSvg (c.text, "Code to scan <with> your app");
        auto read = decoded (svg, 400);
        EXPECT_EQ (read.status, 0) << read.err;
        EXPECT_EQ (read.out, c.text + "\n");

        auto facts = factsOf (svg);
        ASSERT_TRUE (facts.is_object());
        EXPECT_EQ (facts["attributes"]["role"], "img");
        EXPECT_EQ (facts["title"], "Code to scan <with> your app");
        EXPECT_EQ (facts["paths"], 1);
        ASSERT_TRUE (facts["modules"].is_object()) << svg;
        ASSERT_TRUE (facts["modules"]["understood"]) << svg;
        auto& box = facts["modules"];
        int side = box["right"].get<int>() - box["left"].get<int>();
        EXPECT_EQ (box["bottom"].get<int>() - box["top"].get<int>(), side);
        EXPECT_EQ (box["left"], 4);
        EXPECT_EQ (box["top"], 4);
        EXPECT_EQ (facts["attributes"]["viewBox"],
                   "0 0 " + std::to_string (side + 8) + " " + std::to_string (side + 8));

        if (c.modules != 0)
            EXPECT_EQ (side, c.modules);
    }
}

// A text longer than any code holds is refused, and the refusal names none of it; an empty text and a
// title that is no UTF-8 are refused too.
TEST (QrCodes, RefusesAnEmptyTextAndOneTooLongWithoutShowingIt)
{
    const std::string secret = "otpauth://totp/a?secret=" + std::string (3000, 'Q');

    try
    {
        drawing::qrCodeSvg (secret, "Code");
        ADD_FAILURE() << "a code of 3,024 bytes";
    }
    catch (const std::invalid_argument& refusal)
    {
        EXPECT_EQ (std::string (refusal.what()).find ("QQ"), std::string::npos) << refusal.what();
    }

    EXPECT_THROW (drawing::qrCodeSvg ("", "Code"), std::invalid_argument);
    EXPECT_THROW (drawing::qrCodeSvg ("x", "bad \xff"), std::invalid_argument);
    // The most bytes a code of version 40 at level M holds, and one more.
    EXPECT_NO_THROW (drawing::qrCodeSvg (std::string (2331, 'Q'), "Code"));
    EXPECT_THROW (drawing::qrCodeSvg (std::string (2332, 'Q'), "Code"), std::invalid_argument);
}

// A page of the charts and their tables, and a QR code, in Debian's chromium at 390 and 1280 pixels:
// axe-core's rules, nothing wider than the screen, the charts' text readable on a phone, screenshots,
// and the QR code as chromium shows it on a phone read back by zbarimg.
TEST (Charts, APageOfChartsInTheBrowser)
{
    Chart days { "days", "Licences made in the last 30 days", "Licences", "Day", {} };

    for (int i = 0; i < 30; ++i)
        days.points.push_back ({ "2026-" + std::string (i < 11 ? "11-" : "12-") +
                                     std::to_string (100 + (i < 11 ? 20 + i : i - 10)).substr (1),
                                 (i * 37 + 11) % 23 });

    Chart months { "months", "Purchases & refunds in the last 12 months", "Purchases", "Month", {} };
    const char* names[] = { "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec" };

    for (int i = 0; i < 12; ++i)
        months.points.push_back ({ names[i], 1200 + i * i * 300 });

    const std::string uri = "otpauth://totp/Shop:ann%40example.com?secret=JBSWY3DPEHPK3PXP&issuer=Shop";
    auto figure = [] (const std::string& svg, const std::string& table)
    { return "<figure>" + svg + table + "</figure>"; };
    auto page = "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
                "content=\"width=device-width, initial-scale=1\"><title>Overview</title><style>"
                "body { font-family: sans-serif; margin: 0; } main { max-width: 40rem; margin: 0 auto; padding: 1rem; }"
                "figure { margin: 0 0 2rem; } table { border-collapse: collapse; margin-top: 0.5rem; }"
                "caption { text-align: left; font-weight: bold; } th, td { padding: 0.1rem 0.6rem; }"
                "td { text-align: right; } .code { max-width: 12rem; }"
                "</style></head><body><main><h1>Overview</h1>" +
                figure (drawing::barChartSvg (days), drawing::chartTable (days)) +
                figure (drawing::barChartSvg (months), drawing::chartTable (months)) + "<div class=\"code\">" +
                drawing::qrCodeSvg (uri, "Code to scan") + "</div></main></body></html>";
    ScratchFolder folder;
    writeFile (folder.path + "/charts.html", page);
    auto shots = std::string (RSAHEX_SCREENSHOTS);
    mkdir (shots.c_str(), 0755);
    auto browser = runProgram (RSAHEX_NODE,
                               { std::string (RSAHEX_NPM_DIR) + "/chart-page.js",
                                 "file://" + folder.path + "/charts.html", shots, folder.path + "/code.png" },
                               120);
    EXPECT_EQ (browser.status, 0) << browser.out << browser.err;
    auto read = runProgram ("/usr/bin/zbarimg", { "--quiet", "--raw", folder.path + "/code.png" });
    EXPECT_EQ (read.out, uri + "\n") << read.err;
}
} // namespace
