// A page of charts drawn on the server, their tables and a QR code, in a real browser (Debian's
// chromium, driven by playwright-core): each drawing named for a screen reader, the charts' text
// readable at a phone's width, axe-core's rules and a screenshot at 390 and 1280 pixels.
// node chart-page.js PAGE_URL SCREENSHOT_FOLDER
// Prints one line a check; exits 1 when one fails.
const { run } = require("./browser");

const [url, shots] = process.argv.slice(2);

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

    await accessible(page, "charts");
});
