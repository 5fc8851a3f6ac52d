// The window over real services on loopback: an offer accepted through the dialog, and files
// dropped on the home screen sent through the send screen to a receiver.
#include "app/screens/home_screen.h"
#include "app/screens/incoming_request_dialog.h"
#include "app/screens/incoming_transfer_screen.h"
#include "app/screens/send_screen.h"
#include "app/screens/transfer_screen.h"
#include "app/text/formats.h"
#include "app_test_support.h"
#include "receiver_fixture.h"

#include <QDir>
#include <QDropEvent>
#include <QFile>
#include <QMimeData>
#include <QPushButton>
#include <QRandomGenerator>

using namespace zuvo;
using namespace zuvo::test;

namespace {

// The same seed gives the same bytes on every run, so a failure can be repeated. Each call has its
// own generator, and the result does not depend on the order of calls. A length of 0 gives an
// empty array.
QByteArray randomBytes(qsizetype n, quint32 seed) {
    QByteArray out(n, Qt::Uninitialized);
    QRandomGenerator gen(seed);
    for (qsizetype i = 0; i < n; ++i) out[i] = char(gen.generate() & 0xff);
    return out;
}

// Sends what the send screen holds to the device `peer` on loopback; the transfer screen once
// it says "Done." (none if the send did not open one).
TransferScreen *sendToDevice(AppFixture &f, SendScreen *send, const IdentityService &peer) {
    // The device must be listed before its entry can be clicked, and chosen before "send" is
    // clicked.
    f.addDevice(peer.identity().fingerprint(), "Pixel", "127.0.0.1", "android-14");
    click(send, "device:" + peer.identity().fingerprint());
    click(send, "send");
    // The cast gives null when another page is on top; callers assert on it before they use the
    // result.
    auto *screen = qobject_cast<TransferScreen *>(f.top());
    if (screen) waitFor([&] { return textOf(screen, "state") == "Done."; }, std::chrono::seconds(30), "Done.");
    return screen;
}

} // namespace

