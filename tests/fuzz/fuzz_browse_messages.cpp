// The browse messages and the hello answer. The first byte picks the decoder, the rest is the
// frame payload. Whatever decodes must encode to bytes that decode to the same encoding.
#include "fuzz_check.h"
#include "protocol/browse.h"
#include "protocol/channel.h"

#include <cstdint>

using namespace zuvo;

namespace {

template <typename T>
void stable(const QByteArray &payload) {
    fuzz::decodeOrRefuse([&] {
        const QByteArray once = T::fromBytes(payload).toBytes();
        fuzz::check(T::fromBytes(once).toBytes() == once, "encode(decode(encode(decode(x)))) == encode(decode(x))");
    });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 1) return 0;
    const QByteArray payload = fuzz::bytesOf(data + 1, size - 1);
    switch (data[0] % 6) {
    case 0: stable<BrowseListRequest>(payload); break;
    case 1: stable<BrowseListResponse>(payload); break;
    case 2: stable<BrowseGetRequest>(payload); break;
    case 3: stable<BrowseGetEntry>(payload); break;
    case 4:
        fuzz::decodeOrRefuse([&] {
            const BrowseErrorPayload e = BrowseErrorPayload::fromBytes(payload);
            const BrowseErrorPayload again = BrowseErrorPayload::fromBytes(e.toBytes());
            fuzz::check(again.message == e.message && again.code == e.code, "browse error round trip");
            (void)e.toException().what();
        });
        break;
    case 5:
        fuzz::decodeOrRefuse([&] {
            const HelloInfo h = HelloInfo::fromBytes(payload);
            const HelloInfo again = HelloInfo::fromBytes(h.toBytes());
            fuzz::check(again.name == h.name && again.platform == h.platform, "hello round trip");
        });
        break;
    }
    return 0;
}
