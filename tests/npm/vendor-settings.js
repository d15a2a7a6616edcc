// The dashboard's settings in a real browser (Debian's chromium, driven by playwright-core): an owner
// adds, changes and retires an offer, sets a shop's secret, makes a token that the API then takes and
// revokes it, renames a product and changes its days, adds and removes a user, and is refused removing
// themselves; names with markup's characters shown as text; then support sees no form on any of these
// pages and their POSTs, with their own form token, are refused. axe-core's rules and screenshots.
// node vendor-settings.js BASE OWNER OWNER_PASSWORD SUPPORT SUPPORT_PASSWORD SHOTS FINGERPRINT SECRET
// Prints one line a check; exits 1 when one fails.
// SPDX-License-Identifier: AGPL-3.0-or-later
const { run } = require("./browser");
const { signInVendor } = require("./vendor-session");

const [base, ownerEmail, ownerPassword, supportEmail, supportPassword, shots, fingerprint, shopSecret] =
    process.argv.slice(2);
const marked = "<b>&\"'";

run(shots, async (page, check, accessible) => {
    const owner = { email: ownerEmail, password: ownerPassword };
    const support = { email: supportEmail, password: supportPassword };
    const submit = async (form) => {
        await Promise.all([page.waitForNavigation(), form.locator("button[type=submit]").click()]);
    };
    const notice = async () => (await page.locator(".notice").count()) ? page.textContent(".notice") : "";
    const api = (token) => fetch(base + "/api/v1/licences", { headers: { Authorization: "Bearer " + token } });

    check(await signInVendor(page, base, owner), "the owner signs in");

    // Offers: one added with markup's characters in its name, changed, and another retired.
    await page.goto(base + "/vendor/offers");
    for (const [name, machines, days, link] of [[marked, "2", "", "plink_one"], ["yearly", "1", "365", ""]]) {
        const add = page.locator("form[action='/vendor/offers/add']");
        await add.locator("[name=name]").fill(name);
        await add.locator("[name=product]").selectOption("com.example.synth");
        await add.locator("[name=machines]").fill(machines);
        await add.locator("[name=days]").fill(days);
        await add.locator("[name=stripe-payment-link]").fill(link);
        await submit(add);
        check((await notice()) === "The offer is added.", "the offer " + name + " is added");
    }
    check((await page.locator("main b").count()) === 0, "no offer's name became markup");
    check((await page.locator("tbody td.id").first().textContent()) === marked, "the offer's name is shown as text");
    await page.locator("summary", { hasText: "Change " + marked }).click();
    const change = page.locator("details", { hasText: "Change " + marked }).locator("form[action='/vendor/offers/update']");
    await change.locator("[name=machines]").fill("3");
    await change.locator("[name=days]").fill("30");
    await submit(change);
    check((await notice()) === "The offer is changed for future purchases.", "the offer is changed");
    await page.locator("summary", { hasText: "Change synth-2" }).click();
    const sold = page.locator("details", { hasText: "Change synth-2" }).locator("form[action='/vendor/offers/update']");
    await sold.locator("[name=machines]").fill("5");
    await submit(sold);
    check((await notice()) === "The offer is changed for future purchases.", "an offer sold before is changed");
    await page.locator("summary", { hasText: "Change yearly" }).click();
    await submit(page.locator("details", { hasText: "Change yearly" }).locator("form[action='/vendor/offers/retire']"));
    check((await notice()) === "The offer is retired: it is sold no more.", "the offer is retired");
    check((await page.locator("summary", { hasText: "Change yearly" }).count()) === 0,
          "a retired offer has no forms");
    await accessible(page, "dashboard-offers");

    // Shops: a secret set from a password field, never shown back.
    await page.goto(base + "/vendor/shops");
    check((await page.locator("#secret").getAttribute("type")) === "password", "the secret is typed in a password field");
    await page.selectOption("#shop", "generic");
    await page.fill("#secret", shopSecret);
    await submit(page.locator("form[action='/vendor/shops/secret']"));
    check((await notice()) === "The shop's secret is replaced: the one before no longer signs.",
          "the shop's secret is replaced");
    const today = new Date().toISOString().slice(0, 10);
    const generic = page.locator("tbody tr", { hasText: "generic" });
    check((await generic.locator("td[data-label='Signing secret']").textContent()) === "set on " + today,
          "the shop shows when its secret was set");
    check((await generic.locator("td[data-label='Last event']").textContent()) === today,
          "the shop shows its last event");
    check((await page.locator("tbody tr", { hasText: "stripe" }).textContent()).includes("not set"),
          "a shop without a secret says so");
    check(!(await page.content()).includes(shopSecret), "the secret is not on the page");
    await accessible(page, "dashboard-shops");

    // Tokens: shown once, taken by the API, on no later page, refused once revoked.
    await page.goto(base + "/vendor/tokens");
    await page.fill("#token-name", marked);
    await page.selectOption("#token-access", "read-only");
    const [made] = await Promise.all([page.waitForNavigation(),
                                      page.click("form[action='/vendor/tokens/add'] button[type=submit]")]);
    check(made.headers()["cache-control"] === "no-store", "the token's page is not stored");
    const token = (await page.textContent("#token")).trim();
    check(/^ru_[A-Za-z0-9_-]{43}$/.test(token), "the page shows the token: " + token);
    await accessible(page, "dashboard-token");
    check((await api(token)).status === 200, "the API takes the new token");
    await page.goto(base + "/vendor/tokens");
    check(!(await page.content()).includes(token), "the tokens' page does not show the token again");
    const row = page.locator("tbody tr", { hasText: marked });
    check((await row.locator("td.id").textContent()) === marked, "the token's name is shown as text");
    check((await page.locator("main b").count()) === 0, "no token's name became markup");
    await accessible(page, "dashboard-tokens");
    await submit(row.locator("form[action='/vendor/tokens/revoke']"));
    check((await notice()) === "The token is revoked: the API refuses it from now on.", "the token is revoked");
    check((await api(token)).status === 401, "the API refuses the revoked token");

    // Products: the key's fingerprint, a new name and new days.
    await page.goto(base + "/vendor/products");
    for (const print of await page.locator("tbody code").all())
        check((await print.getAttribute("title")) === fingerprint &&
              (await print.textContent()) === fingerprint.slice(0, 16),
              "the key's fingerprint is its modulus's SHA-256, shortened, whole in its title, however its file writes it");
    check((await page.locator("tbody code").count()) === 2, "both products loaded at the start have a fingerprint");
    check((await page.locator("tbody tr", { hasText: "com.example.later" }).textContent())
              .includes("not known: no key loaded for com.example.later"),
          "a product added since has none until the keys are loaded again");
    await page.locator("summary", { hasText: "Change com.example.synth" }).click();
    const product = page.locator("details", { hasText: "Change com.example.synth" })
        .locator("form[action='/vendor/products/update']");
    await product.locator("[name=name]").fill(marked);
    await product.locator("[name=trial-days]").fill("14");
    await product.locator("[name=key-file-days]").fill("30");
    await submit(product);
    check((await notice()) === "The product is changed.", "the product is changed");
    check((await page.locator("tbody tr", { hasText: "com.example.synth" }).locator("td[data-label=Name]").textContent()) === marked,
          "the product's name is shown as text");
    check((await page.locator("main b").count()) === 0, "no product's name became markup");
    await accessible(page, "dashboard-products", [fingerprint.slice(0, 16)]);

    // Users: one added with the password typed twice, then removed; the owner may not remove themselves.
    await page.goto(base + "/vendor/users");
    await page.fill("#user-email", "helper@example.com");
    await page.selectOption("#user-role", "support");
    await page.fill("#user-password", "the helper's password");
    await page.fill("#user-password-again", "not the same password");
    await submit(page.locator("form[action='/vendor/users/add']"));
    check((await page.textContent("main")).includes("The two passwords differ"), "two different passwords are refused");
    await page.goto(base + "/vendor/users");
    await page.fill("#user-email", "helper@example.com");
    await page.fill("#user-password", "the helper's password");
    await page.fill("#user-password-again", "the helper's password");
    await submit(page.locator("form[action='/vendor/users/add']"));
    check((await notice()).startsWith("The user is added"), "the user is added");
    const helper = page.locator("tbody tr", { hasText: "helper@example.com" });
    check((await helper.textContent()).includes("waiting"), "the new user's second step is waiting");
    check((await page.locator("tbody tr", { hasText: ownerEmail }).locator("button").count()) === 0,
          "the owner's own row has no remove button");
    await accessible(page, "dashboard-users");
    await submit(helper.locator("form[action='/vendor/users/remove']"));
    check((await notice()).startsWith("The user is removed"), "the user is removed");
    const csrf = await page.locator("input[name=csrf]").first().inputValue();
    for (const email of [ownerEmail, ownerEmail.toUpperCase()]) {
        const self = await page.request.post(base + "/vendor/users/remove", { form: { csrf, email } });
        check(self.status() === 400 && (await self.text()).includes("You cannot remove yourself"),
              "removing oneself as " + email + " is refused with a reason");
    }

    // What the commands refuse, the forms refuse too, with a reason and nothing changed.
    const offer = { name: "more", product: "com.example.synth", machines: "1", days: "", "stripe-payment-link": "",
                    "lemonsqueezy-variant": "" };
    const productForm = { product: "com.example.synth", name: "", "trial-days": "14", "key-file-days": "30" };
    const userForm = { email: "new@example.com", role: "owner", password: "a long password",
                       "password-again": "a long password" };
    for (const [path, form, reason] of [
             ["/vendor/offers/add", { ...offer, name: "" }, "The name takes"],
             ["/vendor/offers/add", { ...offer, machines: "0" }, "Machines takes"],
             ["/vendor/offers/add", { ...offer, days: "0" }, "Days takes"],
             ["/vendor/offers/add", { ...offer, days: "36501" }, "Days takes"],
             ["/vendor/offers/add", { ...offer, product: "com.example.none" }, "There is no product"],
             ["/vendor/offers/add", { ...offer, name: marked }, "There is already an offer"],
             ["/vendor/offers/add", { ...offer, "stripe-payment-link": "plink_one" }, "There is already an offer"],
             ["/vendor/offers/update", { name: "nothing", machines: "1", days: "", "stripe-payment-link": "",
                                         "lemonsqueezy-variant": "" }, "There is no offer"],
             ["/vendor/offers/retire", { name: "yearly" }, "on sale"],
             ["/vendor/shops/secret", { store: "paypal", secret: "s" }, "The shop is one of"],
             ["/vendor/shops/secret", { store: "stripe", secret: "a\u0001b" }, "The secret takes"],
             ["/vendor/shops/secret", { store: "stripe", secret: "" }, "The secret takes"],
             ["/vendor/tokens/add", { name: "other", access: "admin" }, "The access is"],
             ["/vendor/tokens/add", { name: "kept", access: "read-only" }, "There is already a token"],
             ["/vendor/tokens/revoke", { name: marked }, "There is no active token"],
             ["/vendor/products/update", { ...productForm, "trial-days": "3651" }, "take a whole number"],
             ["/vendor/products/update", { ...productForm, "key-file-days": "-1" }, "take a whole number"],
             ["/vendor/products/update", { ...productForm, name: "   " }, "The name takes"],
             ["/vendor/products/update", { ...productForm, product: "com.example.none" }, "There is no product"],
             ["/vendor/users/add", { ...userForm, email: "not an address" }, "The address takes"],
             ["/vendor/users/add", { ...userForm, role: "admin" }, "The role is"],
             ["/vendor/users/add", { ...userForm, password: "short", "password-again": "short" }, "The password must"],
             ["/vendor/users/add", { ...userForm, email: supportEmail.toUpperCase() }, "There is already"],
             ["/vendor/users/remove", { email: "nobody@example.com" }, "There is no vendor user"]]) {
        const refused = await page.request.post(base + path, { form: { csrf, ...form } });
        const text = await refused.text();
        check(refused.status() === 400 && text.includes(reason),
              path + " " + JSON.stringify(form) + " is refused: " + reason);
    }
    await page.click("text=Sign out");

    // Support: every page without a change form, every change refused with their own form token.
    check(await signInVendor(page, base, support), "support signs in");
    for (const name of ["offers", "shops", "tokens", "products", "users"]) {
        await page.goto(base + "/vendor/" + name);
        check((await page.locator("main form").count()) === 1, "support sees no change form on " + name);
    }
    const theirs = await page.locator("input[name=csrf]").first().inputValue();
    for (const [path, form] of [
             ["/vendor/offers/add", { name: "free", product: "com.example.synth", machines: "9", days: "",
                                      "stripe-payment-link": "", "lemonsqueezy-variant": "" }],
             ["/vendor/offers/update", { name: marked, machines: "9", days: "", "stripe-payment-link": "",
                                         "lemonsqueezy-variant": "" }],
             ["/vendor/offers/retire", { name: marked }],
             ["/vendor/shops/secret", { store: "stripe", secret: "support's secret" }],
             ["/vendor/tokens/add", { name: "support's", access: "read-write" }],
             ["/vendor/tokens/revoke", { name: "kept" }],
             ["/vendor/products/update", { product: "com.example.synth", name: "Theirs", "trial-days": "0",
                                           "key-file-days": "0" }],
             ["/vendor/users/add", { email: "mole@example.com", role: "owner", password: "a long password",
                                     "password-again": "a long password" }],
             ["/vendor/users/remove", { email: ownerEmail }]]) {
        const refused = await page.request.post(base + path, { form: { csrf: theirs, ...form } });
        check(refused.status() === 403 && (await refused.text()).includes("Not for your role"),
              "support's POST to " + path + " is refused");
    }
});
