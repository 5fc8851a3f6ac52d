#pragma once

#include "protocol/identity.h"

#include <QHostAddress>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

namespace zuvo::test {

// A phone that exposes folders for browsing: serves folders on disk as roots over the encrypted
// channel, answers hello, and misbehaves on demand. Ids are the root id, then "/" and the path
// below the root ("primary:dcim/2024/a.jpg").
class BrowsePeer {
public:
    enum class Fault {
        none,
        wrongSize, // get: the entry announces one byte more than the chunks carry
        errorBeforeEntry, // get: browseError instead of the entry
        errorAfterChunks, // get: entry, chunks, then browseError instead of done
        chunkBeforeEntry, // get: a chunk, then the entry, chunks, done
        duplicateEntry, // get: the entry twice
        doneBeforeEntry, // get: done at once
        listRespDuringGet, // get: entry, then a browseListResp
        listErrorText, // list: a normal response carrying "error"
        stallMidFile, // get: the entry and the first chunk, then nothing until the client leaves
    };

    explicit BrowsePeer(LocalIdentity identity, QString deviceName = QStringLiteral("Test phone"));
    ~BrowsePeer();
    BrowsePeer(const BrowsePeer &) = delete;
    BrowsePeer &operator=(const BrowsePeer &) = delete;

    // Serves dir as the root id (shown as name); roots are listed in the order added.
    void addRoot(const QString &id, const QString &name, const QString &dir);
    bool listen(const QHostAddress &address = QHostAddress::LocalHost, quint16 port = 0);
    quint16 port() const;

    void setFault(Fault fault);
    // Sent as the file name of every download instead of the real one.
    void setEntryName(std::optional<QString> name);
    void setChunkSize(qint64 bytes);
    // Closes, as a phone does, a connection that has sent no request for this long (none:
    // never). Counts from the connection's start and from each answer.
    void setIdleClose(std::optional<std::chrono::milliseconds> limit);
    // The next `requests` requests are met by closing their connection without an answer.
    void closeBeforeAnswering(int requests);

    // "list:<parentId or ->" and "get:<id>", in the order the requests arrived; "closed" for
    // one met by closing its connection.
    QStringList requests() const;
    int connections() const;
    // Connections it closed for being idle.
    int idleCloses() const;
    // Drops every connection at once.
    void abortAll();

    // What the connections share; outlives the peer while they run.
    struct State;

private:
    void _onNewConnections();

    std::shared_ptr<State> _state;
    QTcpServer _server;
    std::vector<QPointer<QTcpSocket>> _sockets;
};

} // namespace zuvo::test
