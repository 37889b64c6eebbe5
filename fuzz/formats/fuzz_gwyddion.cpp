// libFuzzer target: arbitrary bytes through the Gwyddion reader.
#include <cstddef>
#include <cstdint>

#include "FuzzEntries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    fuzzentry::readGwyddion(data, size);
    return 0;
}
