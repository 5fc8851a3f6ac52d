// Texts between devices: in the offer to a receiver that announced it takes texts, as a file
// to one that did not, and what a receiver makes of hostile texts.
#include "app/services/outcome_text.h"
#include "app/services/transfer_service.h"
#include "app/text/display_text.h"
#include "protocol/batch.h"
#include "protocol/channel.h"
#include "protocol/limits.h"
#include "protocol/subnet_probe.h"
#include "receiver_fixture.h"
#include "test_support.h"

#include <QDirIterator>
#include <QHostAddress>
#include <QTcpSocket>
#include <gtest/gtest.h>
#include <qcoro/qcoroabstractsocket.h>

using namespace zuvo;
using namespace std::chrono_literals;
using test::readFile;
using test::run;

namespace {

QCoro::Task<QString> sameHost(QString host) { co_return host; }

// Runs one text batch to its end and returns it finished: run() blocks until runBatch is over, so
// callers can read the final state at once. understandsText sets only what the sender believes
// about the receiver; what the receiver really accepts is set on the fixture, and the two may
// differ on purpose.
std::shared_ptr<ActiveTransfer> sendText(quint16 port, const QString &text, bool understandsText,
                                         const IdentityService &ids) {
    TransferService service(ids, sameHost);
    TransferTarget target{"Desk B", "127.0.0.1", port};
    target.understandsText = understandsText;
    auto t = std::make_shared<ActiveTransfer>(text, target);
    run(service.runBatch(t));
    return t;
}

// Every regular file under root, relative to it.
QStringList filesUnder(const QString &root) {
    QStringList out;
    // Hidden files are listed too, so a leftover with a dot name would also make a "nothing was
    // written" check fail. Directories are left out, so an empty folder does not count.
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) out << QDir(root).relativeFilePath(it.next());
    // QDirIterator promises no order, so the list is sorted to compare the same way on each run.
    out.sort();
    return out;
}

// Opens an encrypted channel without TransferService, so a test can send payloads of its own
// making. The identity is taken by reference and must outlive the awaited task.
QCoro::Task<std::unique_ptr<EncryptedChannel>> connectTo(quint16 port, const LocalIdentity &identity) {
    auto *socket = new QTcpSocket;
    socket->connectToHost(QHostAddress::LocalHost, port);
    if (!co_await qCoro(socket).waitForConnected(5s)) throw std::runtime_error("connect failed");
    co_return co_await EncryptedChannel::initiate(socket, identity);
}

// The order of the members matters: ids is initialised from support.path(), so the folder has to
// be declared first. It is then also destroyed last, after the service that was set up in it.
struct Sender {
    QTemporaryDir support;
    IdentityService ids = IdentityService::initializeIn(support.path(), "Laptop A");
};

} // namespace

TEST(TextSend, BetweenTwoDevicesTheTextTravelsInTheOfferAndNoFileIsWritten) {
    test::ReceiverFixture<> r(QStringLiteral("Desk B"));
    Sender s;
    // A line break, a two-byte character and an emoji that takes two UTF-16 units, so the
    // comparison at the far end covers escaping and encoding as well as plain letters.
    const QString text = QStringLiteral("Wi-Fi: Zuvo-Guest\npassword: hunter2 \u00e9\U0001F600");
    const auto t = sendText(r.port(), text, true, s.ids);
    ASSERT_EQ(t->state(), TransferState::completed) << t->errorText().toStdString();
    // An empty note means the text went as a text; the fallback to a file leaves a note, as the
    // next test checks.
    EXPECT_EQ(t->noteText(), "");
    ASSERT_EQ(r.requests.size(), 1u);
    EXPECT_EQ(r.requests[0]->text(), text);
    EXPECT_EQ(r.requests[0]->fileCount(), 0);
    EXPECT_EQ(r.requests[0]->manifest().senderName(), "Laptop A");
    ASSERT_EQ(r.transfers.size(), 1u);
    EXPECT_TRUE(r.transfers[0]->done());
    EXPECT_EQ(r.transfers[0]->outcome(), TransferOutcome::completed);
    EXPECT_EQ(r.transfers[0]->text(), text);
    EXPECT_EQ(filesUnder(r.root()), QStringList());
}

