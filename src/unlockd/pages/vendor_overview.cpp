// The dashboard's overview: the business at a glance.
#include "vendor_desk.h"

#include "resources.h"

namespace rsahex
{
namespace
{
const std::string overviewPage (resources::pagesVendorOverview);
} // namespace

std::optional<HttpReply> overviewPages (VendorDesk& desk)
{
    if (desk.request.path == "/vendor/" && desk.request.method == "GET")
        return deskPage (desk, 200, "Overview", overviewPage, {}, "overview");

    return std::nullopt;
}
} // namespace rsahex
