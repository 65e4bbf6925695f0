#pragma once

// The tenant page as the template library renders it (reference_page.cc).

#include "orvanta/tenantpage/page.h"

namespace orvanta::tenantpage {

Result<std::string> ReferenceRender(const Input& in);

}  // namespace orvanta::tenantpage
