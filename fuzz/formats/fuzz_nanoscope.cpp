// libFuzzer target: the Nanoscope reader over arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "FuzzEntries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzentry::readNanoscope(data, size);
    return 0;
}
