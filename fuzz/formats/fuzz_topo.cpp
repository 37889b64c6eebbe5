// libFuzzer target: the Topo reader over arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "FuzzEntries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzentry::readTopo(data, size);
    return 0;
}
