// The customer's pages in a real browser (Debian's chromium, driven by playwright-core), as a
// customer goes through them at one width: `/` signed out and in, a free asked for, kept, then done
// and told with the frees left, a machine without internet unlocked and its key file downloaded with
// the count right on the page, a page that is not there, and signing out told. Every page is checked
// by browser.js at 390 and 1280 px. One argument, JSON:
//   { base, email, password, product, free, offline, used, machines, frees, width, shots, keyFile }
// free is a machine the licence of product records; used of machines are unlocked, and frees may be
// freed; shots is a folder for screenshots, or "" for none. Prints one line a check; exits 1 when
// one fails.
// SPDX-License-Identifier: AGPL-3.0-or-later
const { run } = require("./browser");
const fs = require("fs");

const given = JSON.parse(process.argv[2]);
const { base, product } = given;

function freesLeft(left) {
    return "You may free " + (left === 0 ? "no more" : left + " more") + " of its machines now; " +
           "each free counts for 30\u00a0days.";
}

run(given.shots, async (page, check, accessible) => {
    const look = (name) => accessible(page, name, [given.free, given.offline]);
    const title = async (expected, what) => {
        const shown = await page.title();
        check(shown === expected, what + " (" + shown + ")");
    };
    const section = () => page.locator("section", { has: page.locator("h2", { hasText: product }) }).first();
    const count = async (used, what) => {
        const text = await section().locator("p").first().textContent();
        check(text.includes(" " + used + " of " + given.machines + " machines unlocked"), what + " (" + text + ")");
    };
    const listed = () => section().locator("tr", { hasText: given.free }).count();
    const submit = (locator) => Promise.all([page.waitForNavigation(), locator.click()]);
    const notice = async () => ((await page.locator("[role=status]").count()) === 1
                                ? page.textContent("[role=status]") : "(no notice)");

    await page.goto(base + "/");
    await title("Sign in", "/ leads a stranger to sign in");
    await page.fill("#email", given.email);
    await page.fill("#password", given.password);
    await submit(page.locator("button[type=submit]"));
    await title("Your licences", "signed in, the licences");
    await look("licences");
    await count(given.used, "the count before");

    // Asked, then kept: by going back, and by the page's own link.
    await submit(section().locator("tr", { hasText: given.free }).locator("button", { hasText: "Free" }));
    await title("Free this machine?", "a free asks first");
    const asked = await page.textContent("main");
    check(asked.includes(given.free) && asked.includes(product) && /licence\u00a0[0-9]+/.test(asked),
          "the question names the machine and the licence");
    check(asked.includes("You may free " + given.frees + " of its machines now, this one included"),
          "the question says how many frees are left");
    await look("confirm-free");
    await page.goBack();
    await title("Your licences", "going back leads to the licences");
    check((await listed()) === 1, "going back frees nothing");
    await submit(section().locator("tr", { hasText: given.free }).locator("button", { hasText: "Free" }));
    await submit(page.locator("a", { hasText: "Keep it" }));
    await title("Your licences", "keeping it leads to the licences");
    check((await listed()) === 1, "keeping it frees nothing");
    await count(given.used, "the count after keeping it");

    // Freed, and told once.
    await submit(section().locator("tr", { hasText: given.free }).locator("button", { hasText: "Free" }));
    await submit(page.locator("button", { hasText: "Free " + given.free }));
    await title("Your licences", "freed, the licences");
    const told = await notice();
    check(told === given.free + " is freed from " + product + ". " + freesLeft(given.frees - 1),
          "the page tells what was freed and the frees left (" + told + ")");
    check((await listed()) === 0, given.free + " is gone");
    await count(given.used - 1, "the count after the free");
    await look("freed");
    await page.reload();
    check((await page.locator("[role=status]").count()) === 0, "a reload tells it no more");

    // A machine without internet: unlocked, told with the new count, and its key file downloaded.
    await section().locator("input[id^=machine-]").fill(given.offline.toLowerCase());
    await submit(section().locator("button", { hasText: "Download its key file" }));
    await title("Your licences", "unlocked, the licences");
    check((await notice()).includes(given.offline + " is unlocked"),
          "the page tells what was unlocked");
    await count(given.used, "the count after the unlock, before the download");
    await look("unlocked");
    const [download] = await Promise.all([page.waitForEvent("download"),
                                          page.click("text=Download the key file of " + given.offline)]);
    await download.saveAs(given.keyFile);
    check(fs.readFileSync(given.keyFile, "utf8").length > 40, "the key file is downloaded");
    await count(given.used, "the page on screen after the download");
    await page.reload();
    await count(given.used, "the count after the download");
    const [again] = await Promise.all([page.waitForEvent("download"),
                                       section().locator("tr", { hasText: given.offline })
                                           .locator("button", { hasText: "Key file" }).click()]);
    check((await again.path()) !== null, "the key file again, from its machine's row");
    await page.reload();
    await count(given.used, "the count after the key file again");

    await page.goto(base + "/");
    await title("Your licences", "/ leads a customer to the licences");
    const missing = await page.goto(base + "/account/nothing");
    check(missing.status() === 404, "a page that is not there is 404");
    await look("not-found");

    await page.goto(base + "/account");
    await submit(page.locator("button", { hasText: "Sign out" }));
    await title("Sign in", "signed out, the sign-in page");
    check((await notice()) === "You are signed out.", "signing out is told");
    await look("signed-out");
    await page.reload();
    check((await page.locator("[role=status]").count()) === 0, "a reload tells it no more");
    await page.goto(base + "/");
    await title("Sign in", "/ leads to sign in once signed out");
}, given.width);
