// The transfer messages a peer sends or answers: BatchManifest, BatchAck, TransferManifest,
// ManifestAck. The first byte picks the decoder, the rest is the frame payload. Whatever
// decodes must encode and decode back to an equal value.
#include "fuzz_check.h"
#include "protocol/batch.h"
#include "protocol/manifest.h"

#include <cstdint>

using namespace zuvo;

namespace {

template <typename T>
void roundTrip(const QByteArray &payload) {
    fuzz::decodeOrRefuse([&] {
        const T decoded = T::fromBytes(payload);
        fuzz::check(T::fromBytes(decoded.toBytes()) == decoded, "decode(encode(x)) == x");
    });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 1) return 0;
    const QByteArray payload = fuzz::bytesOf(data + 1, size - 1);
    switch (data[0] % 4) {
    case 0: roundTrip<BatchManifest>(payload); break;
    case 1: roundTrip<BatchAck>(payload); break;
    case 2: roundTrip<TransferManifest>(payload); break;
    case 3: roundTrip<ManifestAck>(payload); break;
    }
    return 0;
}
