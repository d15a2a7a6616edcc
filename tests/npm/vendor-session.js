// A vendor user's sign-in for the dashboard's browser tests: the first one sets up the second step
// from the secret the page shows, with oathtool's codes; later ones take a code of a step not yet used.
// SPDX-License-Identifier: AGPL-3.0-or-later
const { execFileSync } = require("child_process");

const stepOf = (seconds) => Math.floor(seconds / 30);

// oathtool's code for the secret at the start of the step given.
const codeAt = (secret, step) =>
    execFileSync("oathtool", ["--totp", "-b", "-N", "@" + step * 30, secret]).toString().trim();

// A code the server takes: the current step's, or the next one's when the current one was used (the
// server takes one step either side of its clock); waits for the step after that if both were used.
async function freshCode(user) {
    let step = stepOf(Date.now() / 1000);

    if (user.lastStep !== undefined && step <= user.lastStep)
        step = user.lastStep + 1;

    while (step > stepOf(Date.now() / 1000) + 1)
        await new Promise((resolve) => setTimeout(resolve, 1000));

    user.lastStep = step;
    return codeAt(user.secret, step);
}

// Signs user ({ email, password }, given a secret and its last step here) in on page; true when the
// dashboard's navigation shows.
async function signInVendor(page, base, user) {
    await page.goto(base + "/vendor/sign-in");
    await page.fill("#email", user.email);
    await page.fill("#password", user.password);
    await page.click("button[type=submit]");

    if ((await page.title()) === "Set up your second step") {
        user.secret = (await page.textContent("#secret")).trim();
        await page.fill("#code", await freshCode(user));
        await page.click("button[type=submit]");
        await page.goto(base + "/vendor");
    } else {
        await page.fill("#code", await freshCode(user));
        await page.click("button[type=submit]");
    }

    return (await page.locator("#signed-in").count()) === 1;
}

module.exports = { signInVendor, codeAt, freshCode };
