// libFuzzer target: arbitrary bytes through the Park reader's test and reader.
#include <cstddef>
#include <cstdint>

#include "IbwTiffEntries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    ibwtiff_fuzz::readPark(data, size);
    return 0;
}
