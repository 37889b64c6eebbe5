// libFuzzer target: the Nanoscope reader over arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "FormatsAHarness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    formats_a_fuzz::readNanoscope(data, size);
    return 0;
}
