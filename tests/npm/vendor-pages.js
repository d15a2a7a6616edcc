// The vendor's names on the customer's pages in a real browser (Debian's chromium, driven by
// playwright-core): its name and logo at the top of each page, fetched from the server alone, the
// support contact at the foot, the product's display name as text, and the contact on a revoked
// licence; axe-core's rules and a screenshot on each page.
// node vendor-pages.js BASE_URL EMAIL PASSWORD SCREENSHOT_FOLDER VENDOR PRODUCT SUPPORT_EMAIL SUPPORT_URL
// Prints one line a check; exits 1 when one fails.
// SPDX-License-Identifier: AGPL-3.0-or-later
const { run } = require("./browser");

const [base, email, password, shots, vendor, product, supportEmail, supportUrl] = process.argv.slice(2);

run(shots, async (page, check, accessible) => {
    const hosts = new Set();
    page.on("request", (request) => hosts.add(new URL(request.url()).host));

    const named = async (what) => {
        check((await page.textContent("header")) === vendor, what + " is headed by the vendor's name as text");
        const logo = page.locator("header img");
        check((await logo.count()) === 1, what + " has the logo");
        check(await logo.evaluate((img) => img.complete && img.naturalWidth > 0), what + "'s logo is shown");
        const help = page.locator("footer a[href='mailto:" + supportEmail + "']");
        check((await help.count()) === 1 && (await help.textContent()) === supportEmail,
              what + " has the support address at its foot");
        check((await page.locator("footer a[href='" + supportUrl + "']").count()) === 1,
              what + " has the support page at its foot");
    };

    await page.goto(base + "/account");
    check((await page.title()) === "Sign in", "the account sends a stranger to sign in");
    await named("the sign-in page");
    await accessible(page, "vendor-sign-in");

    await page.fill("#email", email);
    await page.fill("#password", password);
    await Promise.all([page.waitForNavigation(), page.click("button[type=submit]")]);
    check((await page.title()) === "Your licences", "signed in, the licences");
    await named("the licences page");
    check((await page.textContent("h2")) === product, "the product's display name is shown as text");
    check((await page.locator("main b, header b").count()) === 0, "no name became markup");
    const section = page.locator("section");
    check((await section.textContent()).includes("Revoked."), "the licence is revoked");
    check((await section.locator(".reason").textContent()) === "The vendor's reason: Refunded <i>twice</i> & \"closed\"",
          "the revocation's reason is shown as text");
    check((await page.locator("main i").count()) === 0, "the reason became no markup");
    check((await section.locator("a[href='mailto:" + supportEmail + "']").count()) === 1,
          "the revoked licence names the support address");
    check((await section.locator("a[href='" + supportUrl + "']").count()) === 1,
          "the revoked licence links the support page");
    await accessible(page, "vendor-licences-revoked");

    check(hosts.size === 1 && hosts.has(new URL(base).host),
          "every request went to the server itself: " + [...hosts].join(" "));
});
