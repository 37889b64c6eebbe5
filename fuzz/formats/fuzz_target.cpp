// libFuzzer target: arbitrary bytes through the entry of one family, named at
// build time (ORVISK_FUZZ_FAMILY; see FuzzEntries.h for what each one does).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "FuzzEntries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    static const fuzzentry::Family* const family = fuzzentry::findFamily(ORVISK_FUZZ_FAMILY);
    if (family == nullptr) std::abort();  // a name in families.txt without an entry
    family->read(data, size);
    return 0;
}
