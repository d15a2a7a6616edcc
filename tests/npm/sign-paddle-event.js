// Signs a webhook payload as Paddle Billing signs it (ts=TIME;h1=HMAC-SHA256 of "TIME:BODY"), and has
// Paddle's own library check it before it is used: the payload on standard input, the destination's
// secret as the argument, an optional Unix time (a stale signature) after it; the Paddle-Signature value
// on standard output.
// SPDX-License-Identifier: AGPL-3.0-or-later
const crypto = require("crypto");
const { Paddle } = require("@paddle/paddle-node-sdk");
const payload = require("fs").readFileSync(0, "utf8");
const secret = process.argv[2];
const time = process.argv[3] || String(Math.floor(Date.now() / 1000));
const header = `ts=${time};h1=` + crypto.createHmac("sha256", secret).update(`${time}:${payload}`).digest("hex");

(async () => {
    // Paddle's library refuses a signature older than a few seconds: a stale one is not put to it.
    if (!process.argv[3] && !(await new Paddle("unused").webhooks.isSignatureValid(payload, secret, header)))
        throw new Error("Paddle's library does not accept the signature");
    process.stdout.write(header);
})();
