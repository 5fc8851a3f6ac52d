#pragma once

// A link between a sender and a receiver over real sockets that drops once: the first
// connection, after a number of bytes toward the receiver, is cut (both ends closed, as a
// reset) or goes silent (nothing forwarded either way, nothing closed, as Wi-Fi gone). Later
// connections pass untouched.

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

#include <memory>
#include <vector>

namespace zuvo::test {

class DropProxy {
public:
    enum class Drop { cut, silent };

    DropProxy(quint16 target, qint64 dropAfter, Drop drop) {
        _server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&_server, &QTcpServer::newConnection, [this, target, dropAfter, drop] {
            while (QTcpSocket *c = _server.nextPendingConnection()) {
                c->setParent(nullptr);
                auto *client = _sockets.emplace_back(c).get();
                auto *upstream = _sockets.emplace_back(std::make_unique<QTcpSocket>()).get();
                const bool first = connections++ == 0;
                _forwarded.push_back(0);
                const size_t index = _forwarded.size() - 1;
                auto toReceiver = [this, client, upstream, first, index, dropAfter, drop] {
                    if (first && dropped) return; // silent: left unread
                    const QByteArray bytes = client->readAll();
                    qint64 &forwarded = _forwarded[index];
                    if (first && forwarded + bytes.size() >= dropAfter) {
                        dropped = true;
                        upstream->write(bytes.left(dropAfter - forwarded));
                        forwarded = dropAfter;
                        if (drop == Drop::cut) {
                            upstream->disconnectFromHost();
                            client->abort();
                        } else {
                            // Qt would go on reading into its own buffers: stopped, so that the
                            // sender's writes stall as on a dead link.
                            client->setReadBufferSize(1);
                        }
                        return;
                    }
                    forwarded += bytes.size();
                    upstream->write(bytes);
                };
                QObject::connect(upstream, &QTcpSocket::connected, [client, toReceiver] {
                    QObject::connect(client, &QTcpSocket::readyRead, toReceiver);
                    toReceiver();
                });
                QObject::connect(upstream, &QTcpSocket::readyRead, [this, client, upstream, first] {
                    const QByteArray bytes = upstream->readAll(); // read on, to see the receiver close
                    if (!(first && dropped)) client->write(bytes);
                });
                QObject::connect(upstream, &QTcpSocket::disconnected, [this, client, first] {
                    if (first) firstClosedByReceiver = true;
                    if (!(first && dropped)) client->disconnectFromHost();
                });
                QObject::connect(client, &QTcpSocket::disconnected, [this, upstream, first] {
                    if (!(first && dropped)) upstream->disconnectFromHost();
                });
                upstream->connectToHost(QHostAddress::LocalHost, target);
            }
        });
    }

    quint16 port() const { return _server.serverPort(); }
    // Bytes that went toward the receiver on each connection, in order.
    const std::vector<qint64> &forwarded() const { return _forwarded; }

    int connections = 0;
    bool dropped = false;
    // The receiver closed its end of the first connection.
    bool firstClosedByReceiver = false;

private:
    QTcpServer _server;
    std::vector<std::unique_ptr<QTcpSocket>> _sockets;
    std::vector<qint64> _forwarded;
};

} // namespace zuvo::test