// The test plays the sender with a service of its own, while the app under test receives. It
// follows one batch from the offer, through the dialog, to the saved files, and compares both
// ends.
TEST(AppLoopback, OfferAcceptedThroughTheDialogIsSavedByteForByte) {
    AppFixture f;
    ASSERT_TRUE(f.app->receiver().isListening());
    QTemporaryDir peerDir;
    // The peer keeps its identity in a folder apart from the app's, so the two have different
    // keys.
    IdentityService peer = IdentityService::initializeIn(peerDir.filePath("support"), QStringLiteral("Kim's phone"));
    // This resolver hands the host back as it is, so no name lookup takes place.
    TransferService sender(peer, [](QString host) -> QCoro::Task<QString> { co_return host; });
    // Different sizes and seeds, so that swapped or mixed file contents would be noticed.
    const QByteArray photo = randomBytes(700'000, 1), notes = randomBytes(1234, 2);
    std::vector<OutboundFile> files{{writeFile(peerDir.filePath("out/photo.jpg"), photo), "photo.jpg", std::nullopt},
                                    {writeFile(peerDir.filePath("out/notes.txt"), notes), "notes.txt", std::nullopt}};
    // Starts the batch without waiting for it; it goes on while the waits below run. The port is
    // the one the app's receiver really has.
    auto sending = sender.startBatch(files, TransferTarget{"Studio", "127.0.0.1", f.app->receiver().port()});

    waitFor([&] { return f.topDialog() != nullptr; }, std::chrono::seconds(20), "the offer dialog");
    QDialog *dialog = f.topDialog();
    // The whole list is compared, so an extra, missing or reordered text fails as well. The size
    // shown is the sum of both files, 701,234 bytes.
    EXPECT_EQ(visibleTexts(dialog), (QStringList{"FROM", "Kim's phone", "2 files", formatBytes(700'000 + 1234),
                                                 "ID  " + peer.identity().fingerprint()}));
    EXPECT_FALSE(f.app->knownDevices().find(peer.identity().fullFingerprint())) << "not before it is accepted";
    click(dialog, "accept");
    // Accepted: the sender is remembered by its whole key where it came from.
    const std::optional<KnownDevice> known = f.app->knownDevices().find(peer.identity().fullFingerprint());
    // Stops here if nothing was stored, as the lines below read through the optional.
    ASSERT_TRUE(known);
    EXPECT_EQ(known->name, "Kim's phone");
    EXPECT_EQ(known->hosts, QStringList{"127.0.0.1"});

    waitFor([&] { return qobject_cast<IncomingTransferScreen *>(f.top()) != nullptr; }, std::chrono::seconds(20),
            "the incoming screen");
    QWidget *screen = f.top();
    // isVisibleTo() asks whether the part would show if its screen did, so the answer does not
    // depend on the window itself being visible.
    waitFor([&] { return find(screen, "result")->isVisibleTo(screen); }, std::chrono::seconds(30),
            "the end of the batch");
    const QString root = f.dir.filePath("Downloads/Zuvo");
    // Photos and Documents: the folder that holds both.
    EXPECT_EQ(visibleTexts(find(screen, "result")), (QStringList{"SAVED TO", root}));
    // 700,000 + 1,234 = 701,234 bytes, all of them done, and both of the two files finished.
    EXPECT_EQ(textOf(screen, "progressLine"), formatBytes(701'234) + " / " + formatBytes(701'234) + "   100%   2/2");
    EXPECT_EQ(readFile(root + "/Photos/photo.jpg"), photo);
    EXPECT_EQ(readFile(root + "/Documents/notes.txt"), notes);
    // The sender ends on its own, possibly after the receiver's screen shows its result, so its
    // state is waited for before it is compared.
    waitFor([&] { return isFinal(sending->state()); }, std::chrono::seconds(20), "the sender's end");
    EXPECT_EQ(sending->state(), TransferState::completed);

    // "Done" takes the incoming screen away and leaves the home screen alone on the stack.
    click(screen, "done");
    EXPECT_EQ(f.nav().describe(), QStringList{"homeScreen"});
}

// Here the app sends and a separate receiver takes the files. The drop is made of real Qt events,
// so the home screen's own drag handling is part of the test.
TEST(AppLoopback, DroppedFilesGoThroughTheSendScreenToAReceiver) {
    AppFixture f;
    // The receiving device listens on the fixed port; the app's own receiver uses another.
    test::ReceiverFixture<> device(QStringLiteral("Pixel"), std::nullopt, ReceiverService::kPort);
    ASSERT_TRUE(device.service->isListening());
    const IdentityService &peer = device.identity;

    // The third file is empty: it must still be offered, ticked off and saved, though it adds no
    // bytes.
    const QByteArray a = randomBytes(600'000, 3), b = randomBytes(10, 4), c = randomBytes(0, 5);
    const QString out = f.dir.filePath("out");
    const QList<QUrl> urls{QUrl::fromLocalFile(writeFile(out + "/a.bin", a)),
                           QUrl::fromLocalFile(writeFile(out + "/b.txt", b)),
                           QUrl::fromLocalFile(writeFile(out + "/c.md", c))};
    // Both drag events only point to this object, so it has to outlive them.
    QMimeData data;
    data.setUrls(urls);
    // As a drag from the file manager arrives: enter, then drop.
    QDragEnterEvent enter(QPoint(20, 20), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(f.top(), &enter);
    QDropEvent drop(QPointF(20, 20), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(f.top(), &drop);
    settle();
    auto *send = qobject_cast<SendScreen *>(f.top());
    ASSERT_NE(send, nullptr);
    EXPECT_EQ(textOf(send, "title"), "Send 3 files");
    auto *screen = sendToDevice(f, send, peer);
    ASSERT_NE(screen, nullptr);
    // Each file has its own row, numbered from 0 in the order of the drop, and each must end with
    // a check mark.
    EXPECT_EQ(QStringList({textOf(find(screen, "file0"), "trailing"), textOf(find(screen, "file1"), "trailing"),
                           textOf(find(screen, "file2"), "trailing")}),
              (QStringList{"\u2713", "\u2713", "\u2713"}));
    EXPECT_EQ(find<QPushButton>(screen, "action")->text(), "Done");
    // 600,000 + 10 + 0 bytes: the empty file adds nothing to the total.
    EXPECT_EQ(textOf(screen, "progressLine"), formatBytes(600'010) + " / " + formatBytes(600'010) + "   100%");
    // The sender can say "Done." before the receiver has finished its part. The emptiness check
    // comes first because the list has no element 0 until a transfer arrives.
    waitFor([&] { return !device.transfers.empty() && device.transfers[0]->done(); }, std::chrono::seconds(20),
            "the receiver's end");
    const auto &received = device.transfers[0];
    // An assertion, because the next lines index three paths. They are expected in the order in
    // which the files were dropped.
    ASSERT_EQ(received->savedPaths().size(), 3);
    EXPECT_EQ(readFile(received->savedPaths()[0]), a);
    EXPECT_EQ(readFile(received->savedPaths()[1]), b);
    EXPECT_EQ(readFile(received->savedPaths()[2]), c);

    // "Done" after a drop goes back to the home screen that was there.
    QWidget *home = f.nav().routes().front();
    click(screen, "action");
    EXPECT_EQ(f.nav().routes(), QList<QWidget *>{home});
}

// A device sent to, listed by its whole key, is remembered with its name, address and platform
// word (its icon while it is away).
TEST(AppLoopback, ADeviceSentToIsRememberedWithItsPlatform) {
    AppFixture f;
    test::ReceiverFixture<> device(QStringLiteral("Pixel"), std::nullopt, ReceiverService::kPort);
    ASSERT_TRUE(device.service->isListening());
    const LocalIdentity &peer = device.identity.identity();
    // Enters through a share instead of a drop; from the send screen on the way is the same.
    f.app->onShare({{writeFile(f.dir.filePath("out/a.bin"), randomBytes(1000, 6)), "a.bin", std::nullopt}});
    settle();
    auto *send = qobject_cast<SendScreen *>(f.top());
    ASSERT_NE(send, nullptr);
    auto record = peerRecord(peer.fingerprint(), "Pixel", "127.0.0.1", "android-14");
    // The whole key goes into the service's TXT record, since the device is to be remembered by it
    // and not by the short fingerprint alone.
    record.txt->insert(QString::fromLatin1(DiscoveryService::kFullFingerprintKey), peer.fullFingerprint().toUtf8());
    // The fake reports the device through a running browse, so there has to be one before the
    // record is announced.
    waitFor([&] { return f.dns->liveBrowses() == 1; }, std::chrono::seconds(10), "a running browse");
    f.dns->browse().notify(record, platform::DnsSdEvent::found);
    settle();
    // The list entry is named after the short fingerprint, while the lookup at the end uses the
    // full one.
    click(send, "device:" + peer.fingerprint());
    click(send, "send");
    auto *screen = qobject_cast<TransferScreen *>(f.top());
    ASSERT_NE(screen, nullptr);
    waitFor([&] { return textOf(screen, "state") == "Done."; }, std::chrono::seconds(30), "Done.");
    const std::optional<KnownDevice> known = f.app->knownDevices().find(peer.fullFingerprint());
    ASSERT_TRUE(known);
    EXPECT_EQ(known->name, "Pixel");
    EXPECT_EQ(known->hosts, QStringList{"127.0.0.1"});
    EXPECT_EQ(known->platform, "android-14");
}

// One folder is dropped, with a file at its top and one in a subfolder whose name has a space.
// Both the contents and the layout must arrive.
TEST(AppLoopback, ADroppedFolderArrivesWhole) {
    AppFixture f;
    test::ReceiverFixture<> device(QStringLiteral("Pixel"), std::nullopt, ReceiverService::kPort);
    ASSERT_TRUE(device.service->isListening());
    const IdentityService &peer = device.identity;

    const QByteArray a = randomBytes(300'000, 6), b = randomBytes(20, 7);
    const QString trip = f.dir.filePath("out/Trip");
    writeFile(trip + "/day 1/a.jpg", a);
    writeFile(trip + "/b.txt", b);
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(trip)});
    QDragEnterEvent enter(QPoint(20, 20), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(f.top(), &enter);
    QDropEvent drop(QPointF(20, 20), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(f.top(), &drop);
    // The send screen is waited for here, where the drop of plain files only lets events settle.
    waitFor([&] { return qobject_cast<SendScreen *>(f.top()) != nullptr; }, std::chrono::seconds(10),
            "the send screen");
    auto *send = qobject_cast<SendScreen *>(f.top());
    // Counts the files found inside the folder, not the single dropped URL; the line below names
    // the folder.
    EXPECT_EQ(textOf(send, "title"), "Send 2 files");
    EXPECT_EQ(textOf(send, "count"), "Folder Trip");
    // Both ends finish: the sender's run is not left waiting when the test ends.
    auto *screen = sendToDevice(f, send, peer);
    ASSERT_NE(screen, nullptr);
    waitFor([&] { return !device.transfers.empty() && device.transfers[0]->done(); }, std::chrono::seconds(30),
            "the receiver's end");
    const auto &received = device.transfers[0];
    // The whole folder is one request, so the receiver is asked once and not once per file.
    ASSERT_EQ(device.requests.size(), 1u);
    EXPECT_EQ(IncomingRequestDialog::summaryOf(*device.requests[0]), "Folder Trip: 2 files");
    // The folder is rebuilt under its own name: a.jpg stays in "day 1" and is not sorted into a
    // folder for photos.
    const QString root = device.root() + "/Trip";
    EXPECT_EQ(readFile(root + "/day 1/a.jpg"), a);
    EXPECT_EQ(readFile(root + "/b.txt"), b);
    EXPECT_EQ(received->savedFolder(), root);
}
