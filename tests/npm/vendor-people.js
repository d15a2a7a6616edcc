// A vendor user's way in, in a real browser (Debian's chromium, driven by playwright-core): the link
// of the set-password mail, the password typed twice, then the sign-in and the second step's set-up
// from the secret the page shows (oathtool's codes). Without a link, the sign-in alone, which must
// set up a second step again (after vendor user reset) with a secret other than the one given.
// node vendor-people.js BASE_URL LINK_PATH|- EMAIL PASSWORD SCREENSHOT_FOLDER [OLD_SECRET]
// Prints one line a check and "secret: S"; exits 1 when one fails.
// SPDX-License-Identifier: AGPL-3.0-or-later
const { run } = require("./browser");
const { signInVendor } = require("./vendor-session");

const [base, link, email, password, shots, oldSecret] = process.argv.slice(2);

run(shots, async (page, check, accessible) => {
    if (link !== "-") {
        await page.goto(base + link);
        check((await page.title()) === "Set your password", "the mail's link opens the set-password page");
        check((await page.textContent("strong")) === email, "the page names the vendor user");
        await accessible(page, "dashboard-set-password");
        await page.fill("#password", password);
        await page.fill("#confirm", password + " but not the same");
        await page.click("button[type=submit]");
        check((await page.textContent(".problem")) === "The two passwords differ.", "two passwords that differ are refused");
        await page.fill("#password", password);
        await page.fill("#confirm", password);
        await page.click("button[type=submit]");
        check((await page.title()) === "Your password is set", "the password is set");
        await accessible(page, "dashboard-password-set");
        await page.click("a[href='/vendor/sign-in']");
        check((await page.title()) === "Vendor sign-in", "and the page leads to the sign-in");
        await page.goto(base + link);
        check((await page.title()) === "The link has been used or has expired", "the link, used, opens nothing");
    }

    // signInVendor takes a secret only from the set-up page.
    const user = { email, password };
    const signedIn = await signInVendor(page, base, user);
    check(user.secret !== undefined, "the sign-in sets up the second step");
    check(signedIn, "the set-up's code signs in, and the dashboard shows");
    check(user.secret !== oldSecret, "with a secret of its own: " + user.secret);
    console.log("secret: " + user.secret);
});
