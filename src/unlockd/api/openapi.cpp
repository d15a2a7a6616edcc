// The OpenAPI 3.1 document of the vendor's API, served at /api/v1/openapi.json: resources/api/openapi.json.
// SPDX-License-Identifier: AGPL-3.0-or-later
#include "api.h"
#include "resources.h"

namespace rsahex
{
const std::string& openApiDocument()
{
    static const std::string document (resources::apiOpenapi);
    return document;
}
} // namespace rsahex
