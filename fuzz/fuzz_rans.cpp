// The rANS entropy decoder on hostile streams. Must hold: the decoder never reads outside the
// stream (AddressSanitizer sees the exact extent); a failure zeroes the whole output; a success
// decodes the same values again, and decoding a prefix of the count gives the prefix of the
// values (the stream is read in one direction only).
#include <string.h>

#include <vector>

#include "fuzz_support.h"
#include "lib/rans.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_init();
    if (size < 2 || size > 1 << 18) return 0;
    u32 count = (u32)data[0] | (u32)data[1] << 8;
    count %= 4097;
    std::vector<u8> stream(data + 2, data + size);
    std::vector<i16> out(count + 1, 0x1234);
    b32 ok = entropy_decode_u16(stream.data(), (u32)stream.size(), out.data(), count, nullptr);
    FUZZ_CHECK(out[count] == 0x1234, "nothing is written past the count");
    if (!ok) {
        for (u32 i = 0; i < count; ++i) FUZZ_CHECK(out[i] == 0, "a failed decode leaves zeros");
        return 0;
    }
    std::vector<i16> again(count + 1, 0);
    FUZZ_CHECK(entropy_decode_u16(stream.data(), (u32)stream.size(), again.data(), count, nullptr), "a stream decodes twice");
    FUZZ_CHECK(memcmp(out.data(), again.data(), count * sizeof(i16)) == 0, "decoding is deterministic");
    if (count > 1) {
        u32 half = count / 2;
        std::vector<i16> prefix(half, 0);
        if (entropy_decode_u16(stream.data(), (u32)stream.size(), prefix.data(), half, nullptr)) {
            FUZZ_CHECK(memcmp(out.data(), prefix.data(), half * sizeof(i16)) == 0, "a shorter count decodes a prefix");
        }
    }
    return 0;
}
