// The dashboard's settings: offers, shops, API tokens, products and the vendor's users.
#include "vendor_desk.h"

namespace rsahex
{
std::optional<HttpReply> settingsPages (VendorDesk&)
{
    return std::nullopt;
}
} // namespace rsahex
