// The dashboard's customers: the search, a customer's page and the actions on their licences.
#include "vendor_desk.h"

namespace rsahex
{
std::optional<HttpReply> customerPages (VendorDesk&)
{
    return std::nullopt;
}
} // namespace rsahex
