// The set-password page in a real browser (Debian's chromium, driven by playwright-core): the form
// as a customer fills it on a phone, a mismatch told, the password set, the link then used up, and
// axe-core's accessibility rules on each page. Arguments: LINK PASSWORD SCREENSHOT_FOLDER.
// Prints one line a check; exits 1 when one fails.
const { chromium } = require("playwright-core");
const fs = require("fs");
const path = require("path");

const [link, password, shots] = process.argv.slice(2);
const axeSource = fs.readFileSync(require.resolve("axe-core/axe.min.js"), "utf8");
let failed = false;

function check(ok, what) {
    console.log((ok ? "ok " : "FAILED ") + what);
    failed = failed || !ok;
}

async function accessible(page, name) {
    await page.addScriptTag({ content: axeSource });
    const result = await page.evaluate(() => axe.run());
    const serious = result.violations.filter((v) => v.impact === "serious" || v.impact === "critical");
    check(serious.length === 0, name + " has no serious accessibility violation " + serious.map((v) => v.id).join(" "));
    await page.screenshot({ path: path.join(shots, name + ".png"), fullPage: true });
}

(async () => {
    const browser = await chromium.launch({
        executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
        args: ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
               "--disable-component-update", "--disable-sync"],
    });
    // A phone's screen; the CSP is let pass only so that axe-core can be put in the page.
    const context = await browser.newContext({ viewport: { width: 390, height: 844 }, bypassCSP: true });
    const page = await context.newPage();

    try {
        let response = await page.goto(link);
        check(response.status() === 200, "the link opens the form");
        check((await page.title()) === "Set your password", "the form's title");
        await accessible(page, "password-form");

        await page.fill("#password", password);
        await page.fill("#confirm", password + "x");
        await Promise.all([page.waitForNavigation(), page.click("button[type=submit]")]);
        check((await page.textContent("[role=alert]")) === "The two passwords differ.", "a mismatch is told");
        await accessible(page, "password-mismatch");

        await page.fill("#password", password);
        await page.fill("#confirm", password);
        await Promise.all([page.waitForNavigation(), page.click("button[type=submit]")]);
        check((await page.title()) === "Your password is set", "the password is set");
        await accessible(page, "password-set");

        response = await page.goto(link);
        check(response.status() === 410, "the link works once");
        check((await page.title()) === "This link no longer works", "a used link says so");
        await accessible(page, "link-used");
    } catch (error) {
        check(false, String(error));
    }

    await browser.close();
    process.exit(failed ? 1 : 0);
})();
