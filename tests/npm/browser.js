// What the page tests share: Debian's chromium driven by playwright-core on a phone-sized screen,
// a line for each check, and axe-core's accessibility rules and a screenshot for each page.
const { chromium } = require("playwright-core");
const fs = require("fs");
const path = require("path");

const axeSource = fs.readFileSync(require.resolve("axe-core/axe.min.js"), "utf8");

// Runs steps (page, check, accessible) in a new browser, and exits 1 when a check failed.
async function run(shots, steps) {
    let failed = false;

    const check = (ok, what) => {
        console.log((ok ? "ok " : "FAILED ") + what);
        failed = failed || !ok;
    };

    const accessible = async (page, name) => {
        await page.addScriptTag({ content: axeSource });
        const result = await page.evaluate(() => axe.run());
        const serious = result.violations.filter((v) => v.impact === "serious" || v.impact === "critical");
        check(serious.length === 0,
              name + " has no serious accessibility violation " + serious.map((v) => v.id).join(" "));
        await page.screenshot({ path: path.join(shots, name + ".png"), fullPage: true });
    };

    const browser = await chromium.launch({
        executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
        args: ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
               "--disable-component-update", "--disable-sync"],
    });
    // The CSP is let pass only so that axe-core can be put in the page.
    const context = await browser.newContext({ viewport: { width: 390, height: 844 }, bypassCSP: true,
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
