// A page of charts drawn on the server, their tables and a QR code, in a real browser (Debian's
// chromium, driven by playwright-core): each drawing named for a screen reader, the charts' text
// readable at a phone's width, their colours' contrast, axe-core's rules and a screenshot at 390 and 1280 pixels.
// node chart-page.js PAGE_URL SCREENSHOT_FOLDER QR_PNG
// QR_PNG is where the page's QR code goes as chromium shows it at a phone's width, for a decoder to read.
// Prints one line a check; exits 1 when one fails.
// SPDX-License-Identifier: AGPL-3.0-or-later
const { run } = require("./browser");

const [url, shots, code] = process.argv.slice(2);

run(shots, async (page, check, accessible) => {
    await page.goto(url);

    for (const width of [390, 1280]) {
        await page.setViewportSize({ width, height: 844 });
        const drawings = await page.evaluate(() => [...document.querySelectorAll("svg")].map((svg) => {
            const box = svg.getBoundingClientRect();
            const labelled = document.getElementById(svg.getAttribute("aria-labelledby") || "");
            return { name: labelled ? labelled.textContent : svg.querySelector(":scope > title").textContent,
                     width: box.width, height: box.height, viewBox: svg.viewBox.baseVal.width };
        }));
        check(drawings.length === 3, "the page has its three drawings at " + width + " px");

        for (const drawing of drawings) {
            check(drawing.name.length > 0, drawing.name + " is named");
            check(drawing.height > 0 && drawing.width <= width, drawing.name + " fits " + width + " px");
        }

        // Text of 14 units in a chart of 480 is shown at 10 pixels or more.
        for (const chart of drawings.slice(0, 2))
            check(chart.width / chart.viewBox * 14 >= 10,
                  chart.name + "'s text is shown at " + (chart.width / chart.viewBox * 14).toFixed(1) + " px");
    }

    // axe-core leaves what is inside an image alone: the contrast of the charts' text (4.5:1) and
    // marks (3:1) against their own background, by WCAG's formula, from the colours chromium paints.
    const contrasts = await page.evaluate(() => {
        const luminance = (colour) => {
            const [r, g, b] = colour.match(/[0-9.]+/g).slice(0, 3).map((c) => {
                const s = Number(c) / 255;
                return s <= 0.04045 ? s / 12.92 : Math.pow((s + 0.055) / 1.055, 2.4);
            });
            return 0.2126 * r + 0.7152 * g + 0.0722 * b;
        };
        const ratio = (a, b) => {
            const [x, y] = [luminance(a), luminance(b)].sort((p, q) => q - p);
            return (x + 0.05) / (y + 0.05);
        };
        const found = [];

        for (const svg of [...document.querySelectorAll("svg")].slice(0, 2)) {
            const background = getComputedStyle(svg.querySelector("rect")).fill;

            for (const text of svg.querySelectorAll("text"))
                found.push({ what: "text " + text.textContent, least: 4.5,
                             ratio: ratio(getComputedStyle(text).fill, background) });

            for (const mark of svg.querySelectorAll(".bar, .point"))
                found.push({ what: "mark", least: 3, ratio: ratio(getComputedStyle(mark).fill, background) });

            for (const line of svg.querySelectorAll(".line"))
                found.push({ what: "line", least: 3, ratio: ratio(getComputedStyle(line).stroke, background) });
        }

        return found;
    });
    check(contrasts.length > 0, "the charts' colours are measured");

    for (const c of contrasts.filter((c) => c.ratio < c.least))
        check(false, c.what + " has a contrast of " + c.ratio.toFixed(2) + ", under " + c.least);

    await page.setViewportSize({ width: 390, height: 844 });
    await page.locator(".code svg").screenshot({ path: code });
    await accessible(page, "charts");
});
