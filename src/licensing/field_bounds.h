// The longest each field may be, in bytes, wherever it comes from: a vendor's command or a product's
// request. A longer one is refused, never cut.
// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include <cstddef>

namespace rsahex
{
namespace longest
{
constexpr std::size_t product = 256;
constexpr std::size_t email = 254; // RFC 5321's longest path, less its angle brackets
constexpr std::size_t user = 1024;
constexpr std::size_t password = 1024;
constexpr std::size_t os = 256;
constexpr std::size_t machine = 128;
constexpr std::size_t machineIds = 8;                            // a product's IDs of its machine
constexpr std::size_t machines = machineIds * (machine + 1) - 1; // joined with commas
constexpr std::size_t tokenName = 64;
constexpr std::size_t idempotencyKey = 255;
constexpr std::size_t offerName = 64;
constexpr std::size_t storeId = 255; // a shop's own ids: events, orders, payment links, variants
constexpr std::size_t storeSecret = 1024;
constexpr std::size_t displayName = 400; // 100 characters of at most 4 bytes
constexpr std::size_t supportUrl = 2048;
constexpr std::size_t logo = 256 * 1024;
constexpr std::size_t reason = 500; // a revocation's, as the customer's mail gives it
} // namespace longest
} // namespace rsahex
