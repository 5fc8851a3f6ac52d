#pragma once

// A folder batch cut before its last file, sent as raw frames: header-only, so that the
// hostile-window tests and the app receive benchmark send the same one.

#include "protocol/batch.h"
#include "protocol/channel.h"
#include "protocol/manifest.h"

#include <QByteArray>
#include <QHostAddress>
#include <QString>
#include <QTcpSocket>
#include <QTimer>
#include <qcoro/qcoroabstractsocket.h>
#include <qcoro/qcorotimer.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace zuvo::test {

// A streamed batch of `tops` one-chunk files of `size` bytes, each in folders of its own
// `depth` deep ("Album 7/1/2"), sent frame by frame within the receiver's window.
struct CutBatch {
    BatchManifest offer;
    std::vector<TransferManifest> files;
    QByteArray bytes;
};

inline CutBatch cutBatch(int tops, int depth, qsizetype size) {
    std::vector<BatchFileEntry> entries;
    std::vector<TransferManifest> files;
    StreamOffer stream;
    stream.chunkSize = 262'144;
    for (int i = 0; i < tops; ++i) {
        QString folder = QStringLiteral("Album %1").arg(i);
        for (int d = 1; d < depth; ++d) folder += QStringLiteral("/%1").arg(d);
        entries.emplace_back(QStringLiteral("photo.jpg"), size, std::nullopt, folder);
        files.emplace_back(QStringLiteral("f%1").arg(i), QStringLiteral("photo.jpg"), size, QString(), stream.chunkSize,
                           1);
        stream.transferIds.push_back(files.back().transferId());
    }
    BatchManifest offer(QStringLiteral("cut"), std::move(entries), QStringLiteral("Camera"));
    offer.setStream(std::move(stream));
    return {std::move(offer), std::move(files), QByteArray(size, 'p')};
}

// Reads the receiver's next answer: one more acknowledged offer, or one more saved file.
inline QCoro::Task<void> readCutAnswer(EncryptedChannel &channel, int &acked, int &done) {
    const Frame frame = co_await channel.recv();
    if (frame.type == FrameType::manifestAck && ManifestAck::fromBytes(frame.payload).accepted())
        ++acked;
    else if (frame.type == FrameType::done)
        ++done;
    else
        throw std::runtime_error("the receiver ended the batch: " + std::string(frame.type.name()));
}

// Every file whole but the last, whose offer and bytes go and whose end never does: once the
// receiver has taken that offer (and made its folders, lastTaken()), the connection is cut.
inline QCoro::Task<void> sendCut(quint16 port, const LocalIdentity &identity, const CutBatch &batch,
                                 std::function<bool()> lastTaken, bool &cut) {
    auto socket = std::make_unique<QTcpSocket>();
    socket->connectToHost(QHostAddress::LocalHost, port);
    if (!co_await qCoro(socket.get()).waitForConnected(std::chrono::seconds(5)))
        throw std::runtime_error("connect failed");
    std::unique_ptr<EncryptedChannel> channel = co_await EncryptedChannel::initiate(socket.get(), identity);
    socket.release(); // the channel's now
    co_await channel->send(FrameType::batchManifest, batch.offer.toBytes());
    const BatchAck ack = BatchAck::fromBytes((co_await channel->recv()).payload);
    if (!ack.accepted() || !ack.stream() || !ack.keepsFolders())
        throw std::runtime_error("not streamed into its folders");
    const int n = int(batch.files.size());
    int acked = 0, done = 0;
    QByteArray chunk(4, '\0');
    chunk += batch.bytes;
    for (int i = 0; i < n; ++i) {
        while (i - done >= ack.stream()->windowFiles) co_await readCutAnswer(*channel, acked, done);
        co_await channel->send(FrameType::manifest, batch.files[size_t(i)].toBytes());
        co_await channel->send(FrameType::chunk, chunk);
        if (i < n - 1) co_await channel->send(FrameType::complete);
    }
    while (acked < n) co_await readCutAnswer(*channel, acked, done);
    while (!lastTaken()) {
        QTimer timer;
        timer.setSingleShot(true);
        timer.start(5);
        co_await timer;
    }
    channel->abort();
    cut = true;
}

} // namespace zuvo::test
