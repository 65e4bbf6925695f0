#pragma once

// Writes the password-encrypted master data file that the program reads
// (salt, nonce, AES-256-GCM of the JSON document). The program itself only
// reads this form; the demo data and tests make it here.

#include <string_view>

#include "orvanta/common/error.h"
#include "orvanta/common/hex.h"

namespace orvanta::tools {

Result<Bytes> SealMasterData(std::string_view json, std::string_view password);

}  // namespace orvanta::tools
