// Signs a webhook payload as Stripe signs it, with Stripe's own library: the payload on standard
// input, the endpoint's secret as the argument, the Stripe-Signature value on standard output.
// SPDX-License-Identifier: AGPL-3.0-or-later
const stripe = require("stripe")("sk_test_unused");
const payload = require("fs").readFileSync(0, "utf8");
process.stdout.write(stripe.webhooks.generateTestHeaderString({ payload, secret: process.argv[2] }));
