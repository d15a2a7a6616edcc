// The set-password page in a real browser (Debian's chromium, driven by playwright-core): the form
// as a customer fills it on a phone, a mismatch told, the password set, the link then used up, and
// axe-core's accessibility rules on each page. Arguments: LINK PASSWORD SCREENSHOT_FOLDER.
// Prints one line a check; exits 1 when one fails.
// SPDX-License-Identifier: AGPL-3.0-or-later
const { run } = require("./browser");

const [link, password, shots] = process.argv.slice(2);

run(shots, async (page, check, accessible) => {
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
});
