// The dashboard's customers in a real browser: the search of each kind, a customer's page, and each
// action from it, checked against what the vendor's commands list and what the customer's own pages
// show in a browser context of their own; a support user without the owner's buttons, whose own
// forms of the owner's actions are refused; every name, address and reason shown as text.
// node vendor-customer.js BASE_URL UNLOCKD DB SCREENSHOT_FOLDER PRODUCT PRODUCT_NAME OWNER SUPPORT
//     VENDOR_PASSWORD CUSTOMER CUSTOMER_PASSWORD USER_NAME BUYER ORDER REASON
// Prints one line a check; exits 1 when one fails.
// SPDX-License-Identifier: AGPL-3.0-or-later
const { execFileSync } = require("child_process");
const { run } = require("./browser");
const { signInVendor } = require("./vendor-session");

const [base, unlockd, db, shots, product, productName, owner, support, vendorPassword, cat, catPassword, userName,
       dog, order, reason] = process.argv.slice(2);

// The vendor's commands, as a vendor would run them.
const cli = (words, ...options) => execFileSync(unlockd, [...words, "--db", db, ...options]).toString();
const licenceOf = (email) => JSON.parse(cli(["licence", "list"], "--json")).find((l) => l.email === email);
const eventsOf = (email) => JSON.parse(cli(["event", "list"], "--email", email, "--json"));
const lastEvent = (email) => eventsOf(email).at(-1) || {};
const mailOf = (email) => JSON.parse(cli(["mail", "list"], "--email", email, "--json"));
const machinesOf = (email) =>
    JSON.parse(cli(["machine", "list"], "--product", product, "--email", email, "--json")).map((m) => m.machine);

const customerLink = (email) => base + "/vendor/customer?email=" + encodeURIComponent(email);

// A form made in the page and sent as the browser sends one: the reply's status.
async function postForm(page, path, fields) {
    const [response] = await Promise.all([
        page.waitForNavigation(),
        page.evaluate(([path, fields]) => {
            const form = document.createElement("form");
            form.method = "post";
            form.action = path;

            for (const [name, value] of Object.entries(fields)) {
                const input = document.createElement("input");
                input.type = "hidden";
                input.name = name;
                input.value = value;
                form.appendChild(input);
            }

            document.body.appendChild(form);
            form.submit();
        }, [path, fields]),
    ]);
    return response.status();
}

async function clickThrough(page, selector) {
    const [response] = await Promise.all([page.waitForNavigation(), page.click(selector)]);
    return response.status();
}

