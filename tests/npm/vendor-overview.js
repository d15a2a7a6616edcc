// The dashboard's overview and export in a real browser (Debian's chromium, driven by playwright-core):
// what the page shows, read back for the test program to compare with what it made; the charts'
// drawings, the export's downloads and its refusals; axe-core's rules and a screenshot of each page.
// node vendor-overview.js BASE_URL EMAIL PASSWORD SCREENSHOT_FOLDER DOWNLOAD_FOLDER TODAY ROLE
// A support user (ROLE support) only looks and exports the licences. Prints one line a check, and a line "DATA {...}" of what the overview shows; exits 1 when a check fails.
// SPDX-License-Identifier: AGPL-3.0-or-later
const fs = require("fs");
const path = require("path");
const { run } = require("./browser");
const { signInVendor } = require("./vendor-session");

const [base, email, password, shots, downloads, today, role] = process.argv.slice(2);

// The day days after the one given, both YYYY-MM-DD.
const dayAfter = (day, days) => new Date(Date.parse(day + "T00:00:00Z") + days * 86400e3).toISOString().slice(0, 10);

run(shots, async (page, check, accessible) => {
    check(await signInVendor(page, base, { email, password }), "signed in");
    await page.goto(base + "/vendor");
    check((await page.title()) === "Overview", "the overview is the dashboard's first page");

    if (role === "support") {
        check((await page.locator("figure.chart svg").count()) === 8, "support sees the charts");
        const reply = await page.request.get(base + "/vendor/export/licences.csv");
        check(reply.status() === 200 && (await reply.text()).startsWith("id,product,"), "support may export");
        return;
    }

    const data = await page.evaluate(() => {
        const text = (node) => (node ? node.textContent.trim() : null);
        const counts = {};

        for (const cell of document.querySelectorAll("#now td"))
            counts[cell.id.replace("count-", "")] = text(cell);

        const tables = {};

        for (const table of document.querySelectorAll("table.chart-table"))
            tables[table.id] = [...table.querySelectorAll("tbody tr")].map((row) => [text(row.querySelector("th")),
                                                                                      text(row.querySelector("td"))]);

        const charts = [...document.querySelectorAll("figure.chart svg")].map((svg) => {
            const title = svg.querySelector(":scope > title");
            const description = svg.querySelector(":scope > desc");
            return { role: svg.getAttribute("role"), title: text(title),
                     labelled: !!title && svg.getAttribute("aria-labelledby") === title.id,
                     described: !!description && svg.getAttribute("aria-describedby") === description.id };
        });

        const events = [...document.querySelectorAll("#latest tbody tr")].map((row) => {
            const cells = row.querySelectorAll("td");
            const link = cells[4].querySelector("a");
            return { at: cells[0].querySelector("time").getAttribute("datetime"), actor: text(cells[1]),
                     action: text(cells[2]), product: text(cells[3]), email: text(cells[4]),
                     linked: link ? new URL(link.href).searchParams.get("email") : null,
                     path: link ? new URL(link.href).pathname : null };
        });

        return { counts, tables, charts, events, markup: document.querySelectorAll("main b, main i").length };
    });
    console.log("DATA " + JSON.stringify(data));
    await accessible(page, "dashboard-overview");

    // The export page: the licences by their link, the audit trail by its form, as a browser downloads them.
    await page.goto(base + "/vendor/export");
    check((await page.title()) === "Export", "the export page");
    check((await page.inputValue("#from")) === dayAfter(today, -30) && (await page.inputValue("#to")) === today,
          "the form proposes the last 31 days");
    await accessible(page, "dashboard-export");

    const [licences] = await Promise.all([page.waitForEvent("download"), page.click("#export-licences")]);
    check(licences.suggestedFilename() === "licences-" + today + ".csv",
          "the licences download as " + licences.suggestedFilename());
    await licences.saveAs(path.join(downloads, "licences.csv"));

    await page.fill("#from", dayAfter(today, -1));
    await page.fill("#to", today);
    const [audit] = await Promise.all([page.waitForEvent("download"), page.click("#export-audit")]);
    const auditName = "audit-" + dayAfter(today, -1) + "-to-" + today + ".csv";
    check(audit.suggestedFilename() === auditName, "the audit trail downloads as " + audit.suggestedFilename());
    await audit.saveAs(path.join(downloads, "audit.csv"));

    // Each reply's head, as the browser received it.
    const heads = {};

    for (const [name, query] of [["licences", ""], ["audit", "?from=" + dayAfter(today, -1) + "&to=" + today]]) {
        const reply = await page.request.get(base + "/vendor/export/" + name + ".csv" + query);
        const headers = reply.headers();
        heads[name] = { status: reply.status(), type: headers["content-type"],
                        disposition: headers["content-disposition"], cache: headers["cache-control"] };
    }

    console.log("HEADS " + JSON.stringify(heads));

    // A range it cannot give is refused on the export page, the form kept; one of the longest is given.
    const ranges = [
        ["from=" + dayAfter(today, -31) + "&to=" + today, 400, "At most 31 days"],
        ["from=" + dayAfter(today, -30) + "&to=" + today, 200, null],
        ["from=" + today + "&to=" + dayAfter(today, -1), 400, "comes before"],
        ["from=" + today + "&to=" + today, 200, null],
        ["from=2026-02-29&to=2026-03-01", 400, "YYYY-MM-DD"],
        ["from=" + today, 400, "YYYY-MM-DD"],
        ["from=" + today + "&from=" + today + "&to=" + today, 400, "YYYY-MM-DD"],
        ["from=" + today.replaceAll("-", "") + "&to=" + today, 400, "YYYY-MM-DD"],
        ["from=2020-01-01&to=2020-01-02", 200, null],
        ["from=2020-01-01&to=2020-01-01", 200, null],
        ["from=2020-01-02&to=2020-01-02", 200, null],
    ];

    for (const [query, status, problem] of ranges) {
        const reply = await page.request.get(base + "/vendor/export/audit.csv?" + query);
        const body = await reply.text();
        check(reply.status() === status && (problem === null ? body.startsWith("id,at,") : body.includes(problem)),
              query + " is answered " + reply.status());
    }

    // The two old days' 100,001 events, every one, as the server reads them.
    const bulk = await (await page.request.get(base + "/vendor/export/audit.csv?from=2020-01-01&to=2020-01-02")).text();
    check(bulk.split("\r\n").length === 100003, "the two old days export their 100,001 events");

    await page.goto(base + "/vendor/export/audit.csv?from=" + dayAfter(today, -40) + "&to=" + today);
    check((await page.textContent("#problem")).includes("At most 31 days"), "a range too long is said on the page");
    check((await page.inputValue("#from")) === dayAfter(today, -40), "the refused form keeps its days");
    await accessible(page, "dashboard-export-refused");
});