TEST(TextSend, ADeviceThatTakesNoTextsGetsTheTextAsAFileUnderAFreeName) {
    // Each U+00E9 is one UTF-16 unit but two bytes in UTF-8: 32768 of them make 65536 bytes and
    // the "x" makes 65537. The string has only 32769 units, so a limit counted in characters would
    // let it through.
    const QString big = QString(kMaxOfferTextBytes / 2, QChar(0xE9)) + QStringLiteral("x"); // 64 KiB + 1 in UTF-8
    const struct {
        const char *what;
        // This is set on the receiver, while targetUnderstands is what the sender has been told.
        // The second case sets them apart: the receiver would take a text, but the sender goes by
        // the announcement and sends a file.
        bool receiverUnderstands;
        bool targetUnderstands;
        QString text;
    } cases[] = {
        {"a receiver that knows nothing of texts", false, false, QStringLiteral("see you at 8")},
        {"a target that did not announce it", true, false, QStringLiteral("see you at 8")},
        {"a text longer than 64 KiB", true, true, big},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        test::ReceiverFixture<> r(QStringLiteral("Desk B"));
        r.service->setUnderstandsText(c.receiverUnderstands);
        Sender s;
        // The same text is sent twice to one receiver. The second file must land beside the first
        // with " (1)" in its name and not replace it.
        for (const char *expected : {"Documents/Text from Laptop A.txt", "Documents/Text from Laptop A (1).txt"}) {
            const auto t = sendText(r.port(), c.text, c.targetUnderstands, s.ids);
            ASSERT_EQ(t->state(), TransferState::completed) << t->errorText().toStdString();
            // The note gives the name that was offered, without " (1)" even on the second round,
            // because the free name is picked where the file is saved.
            EXPECT_EQ(t->noteText(), textAsFileMessage("Desk B", "Text from Laptop A.txt"));
            EXPECT_EQ(readFile(r.root() + "/" + expected), c.text.toUtf8()) << expected;
        }
        ASSERT_EQ(r.requests.size(), 2u);
        // Compared with nullopt and not with an empty string: a text sent as a file leaves no text
        // in the offer.
        EXPECT_EQ(r.requests[0]->text(), std::nullopt);
        EXPECT_EQ(r.requests[0]->firstFileName(), "Text from Laptop A.txt");
    }
}

TEST(TextSend, TheFileNameIsOnePlainComponentWhateverTheDeviceIsCalled) {
    // Slashes, the NUL, the line break and the bidirectional control each become one underscore.
    // The dots of "../.." stay, since without a separator they are just part of a longer name. A
    // name of spaces only is replaced by "a device". QStringLiteral keeps the characters after the
    // embedded NUL, where a plain C string would end.
    const struct {
        QString device;
        QString name;
    } cases[] = {
        {"Laptop A", "Text from Laptop A.txt"},
        {"../../etc/passwd", "Text from .._.._etc_passwd.txt"},
        {QStringLiteral("a\u0000b\nc\u202ed"), "Text from a_b_c_d.txt"},
        {"   ", "Text from a device.txt"},
        {QString(300, QChar(0xE9)), "Text from " + QString(120, QChar(0xE9)) + ".txt"},
    };
    for (const auto &c : cases) {
        const QString name = TransferService::textFileName(c.device);
        EXPECT_EQ(name, c.name);
        // Counted in bytes, as Linux file systems commonly limit one name to 255 bytes. The
        // longest case gives 10 for "Text from ", 240 for 120 two-byte letters and 4 for ".txt",
        // so 254.
        EXPECT_LE(name.toUtf8().size(), 255);
        EXPECT_FALSE(name.contains('/'));
    }
}

