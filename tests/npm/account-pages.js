// The signed-in pages in a real browser (Debian's chromium, driven by playwright-core), as a customer
// uses them on a phone, with axe-core's accessibility rules on each page and a screenshot of it.
// node account-pages.js ACTION BASE_URL EMAIL PASSWORD MACHINE SCREENSHOT_FOLDER [KEY_FILE]
//   free:       sign in, free MACHINE once asked, see it gone, sign out
//   free-limit: sign in, free MACHINE, and be told to ask the vendor
//   offline:    sign in, unlock MACHINE, download its key file into KEY_FILE
//   forgot:     ask for a new password for EMAIL
//   wrong:      sign in with a wrong password, and be told so
//   products:   sign in once, and see a licence of each product in MACHINE (IDs joined by commas)
// Prints one line a check; exits 1 when one fails.
// SPDX-License-Identifier: AGPL-3.0-or-later
const { run } = require("./browser");
const fs = require("fs");

const [action, base, email, password, machine, shots, keyFile] = process.argv.slice(2);

async function signIn(page, check, accessible, withPassword) {
    await page.goto(base + "/account");
    check((await page.title()) === "Sign in", "the account sends a stranger to sign in");
    await accessible(page, "sign-in");
    await page.fill("#email", email);
    await page.fill("#password", withPassword);
    await Promise.all([page.waitForNavigation(), page.click("button[type=submit]")]);
}

run(shots, async (page, check, accessible) => {
    if (action === "wrong") {
        await signIn(page, check, accessible, password);
        check((await page.textContent("[role=alert]")) === "The e-mail address or the password is wrong.",
              "a wrong password is told");
        await accessible(page, "sign-in-wrong");
    } else if (action === "products") {
        await signIn(page, check, accessible, password);
        check((await page.title()) === "Your licences", "signed in, the licences");
        await accessible(page, "licences-products");
        const shown = await page.locator("section h2").allTextContents();
        check(shown.length === machine.split(",").length, "one licence a product: " + shown.join(", "));

        for (const id of machine.split(","))
            check(shown.includes(id), id + " is listed");
    } else if (action === "forgot") {
        await page.goto(base + "/account/forgot");
        await accessible(page, "forgot");
        await page.fill("#email", email);
        await Promise.all([page.waitForNavigation(), page.click("button[type=submit]")]);
        check((await page.title()) === "Look in your mail", "the link is on its way");
        await accessible(page, "forgot-sent");
    } else {
        await signIn(page, check, accessible, password);
        check((await page.title()) === "Your licences", "signed in, the licences");
        await accessible(page, "licences-" + action);
        const row = page.locator("tr", { hasText: machine });

        if (action === "offline") {
            await page.fill("input[id^=machine-]", machine);
            await Promise.all([page.waitForNavigation(), page.click("text=Download its key file")]);
            const [download] = await Promise.all([page.waitForEvent("download"),
                                                  page.click("text=Download the key file of " + machine)]);
            await download.saveAs(keyFile);
            check(fs.readFileSync(keyFile, "utf8").length > 40, "the key file is downloaded");
        } else {
            check((await row.count()) === 1, machine + " is listed");
            await Promise.all([page.waitForNavigation(), row.locator("button", { hasText: "Free" }).click()]);

            if (action === "free") {
                check((await page.title()) === "Free this machine?", "asked first");
                await Promise.all([page.waitForNavigation(), page.click("text=Free " + machine)]);
                check((await page.title()) === "Your licences", "back to the licences");
                check((await page.locator("tr", { hasText: machine }).count()) === 0, machine + " is freed");
                await Promise.all([page.waitForNavigation(), page.click("text=Sign out")]);
                check((await page.title()) === "Sign in", "signed out");
                await page.goto(base + "/account");
                check((await page.title()) === "Sign in", "signed out for good");
            } else {
                check((await page.title()) === "Ask the vendor", "the limit of frees is told");
                await accessible(page, "free-limit");
            }
        }
    }
});
