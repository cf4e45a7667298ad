// libFuzzer's entry for one target; the build names it in TARN_FUZZ_TARGET.
#include "targets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return tarn::fuzz::TARN_FUZZ_TARGET(data, size);
}