run(shots, async (page, check, accessible) => {
    const browser = page.context().browser();
    const ownerUser = { email: owner, password: vendorPassword };
    check(await signInVendor(page, base, ownerUser), "the owner is signed in");

    // The customer's own pages, in a browser of their own.
    const customerContext = await browser.newContext({ viewport: { width: 390, height: 844 } });
    const customer = await customerContext.newPage();
    const account = async () => {
        await customer.goto(base + "/account");

        if ((await customer.title()) === "Sign in") {
            await customer.fill("#email", cat);
            await customer.fill("#password", catPassword);
            await Promise.all([customer.waitForNavigation(), customer.click("button[type=submit]")]);
        }

        return (await customer.textContent("main")).replace(/\s+/g, " ");
    };
    check((await account()).includes("2 of 2 machines unlocked"), "the customer sees both machines unlocked");

    // Each kind of search finds the licence that the commands made, and links to its customer.
    for (const [kind, text, email, matched] of [["address", "O'BRIEN&", cat, "the address"],
                                                  ["name", "<b>&\"", cat, "the user's name"],
                                                  ["machine", "machine-b", cat, "MACHINE-B"],
                                                  ["order", order, dog, "generic " + order]]) {
        await page.goto(base + "/vendor/search");
        await page.check("input[name=kind][value=" + kind + "]");
        await page.fill("#q", text);
        await clickThrough(page, "form.search button");
        const rows = page.locator("table.hits tbody tr");
        check((await rows.count()) === 1, "a search by " + kind + " finds one licence");
        const cells = await rows.first().locator("td").allTextContents();
        check(JSON.stringify(cells) === JSON.stringify([email, email === cat ? userName : "", productName,
                                                        email === cat ? "active" : "waiting",
                                                        matched]),
              "the " + kind + " search's hit shows " + JSON.stringify(cells));
        check(await page.isChecked("input[name=kind][value=" + kind + "]"), "the search keeps its kind " + kind);
        check((await page.inputValue("#q")) === text, "the search keeps its text " + kind);

        if (kind === "name")
            await accessible(page, "dashboard-search");

        await clickThrough(page, "table.hits a");
        check((await page.textContent("h1")) === email, "the " + kind + " hit opens its customer's page");
    }

    check((await page.locator("main b").count()) === 0, "no name became markup");
    await page.goto(base + "/vendor/search?kind=address&q=many");
    check((await page.locator("table.hits tbody tr").count()) === 50, "a search shows 50 hits at a time");
    await clickThrough(page, "a[rel=next]");
    const rest = await page.locator("table.hits tbody tr td.id a").allTextContents();
    check(rest.length === 10 && rest[0] === "many-50@example.com" && rest[9] === "many-59@example.com",
          "More shows the rest in order: " + rest.join(" "));
    check((await page.locator("a[rel=next]").count()) === 0, "the last page has no More");

    for (const [query, what] of [["kind=address&q=many&cursor=x%20y", "a cursor no search made"],
                                 ["kind=address&q=" + "a".repeat(1025), "an over-long search"],
                                 ["kind=licence&q=cat", "an unknown kind"]]) {
        const response = await page.goto(base + "/vendor/search?" + query);
        check(response.status() === 400 && (await page.locator(".problem").count()) === 1 &&
                  (await page.locator("#q").count()) === 1,
              what + " is answered 400 with the form and the problem");
    }

    // The customer's page: the licence as the commands made it, its machines, mail and audit trail.
    await page.goto(customerLink(cat));
    const licence = page.locator("section.licence");
    check((await licence.locator("h2").textContent()) === productName, "the product's name is shown as text");
    check((await licence.locator("dd").first().textContent()) === userName, "the user's name is shown as text");
    check((await licence.locator(".machines").textContent()) === "2 of 2", "the licence's machines are shown");
    check((await licence.locator("td.id").allTextContents()).join(" ") === "MACHINE-A MACHINE-B",
          "the licence's machines are listed");
    check((await page.locator("table.audit td").allTextContents()).includes("licence-add"),
          "the audit trail shows the licence made");
    check((await page.locator("main b").count()) === 0, "nothing on the customer's page became markup");
    await accessible(page, "dashboard-customer");

    // Fewer machines than the licence records, or an expiry that is no day: refused, and nothing changed.
    let listed = licenceOf(cat);

    for (const [machines, expires, status] of [["1", "never", 409], ["3", "2031-02-30", 400], ["0", "never", 400]]) {
        await page.goto(customerLink(cat));
        await licence.locator("input[name=machines]").fill(machines);
        await licence.locator("input[name=expires]").fill(expires);
        const refused = await clickThrough(page, "text=Change the licence");
        check(refused === status && JSON.stringify(licenceOf(cat)) === JSON.stringify(listed),
              machines + " machines expiring " + expires + " is refused with " + status + " and nothing changed");
    }

    await page.goto(customerLink(cat));

    // More machines and a later expiry: listed, mailed, shown to the customer, recorded as the owner's.
    await licence.locator("input[name=machines]").fill("3");
    await licence.locator("input[name=expires]").fill("2031-01-01");
    await clickThrough(page, "text=Change the licence");
    check(page.url().endsWith("&done=updated") && (await page.textContent("h1")) === cat &&
              (await page.locator(".notice").count()) === 1,
          "the change comes back to the customer's page with a notice");
    listed = licenceOf(cat);
    check(listed.machines === "2/3" && listed.expires === "2031-01-01", "licence list shows the change");
    check(mailOf(cat).some((m) => m.kind === "licence-changed"), "the customer is mailed the change");
    check(lastEvent(cat).action === "licence-update" && lastEvent(cat).actor === "vendor:" + owner,
          "the change is the owner's event");
    let seen = await account();
    check(seen.includes("2 of 3 machines unlocked") && seen.includes("2031-01-01"),
          "the customer's page shows the change");

    // Free a machine.
    await clickThrough(page, "button[aria-label='Free MACHINE-A']");
    check(licenceOf(cat).machines === "1/3" && machinesOf(cat).join() === "MACHINE-B", "machine list shows it freed");
    check(lastEvent(cat).action === "machine-free" && lastEvent(cat).actor === "vendor:" + owner,
          "the free is the owner's event");
    seen = await account();
    check(! seen.includes("MACHINE-A") && seen.includes("1 of 3 machines"), "the customer's page shows it freed");

    // Revoke with a reason, then restore.
    await licence.locator("input[name=reason]").fill(reason);
    await clickThrough(page, "text=Revoke");
    check(licenceOf(cat).state === "revoked", "licence list shows it revoked");
    check((await licence.locator(".reason").textContent()) === reason, "the reason is shown as text");
    check(lastEvent(cat).action === "licence-revoke" && lastEvent(cat).actor === "vendor:" + owner &&
              lastEvent(cat).after.reason === reason,
          "the revocation is the owner's event, with its reason");
    check(mailOf(cat).some((m) => m.kind === "licence-revoked"), "the customer is mailed the revocation");
    seen = await account();
    check(seen.includes("Revoked.") && seen.includes("The vendor's reason: " + reason),
          "the customer's page shows it revoked, with the reason");
    check((await page.locator("form[action='/vendor/licence/revoke']").count()) === 0,
          "a revoked licence offers no revocation");
    await clickThrough(page, "text=Restore");
    check(licenceOf(cat).state === "active", "licence list shows it restored");
    check(lastEvent(cat).action === "licence-restore" && lastEvent(cat).actor === "vendor:" + owner,
          "the restoration is the owner's event");
    check(! (await account()).includes("Revoked."), "the customer's page shows it restored");

    // End the customer's sessions.
    await page.goto(customerLink(cat));
    check((await page.textContent(".sessions")) === "1", "the customer's session is counted");
    await clickThrough(page, "text=End the sessions");
    check((await page.textContent(".sessions")) === "0", "no session is left");
    check(lastEvent(cat).action === "session-end" && lastEvent(cat).actor === "vendor:" + owner,
          "ending the sessions is the owner's event");
    await customer.goto(base + "/account");
    check((await customer.title()) === "Sign in", "the customer is signed out");

    // Resend the buyer's set-password mail, then delete their licence after a confirmation.
    await page.goto(customerLink(dog));
    const first = mailOf(dog);
    check(first.length === 1 && first[0].kind === "set-password", "the buyer has their set-password mail");
    await clickThrough(page, "button[aria-label='Send again mail " + first[0].id + "']");
    check(mailOf(dog).filter((m) => m.kind === "set-password").length === 2, "mail list shows it queued again");
    check(lastEvent(dog).action === "mail-resend" && lastEvent(dog).actor === "vendor:" + owner,
          "the resend is the owner's event");
    await clickThrough(page, "a.delete");
    check((await page.title()) === "Delete the licence?", "the delete asks first");
    check(licenceOf(dog) !== undefined, "asking deletes nothing");
    await accessible(page, "dashboard-confirm-delete");
    await clickThrough(page, "button:text('Delete the licence')");
    check(licenceOf(dog) === undefined, "licence list has it no more");
    check(lastEvent(dog).action === "licence-delete" && lastEvent(dog).actor === "vendor:" + owner,
          "the deletion is the owner's event");
    check((await page.textContent(".notice")).includes("deleted"), "the customer's page says it is deleted");

    // Support: no owner's button, the owner's forms refused with the session's own token, its own work done.
    const supportContext = await browser.newContext({ viewport: { width: 1280, height: 844 }, bypassCSP: true });
    const desk = await supportContext.newPage();
    check(await signInVendor(desk, base, { email: support, password: vendorPassword }), "support is signed in");
    await account();
    await desk.goto(customerLink(cat));

    for (const what of ["form[action='/vendor/licence/update']", "form[action='/vendor/licence/revoke']",
                        "form[action='/vendor/licence/restore']", "a.delete"])
        check((await desk.locator(what).count()) === 0, "support's page has no " + what);

    for (const what of ["button[aria-label='Free MACHINE-B']", "form[action='/vendor/mail/resend']",
                        "form[action='/vendor/sessions/end']"])
        check((await desk.locator(what).count()) > 0, "support's page has " + what);

    await accessible(desk, "dashboard-customer-support");
    const csrf = await desk.inputValue("input[name=csrf] >> nth=0");
    const before = JSON.stringify([licenceOf(cat), eventsOf(cat).length, mailOf(cat).length]);

    for (const [path, fields] of [["/vendor/licence/update", { product, email: cat, machines: "9", expires: "never" }],
                                  ["/vendor/licence/revoke", { product, email: cat, reason: "support's" }],
                                  ["/vendor/licence/restore", { product, email: cat }],
                                  ["/vendor/licence/delete", { product, email: cat }]]) {
        await desk.goto(customerLink(cat));
        const status = await postForm(desk, path, { csrf, ...fields });
        check(status === 403 && (await desk.title()) === "Not for your role", "support's " + path + " is refused");
    }

    const asked = await desk.goto(base + "/vendor/licence/delete?product=" + encodeURIComponent(product) +
                                  "&email=" + encodeURIComponent(cat));
    check(asked.status() === 403, "support is not asked to delete");
    check(JSON.stringify([licenceOf(cat), eventsOf(cat).length, mailOf(cat).length]) === before,
          "nothing changed by support's refused forms");

    await desk.goto(customerLink(cat));
    await clickThrough(desk, "button[aria-label='Free MACHINE-B']");
    check(machinesOf(cat).length === 0 && lastEvent(cat).actor === "vendor:" + support,
          "support frees a machine, as its own event");
    const changed = mailOf(cat).find((m) => m.kind === "licence-changed");
    await clickThrough(desk, "button[aria-label='Send again mail " + changed.id + "']");
    check(mailOf(cat).filter((m) => m.kind === "licence-changed").length === 2 &&
              lastEvent(cat).action === "mail-resend" && lastEvent(cat).actor === "vendor:" + support,
          "support resends a mail, as its own event");
    await clickThrough(desk, "text=End the sessions");
    check(lastEvent(cat).action === "session-end" && lastEvent(cat).actor === "vendor:" + support,
          "support ends the sessions, as its own event");
    await customer.goto(base + "/account");
    check((await customer.title()) === "Sign in", "support's end signed the customer out");

    await customerContext.close();
    await supportContext.close();
});
