// libFuzzer target: arbitrary bytes through the NT-MDT reader.
#include <cstddef>
#include <cstdint>

#include "FuzzEntries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    fuzzentry::readMdt(data, size);
    return 0;
}
