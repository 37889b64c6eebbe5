// libFuzzer target: arbitrary bytes through the DSAA, DSBB, KVLA and KVLB readers.
#include <cstddef>
#include <cstdint>

#include "FuzzEntries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    fuzzentry::readNative(data, size);
    return 0;
}
