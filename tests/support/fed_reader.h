#pragma once

// A ByteReader fed by hand, for tests and fuzz targets: exact chunk boundaries, ends and errors.
#include "protocol/wire.h"

namespace zuvo::test {

class FedReader : public ByteReader {
public:
    using ByteReader::_onData;
    using ByteReader::_onDone;
    using ByteReader::_onError;
};

} // namespace zuvo::test
