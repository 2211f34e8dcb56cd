// One fuzz target: libFuzzer's entry point, which the random driver
// (random_driver.cpp) calls too where clang's libFuzzer is missing.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
