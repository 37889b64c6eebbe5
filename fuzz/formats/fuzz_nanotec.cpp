// libFuzzer target: arbitrary bytes through the Nanotec reader.
#include <cstddef>
#include <cstdint>

#include "FuzzEntries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    fuzzentry::readNanotec(data, size);
    return 0;
}
