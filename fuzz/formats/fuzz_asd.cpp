// libFuzzer target: arbitrary bytes through the high-speed AFM movie reader.
#include <cstddef>
#include <cstdint>

#include "FuzzEntries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    fuzzentry::readAsd(data, size);
    return 0;
}