TEST(TextSend, HelloAnswersAndProbesTellWhetherTextsAreTaken) {
    for (const bool understands : {true, false}) {
        SCOPED_TRACE(understands);
        test::ReceiverFixture<> r(QStringLiteral("Desk B"));
        r.service->setUnderstandsText(understands);
        auto me = test::makeIdentity("Probe");
        const std::optional<ProbedPeer> peer = run(SubnetProbe::probeOne("127.0.0.1", me.identity, r.port()));
        ASSERT_TRUE(peer);
        // What the probe learned over the connection has to follow the receiver's setting, in both
        // directions.
        EXPECT_EQ(peer->understandsText, understands);
        EXPECT_EQ(r.service->features(), understands ? QStringList{"text"} : QStringList{});
    }
    // Read leniently: anything but a comma list of words says nothing.
    const struct {
        // The word must match whole, with spaces around it ignored: " text " inside a list counts,
        // "texts" does not. A list, a number or a missing key reads as false and must not throw,
        // so that a hello with an odd features value can still be used.
        const char *json;
        bool text;
    } answers[] = {
        {R"({"name":"a","platform":"linux","features":"text"})", true},
        {R"({"name":"a","platform":"linux","features":"folders, text ,later"})", true},
        {R"({"name":"a","platform":"linux","features":"texts"})", false},
        {R"({"name":"a","platform":"linux","features":["text"]})", false},
        {R"({"name":"a","platform":"linux","features":7})", false},
        {R"({"name":"a","platform":"linux"})", false},
    };
    for (const auto &a : answers) EXPECT_EQ(HelloInfo::fromBytes(a.json).understands(kFeatureText), a.text) << a.json;
}

