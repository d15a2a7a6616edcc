// What the page tests share: Debian's chromium driven by playwright-core, a line for each check, and
// for each page, at a phone's width and at a desktop's, axe-core's accessibility rules, the layout's
// checks and a screenshot.
// SPDX-License-Identifier: AGPL-3.0-or-later
const { chromium } = require("playwright-core");
const fs = require("fs");
const path = require("path");

const axeSource = fs.readFileSync(require.resolve("axe-core/axe.min.js"), "utf8");

// In the page: each date (YYYY-MM-DD), each of the texts given and each button's label that the
// layout shows on more than one line, measured as the rectangles of its range, one a line.
function brokenTexts(texts) {
    const broken = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);

    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        const found = [...node.textContent.matchAll(/[0-9]{4}-[0-9]{2}-[0-9]{2}/g)].map((m) => [m.index, m[0]]);

        for (const text of texts)
            for (let at = node.textContent.indexOf(text); at >= 0; at = node.textContent.indexOf(text, at + 1))
                found.push([at, text]);

        for (const [at, text] of found) {
            const range = document.createRange();
            range.setStart(node, at);
            range.setEnd(node, at + text.length);

            if (range.getClientRects().length > 1)
                broken.push(text);
        }
    }

    // A button's label is one line too.
    for (const button of document.querySelectorAll("button")) {
        const range = document.createRange();
        range.selectNodeContents(button);

        if (range.getClientRects().length > 1)
            broken.push(button.textContent);
    }

    return broken;
}

// Runs steps (page, check, accessible) in a new browser, its window width pixels wide, and exits 1
// when a check failed.
async function run(shots, steps, width = 390) {
    let failed = false;

    const check = (ok, what) => {
        console.log((ok ? "ok " : "FAILED ") + what);
        failed = failed || !ok;
    };

    // Each page at a phone's width and at a desktop's: axe-core's rules, every date and each text of
    // unbroken on one line, nothing wider than the screen, and a screenshot NAME-WIDTH.png when there
    // is a folder for them.
    const accessible = async (page, name, unbroken = []) => {
        const size = page.viewportSize();
        await page.addScriptTag({ content: axeSource });

        for (const width of [390, 1280]) {
            await page.setViewportSize({ width, height: 844 });
            const at = name + " at " + width + " px";
            const result = await page.evaluate(() => axe.run());
            const serious = result.violations.filter((v) => v.impact === "serious" || v.impact === "critical");
            check(serious.length === 0, at + " has no serious accessibility violation " +
                                        serious.map((v) => v.id).join(" "));
            const broken = await page.evaluate(brokenTexts, unbroken);
            check(broken.length === 0, at + " breaks no date, short ID or button across lines " + broken.join(" "));
            const wide = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
            check(wide <= 0, at + " is no wider than the screen " + (wide > 0 ? "(" + wide + " px more)" : ""));

            if (shots)
                await page.screenshot({ path: path.join(shots, name + "-" + width + ".png"), fullPage: true });
        }

        await page.setViewportSize(size);
    };

    const browser = await chromium.launch({
        executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
        args: ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
               "--disable-component-update", "--disable-sync"],
    });
    // The CSP is let pass only so that axe-core can be put in the page.
    const context = await browser.newContext({ viewport: { width, height: 844 }, bypassCSP: true,
                                               acceptDownloads: true });

    try {
        await steps(await context.newPage(), check, accessible);
    } catch (error) {
        check(false, String(error));
    }

    await browser.close();
    process.exit(failed ? 1 : 0);
}

module.exports = { run };
