// The vendor's sign-in in a real browser (Debian's chromium, driven by playwright-core): a password,
// then the TOTP set-up on the first sign-in, the codes made by oathtool from the secret the page
// shows; a wrong code and a used one refused, a recovery code good once; a POST without the session's
// form token refused; and a customer's session and a vendor's each worth nothing to the other's pages.
// node vendor-sign-in.js BASE_URL EMAIL PASSWORD SCREENSHOT_FOLDER CUSTOMER_EMAIL CUSTOMER_PASSWORD
// Prints one line a check; exits 1 when one fails.
// SPDX-License-Identifier: AGPL-3.0-or-later
const { execFileSync } = require("child_process");
const { run } = require("./browser");

const [base, email, password, shots, customerEmail, customerPassword] = process.argv.slice(2);

// The code oathtool computes for the secret, at now and the seconds given.
const totp = (secret, seconds = 0) =>
    execFileSync("oathtool", ["--totp", "-b", "-N", "@" + (Math.floor(Date.now() / 1000) + seconds), secret])
        .toString().trim();

run(shots, async (page, check, accessible) => {
    const title = async () => page.title();

    const signIn = async (withPassword) => {
        await page.goto(base + "/vendor");
        await page.fill("#email", email);
        await page.fill("#password", withPassword);
        await page.click("button[type=submit]");
    };

    const enter = async (code) => {
        await page.fill("#code", code);
        await page.click("button[type=submit]");
    };

    const signOut = async () => {
        await page.goto(base + "/vendor");
        await page.click("text=Sign out");
        check((await title()) === "Vendor sign-in", "signing out leads to the sign-in");
    };

    await page.goto(base + "/vendor");
    check((await title()) === "Vendor sign-in", "the overview sends a stranger to sign in");
    await accessible(page, "dashboard-sign-in");

    await signIn("not the password");
    check((await page.textContent(".problem")) === "The e-mail address or the password is wrong.",
          "a wrong password is refused");

    await signIn(password);
    check((await title()) === "Set up your second step", "the first sign-in leads to the TOTP set-up");
    await page.goto(base + "/vendor");
    check((await title()) === "Set up your second step", "no overview before the set-up");
    await page.goto(base + "/vendor/set-up");
    const secret = (await page.textContent("#secret")).trim();
    const uri = (await page.textContent("#uri")).trim();
    check(/^[A-Z2-7]{32}$/.test(secret), "the secret is 20 bytes in base32: " + secret);
    const parsed = new URL(uri);
    check(parsed.protocol === "otpauth:" && parsed.host === "totp" &&
          decodeURIComponent(parsed.pathname) === "/rsahex:" + email && parsed.searchParams.get("secret") === secret &&
          parsed.searchParams.get("issuer") === "rsahex", "the otpauth URI holds the secret and the address: " + uri);
    await accessible(page, "dashboard-set-up", [secret]);

    await enter(totp(secret, -300));
    check((await title()) === "Set up your second step" && (await page.locator(".problem").count()) === 1,
          "the set-up refuses a code of five minutes ago");
    const first = totp(secret);
    await enter(first);
    check((await title()) === "Your recovery codes", "a right code completes the set-up");
    const codes = (await page.locator("#codes code").allTextContents()).map((c) => c.trim());
    check(codes.length === 10 && new Set(codes).size === 10, "ten different recovery codes are shown");
    await accessible(page, "dashboard-recovery-codes", codes);
    await page.click("text=Continue to the overview");
    check((await page.textContent("#signed-in")) === "Signed in as " + email + " (owner)",
          "the overview names the user and the role");
    await accessible(page, "dashboard-overview");

    // The session's own form token, and nothing else, lets a POST through.
    for (const [what, form] of [["without a form token", {}], ["with another form token", { csrf: "x".repeat(46) }]]) {
        const posted = await page.request.post(base + "/vendor/sign-out", { form, maxRedirects: 0 });
        check(posted.status() === 403, "a sign-out " + what + " is refused");
    }

    await page.goto(base + "/vendor");
    check((await page.locator("#signed-in").count()) === 1, "and the session goes on");

    // A customer signs in, in the same browser; then each session's token is offered to the other's pages.
    await page.goto(base + "/account/sign-in");
    await page.fill("#email", customerEmail);
    await page.fill("#password", customerPassword);
    await page.click("button[type=submit]");
    check((await title()) === "Your licences", "a customer signs in beside the vendor");
    const cookies = await page.context().cookies();
    const vendorToken = cookies.find((c) => c.name === "rsahex_vendor").value;
    const customerToken = cookies.find((c) => c.name === "rsahex_session").value;
    const other = await page.context().browser().newContext();
    const stranger = await other.newPage();
    const host = new URL(base).hostname;

    for (const [what, cookie, where, expected] of [
        ["the vendor's token as the customer's cookie", { name: "rsahex_session", value: vendorToken, path: "/" },
         "/account", "Sign in"],
        ["the customer's cookie", { name: "rsahex_session", value: customerToken, path: "/" }, "/vendor",
         "Vendor sign-in"],
        ["the customer's token as the vendor's cookie", { name: "rsahex_vendor", value: customerToken, path: "/" },
         "/vendor", "Vendor sign-in"],
    ]) {
        await other.clearCookies();
        await other.addCookies([{ ...cookie, domain: host }]);
        await stranger.goto(base + where);
        check((await stranger.title()) === expected, what + " gives nothing at " + where);
    }

    await other.close();
    await page.goto(base + "/vendor");
    check((await page.locator("#signed-in").count()) === 1, "the vendor's own cookie still signs in");
    await signOut();

    // The code of the set-up, used, is refused; so is a wrong one; the next step's is taken.
    await signIn(password);
    check((await title()) === "Your code", "a sign-in after the set-up asks for a code");
    await accessible(page, "dashboard-code");

    for (const [what, code] of [["the set-up's code, used", first], ["a code of five minutes ago", totp(secret, -300)],
                                ["a code of five minutes on", totp(secret, 300)], ["no digits", "abcdef"]]) {
        await enter(code);
        check((await title()) === "Your code" && (await page.textContent(".problem")) ===
              "The code is wrong, or has been used.", what + " is refused");
    }

    const next = totp(secret, 30);
    await enter(next);
    check((await page.locator("#signed-in").count()) === 1, "the next step's code signs in");
    await signOut();

    await signIn(password);
    await enter(next);
    check((await title()) === "Your code", "that code, used, is refused at the next sign-in");
    await enter(codes[0]);
    check((await page.locator("#signed-in").count()) === 1, "a recovery code signs in");
    await signOut();

    await signIn(password);
    await enter(codes[0]);
    check((await title()) === "Your code", "that recovery code, used, is refused");
    await enter(codes[1].toLowerCase().replace(/-/g, ""));
    check((await page.locator("#signed-in").count()) === 1, "another, in small letters without dashes, signs in");
});
