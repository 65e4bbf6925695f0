#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "orvanta/common/hex.h"

// Every fuzz target defines the libFuzzer entry point and its seed inputs.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
std::vector<orvanta::Bytes> FuzzSeeds();
