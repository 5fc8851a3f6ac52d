// ByteReader against a model of the stream: arbitrary chunk boundaries, read sizes, stream end
// and stream errors. Every read must complete exactly when the model says, with the model's
// bytes or a failure.
#include "support/fed_reader.h"
#include "fuzz_check.h"
#include "protocol/errors.h"
#include "protocol/wire.h"

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <optional>
#include <string>

using namespace zuvo;
using test::FedReader;

namespace {

struct Read {
    qsizetype wanted = 0;
    bool finished = false;
    bool failed = false;
    QByteArray bytes;
};

QCoro::Task<void> readInto(FedReader &reader, Read &read) {
    try {
        read.bytes = co_await reader.readExact(read.wanted);
    } catch (const ZuvoError &) {
        read.failed = true;
    }
    read.finished = true;
}

// Consumes the script one operation at a time.
struct Script {
    const std::uint8_t *data;
    std::size_t size;
    std::size_t at = 0;
    bool more() const { return at < size; }
    std::uint8_t byte() { return at < size ? data[at++] : 0; }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    Script script{data, size};
    FedReader reader;
    std::string model; // fed and not yet read
    bool ended = false;
    bool errored = false;
    std::optional<Read> read;
    std::optional<QCoro::Task<void>> task;
    char fill = 'a';

    // The read in flight must have finished exactly when the model says so, with its bytes.
    auto verify = [&] {
        if (!read) return;
        const bool due = errored || qsizetype(model.size()) >= read->wanted || ended;
        fuzz::check(read->finished == due, "a read completes exactly when it can");
        if (!read->finished) return;
        if (read->wanted > 0 && (errored || qsizetype(model.size()) < read->wanted)) {
            fuzz::check(read->failed, "a read that cannot be served fails");
        } else {
            fuzz::check(!read->failed, "a read that can be served succeeds");
            fuzz::check(read->bytes == QByteArray::fromStdString(model.substr(0, size_t(read->wanted))),
                        "a read yields the next bytes of the stream");
            model.erase(0, size_t(read->wanted));
        }
        task.reset();
        read.reset();
    };

    while (script.more()) {
        const std::uint8_t op = script.byte();
        switch (op % 4) {
        case 0: { // a chunk arrives, while the stream lasts
            if (ended || errored) break;
            const qsizetype n = qsizetype(script.byte()) * (op & 0x80 ? 257 : 1);
            QByteArray chunk(n, Qt::Uninitialized);
            for (char &c : chunk) c = fill = char(fill == 'z' ? 'a' : fill + 1);
            model += chunk.toStdString();
            reader._onData(std::move(chunk));
            break;
        }
        case 1: { // a read starts, when none waits
            if (read) break;
            read.emplace();
            read->wanted = (qsizetype(script.byte()) << 8 | script.byte()) % 70000;
            task.emplace(readInto(reader, *read));
            break;
        }
        case 2:
            reader._onDone();
            ended = true;
            break;
        case 3:
            reader._onError(std::make_exception_ptr(SocketException("reset")));
            errored = true;
            break;
        }
        verify();
    }
    fuzz::check(reader.available() == qsizetype(model.size()), "available() counts unread bytes");
    // A read still waiting ends when the reader is closed (its task would never end otherwise).
    if (read) {
        reader.close();
        fuzz::check(read->finished && read->failed, "close() fails a waiting read");
    }
    return 0;
}
