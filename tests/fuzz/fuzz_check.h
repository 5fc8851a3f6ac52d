#pragma once

#include "protocol/errors.h"

#include <QByteArray>
#include <cstdio>
#include <cstdlib>
#include <exception>

namespace zuvo::fuzz {

// A property that must hold for every input; a failure ends the run so the fuzzer keeps the input.
inline void check(bool holds, const char *what) {
    if (holds) return;
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
}

// Decodes with f: a ZuvoError is an accepted refusal; any other exception is a finding.
template <typename F>
void decodeOrRefuse(F &&f) {
    try {
        f();
    } catch (const ZuvoError &) {
    } catch (const std::exception &e) {
        std::fprintf(stderr, "decoder threw a non-protocol exception: %s\n", e.what());
        std::abort();
    }
}

inline QByteArray bytesOf(const std::uint8_t *data, std::size_t size) {
    return QByteArray(reinterpret_cast<const char *>(data), qsizetype(size));
}

} // namespace zuvo::fuzz
