// libFuzzer target: arbitrary bytes through the Nanosurf NID reader.
#include <cstddef>
#include <cstdint>

#include "FuzzEntries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    fuzzentry::readNid(data, size);
    return 0;
}