TEST(TextSend, HostileTextsAreBoundedRefusedWithAReasonOrShownEscaped) {
    const std::string exact(size_t(kMaxOfferTextBytes), 'a');
    const std::string over(size_t(kMaxOfferTextBytes) + 1, 'a');
    // The JSON is put together by hand and textJson goes in as it is, quotes included. That allows
    // a bare number, raw bytes that are not UTF-8 and half a surrogate pair, which a JSON writer
    // would not produce.
    const auto offer = [](const std::string &textJson, const char *files = "[]") {
        return QByteArray::fromStdString(R"({"batchId":"b1","senderName":"Hostile","files":)" + std::string(files) +
                                         R"(,"text":)" + textJson + "}");
    };
    // asked: the offer becomes a request. refused: the sender gets a reason and no request is
    // made. dropped: the connection ends without an answer.
    enum class Ends { asked, refused, dropped };
    const struct {
        const char *what;
        QByteArray payload;
        Ends ends;
        QString reason; // refused: the reason in the answer
        QString text; // asked: the text as kept
        QString shown; // asked: the first line as shown
        bool link;
    } cases[] = {
        {"64 KiB exactly", offer('"' + exact + '"'), Ends::asked, {}, QString::fromStdString(exact), {}, false},
        {"64 KiB plus one", offer('"' + over + '"'), Ends::refused, "the text is longer than 64 KiB", {}, {}, false},
        {"not a string", offer("42"), Ends::refused, "the text is not a string", {}, {}, false},
        {"beside files", offer(R"("hi")", R"([{"name":"a.txt","size":1}])"), Ends::refused,
         "an offer carries a text or files, not both", {}, {}, false},
        {"invalid UTF-8", offer("\"a\xff\xfe b\""), Ends::dropped, {}, {}, {}, false},
        {"a lone surrogate", offer(R"("a\ud800b")"), Ends::dropped, {}, {}, {}, false},
        {"NUL", offer(R"("a\u0000b")"), Ends::asked, {}, QString("a") + QChar(0) + "b", "a\\x00b", false},
        {"bidirectional controls", offer(R"("abc\u202edef\u2066")"), Ends::asked, {},
         QStringLiteral("abc\u202edef\u2066"), "abc\\u202edef\\u2066", false},
        {"an escape sequence", offer(R"("\u001b[2Jgone")"), Ends::asked, {}, QStringLiteral("\u001b[2Jgone"),
         "\\x1b[2Jgone", false},
        {"a javascript: link", offer(R"j("javascript:alert(1)")j"), Ends::asked, {}, "javascript:alert(1)",
         "javascript:alert(1)", false},
        {"a link with a control character", offer(R"("https://a.example/\u0007x")"), Ends::asked, {},
         QStringLiteral("https://a.example/\u0007x"), "https://a.example/\\x07x", false},
        {"a link with a bidirectional control", offer(R"("https://a.example/\u202egnp.exe")"), Ends::asked, {},
         QStringLiteral("https://a.example/\u202egnp.exe"), "https://a.example/\\u202egnp.exe", false},
        {"a plain https link", offer(R"(" https://example.org/a?b=c#d\n")"), Ends::asked, {},
         " https://example.org/a?b=c#d\n", "https://example.org/a?b=c#d", true},
    };
    test::ReceiverFixture<> r(QStringLiteral("Desk B"));
    // Turning each request down gives the asked cases an answer too, and ends the connection
    // without a person having to decide.
    r.answer = [](IncomingRequest &req) { req.reject(); };
    auto hostile = test::makeIdentity("Hostile");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // One receiver serves all cases, so the list is emptied to count the requests of this case
        // alone.
        r.requests.clear();
        // The lambda captures by reference and is a temporary, which works because run() finishes
        // the coroutine within the same full expression.
        const std::optional<BatchAck> ack = run([&]() -> QCoro::Task<std::optional<BatchAck>> {
            auto channel = co_await connectTo(r.port(), hostile.identity);
            co_await channel->send(FrameType::batchManifest, c.payload);
            std::optional<BatchAck> answer;
            try {
                // recv throws when the receiver closes without answering. The answer then stays
                // empty, which is how the dropped cases are told from the refused ones.
                const Frame frame = co_await channel->recv();
                if (frame.type == FrameType::batchAck) answer = BatchAck::fromBytes(frame.payload);
            } catch (...) {}
            // EXPECT and not ASSERT, because ASSERT returns with a plain return statement, which a
            // coroutine may not contain.
            EXPECT_TRUE(co_await test::closedByPeer(channel->socket()));
            co_return answer;
        }());
        if (c.ends == Ends::asked) {
            EXPECT_TRUE(test::waitFor([&] { return !r.requests.empty(); }));
        }
        switch (c.ends) {
        case Ends::asked:
            ASSERT_TRUE(ack);
            EXPECT_FALSE(ack->accepted());
            ASSERT_EQ(r.requests.size(), 1u);
            EXPECT_EQ(r.requests[0]->text(), c.text);
            if (!c.shown.isEmpty()) {
                // The request keeps the text unchanged and escaping happens only for display:
                // U+001B is shown as the four characters \x1b. The last case also loses its
                // leading space and its line break here.
                EXPECT_EQ(firstLineOf(*r.requests[0]->text()), c.shown);
            }
            EXPECT_EQ(singleWebLink(c.text).has_value(), c.link);
            break;
        case Ends::refused:
            ASSERT_TRUE(ack);
            EXPECT_FALSE(ack->accepted());
            EXPECT_EQ(ack->rejectReason(), c.reason);
            EXPECT_TRUE(r.requests.empty());
            break;
        case Ends::dropped:
            EXPECT_FALSE(ack);
            EXPECT_TRUE(r.requests.empty());
            break;
        }
    }
    // Checked once after all cases: neither a refused offer with files nor a text may have left a
    // file behind.
    EXPECT_TRUE(filesUnder(r.root()).isEmpty());
}

TEST(TextSend, OnlyASingleHttpOrHttpsLinkCanBeOpened) {
    // The scheme is compared without regard to case, a host is required, and the whole text has to
    // be the link: blanks or line breaks inside it, or words before it, rule it out. Invisible and
    // control characters do too. The long case is 20 + 2100 = 2120 characters and fails on length
    // alone.
    const struct {
        QString text;
        bool opens;
    } cases[] = {
        {"http://192.168.1.4:8080/x", true},
        {"HTTPS://Example.org", true},
        {"https://example.org/a b", false},
        {"see https://example.org", false},
        {"https://example.org\nhttps://example.com", false},
        {"javascript:alert(1)", false},
        {"JaVaScRiPt://example.org/%0aalert(1)", false},
        {"file:///etc/passwd", false},
        {"zuvo://send", false},
        {"data:text/html,<b>x</b>", false},
        {"https:///nohost", false},
        {"http://exa\tmple.org", false},
        {QStringLiteral("https://example.org/\u200bx"), false},
        {QStringLiteral("https://exa\u0085mple.org/"), false},
        {"https://example.org/" + QString(2100, 'a'), false},
        {"", false},
    };
    for (const auto &c : cases) EXPECT_EQ(singleWebLink(c.text).has_value(), c.opens) << c.text.toStdString();
}
