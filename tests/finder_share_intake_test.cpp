// The share intake against a host on the in-process channel: payloads answered to "pollPending"
// and pushed with "onPendingShares", each through both ways.
#include "app/platform/method_channel.h"
#include "app/services/finder_share_intake.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

using namespace zuvo;
using platform::MethodCall;
using platform::MethodChannel;

// Makes a failed comparison print the fields; gtest would otherwise show the raw bytes of the
// object. The kind appears as its number.
inline void PrintTo(const FinderLeftOutItem &i, std::ostream *os) {
    *os << "{" << i.name.toStdString() << ", " << int(i.kind) << "}";
}

// A missing type is printed as "none", which sets it apart from an empty one.
inline void PrintTo(const FinderSharedFile &f, std::ostream *os) {
    *os << "{" << f.path.toStdString() << ", " << f.name.toStdString() << ", "
        << (f.mime ? f.mime->toStdString() : std::string("none")) << "}";
}

namespace {

using Batches = std::vector<std::vector<FinderSharedFile>>;

// The host's end: answers "pollPending" with a payload for as long as it lives.
class FakeHost {
public:
    // An empty handler is not installed at all, so a poll then meets a channel with no
    // implementation on the host side.
    explicit FakeHost(std::function<QVariant(const MethodCall &)> handler)
        : _channel(FinderShareIntake::kChannelName, MethodChannel::Side::host) {
        if (handler) _channel.setMethodCallHandler(std::move(handler));
    }
    // Handlers capture locals of the test by reference, so the handler is taken off the channel
    // before the host goes away.
    ~FakeHost() { _channel.setMethodCallHandler(nullptr); }
    MethodChannel &channel() { return _channel; }

private:
    MethodChannel _channel;
};

// What listeners receive, connected as the app connects.
struct Listener {
    // The queued connection delivers from the event loop, so batches stays empty until the loop
    // runs. Tests therefore call settle() before they look at it.
    explicit Listener(FinderShareIntake &intake) {
        QObject::connect(&intake, &FinderShareIntake::incoming, &context,
                         [this](const std::vector<FinderSharedFile> &files) { batches.push_back(files); },
                         Qt::QueuedConnection);
    }
    // Receiver of the connection: when the listener is destroyed, this object goes too, and Qt
    // drops the connection along with deliveries still queued for it.
    QObject context;
    Batches batches;
};

// An invalid path or name leaves its key out of the map. For the type there are three cases:
// nullopt leaves the key out, kNull puts it in with a null value, and anything else is stored as
// given.
QVariantMap file(const QVariant &path, const QVariant &name, std::optional<QVariant> mime = std::nullopt) {
    QVariantMap m;
    if (path.isValid()) m.insert("path", path);
    if (name.isValid()) m.insert("name", name);
    if (mime) m.insert("mime", *mime);
    return m;
}
QVariantMap batch(QVariantList files) { return QVariantMap{{"files", files}}; }

// A valid QVariant that holds a null pointer. It differs from QVariant(), which holds nothing and
// which file() treats as an absent key.
const QVariant kNull = QVariant::fromValue(nullptr);

// One payload and what listeners should receive from it. Both test bodies below run each row, so
// polled and pushed payloads are held to the same result.
struct Case {
    const char *what;
    QVariant payload;
    Batches published;
    bool fails = false; // a "mime" of another type: an error after what was published
};

std::vector<Case> cases() {
    // The files expected in the rows below. Two of them have no type, which is also how a null
    // "mime" must come out.
    const FinderSharedFile a{"/s/a.jpg", "a.jpg", "image/jpeg"}, b{"/s/b.pdf", "b.pdf", std::nullopt},
        c{"/s/c.txt", "c.txt", std::nullopt};
    // Unusable entries are skipped one by one, and a batch left without files is not announced. A
    // type that is no string is treated more strictly: in the last row c is published, then the 5
    // stops the second batch, so b before it is lost and the third batch is not reached.
    return {
        {"null", QVariant(), {}},
        {"a null value", kNull, {}},
        {"a map instead of a list", batch({file("/s/a.jpg", "a.jpg")}), {}},
        {"a string", QString("[]"), {}},
        {"an empty list", QVariantList{}, {}},
        {"one batch with no files", QVariantList{batch({})}, {}},
        {"a file with a path but no name", QVariantList{batch({file("/s/a.jpg", QVariant())})}, {}},
        {"a name that is not a string", QVariantList{batch({file("/s/a.jpg", 7)})}, {}},
        {"a path that is not a string", QVariantList{batch({file(QStringList{"/s"}, "a.jpg")})}, {}},
        {"elements that are no batches are skipped",
         QVariantList{QString("x"), 3, QVariantMap{{"files", "a.jpg"}}, QVariantMap{{"other", QVariantList{}}},
                      batch({QString("/s/c.txt"), file("/s/c.txt", "c.txt")})},
         {{c}}},
        {"mime absent, null and a string",
         QVariantList{batch({file("/s/b.pdf", "b.pdf"), file("/s/c.txt", "c.txt", kNull),
                             file("/s/a.jpg", "a.jpg", QString("image/jpeg"))})},
         {{b, c, a}}},
        {"two batches, in order", QVariantList{batch({file("/s/a.jpg", "a.jpg", QString("image/jpeg"))}),
                                               batch({file("/s/b.pdf", "b.pdf"), file("/s/c.txt", "c.txt")})},
         {{a}, {b, c}}},
        {"a mime that is a number stops at that file, earlier batches stay",
         QVariantList{batch({file("/s/c.txt", "c.txt")}), batch({file("/s/b.pdf", "b.pdf"), file("/s/a.jpg", "a.jpg", 5)}),
                      batch({file("/s/b.pdf", "b.pdf")})},
         {{c}},
         true},
    };
}

class FinderShareIntakeTest : public ::testing::TestWithParam<Case> {};

TEST_P(FinderShareIntakeTest, AnsweredToPollPending) {
    const Case &c = GetParam();
    // Checks the method name too, so an unexpected call to the host fails the test.
    FakeHost host([&](const MethodCall &call) {
        EXPECT_EQ(call.method, QString("pollPending"));
        return c.payload;
    });
    FinderShareIntake intake;
    Listener listener(intake);
    // start() does not throw when the poll fails; the log line is the sole trace, so stderr is
    // captured around it.
    testing::internal::CaptureStderr();
    test::run(intake.start());
    test::settle(); // deliveries are queued
    const std::string log = testing::internal::GetCapturedStderr();
    // Checked for failing rows as well: batches before the bad file must have been delivered.
    EXPECT_EQ(listener.batches, c.published);
    if (c.fails) {
        EXPECT_EQ(log, "[finder_share] pollPending failed: FormatException: \"mime\" of a shared file is a int, "
                       "not a string\n");
    } else {
        EXPECT_EQ(log, "");
    }
}

TEST_P(FinderShareIntakeTest, PushedWithOnPendingShares) {
    const Case &c = GetParam();
    // Answers the poll with nothing, so whatever is published comes from the push.
    FakeHost host([](const MethodCall &) { return QVariant(); });
    FinderShareIntake intake;
    Listener listener(intake);
    test::run(intake.start());
    // Stays empty if the call throws, which keeps "answered with null" apart from "no answer".
    std::optional<QVariant> answer;
    std::string error;
    try {
        // On a push the error travels back to the host as a PlatformException, where a poll would
        // have logged it.
        answer = test::run(host.channel().invokeMethod("onPendingShares", c.payload));
    } catch (const platform::PlatformException &e) {
        error = e.what();
    }
    test::settle(); // deliveries are queued
    EXPECT_EQ(listener.batches, c.published);
    if (c.fails) {
        EXPECT_EQ(error, "PlatformException(error, FormatException: \"mime\" of a shared file is a int, not a string)");
    } else {
        ASSERT_TRUE(answer);
        // Success is answered with an invalid QVariant, the channel's form of null.
        EXPECT_FALSE(answer->isValid());
    }
}

INSTANTIATE_TEST_SUITE_P(Payloads, FinderShareIntakeTest, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case> &info) {
                             // Turns the description into a valid gtest name, as "a null value"
                             // becomes a_null_value. The cast is needed because isalnum is
                             // undefined for negative values, which a plain char can have.
                             std::string name;
                             for (const char *p = info.param.what; *p; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

TEST(FinderShareIntake, OtherMethodsAreAnsweredWithNullAndChangeNothing) {
    FakeHost host([](const MethodCall &) { return QVariant(); });
    FinderShareIntake intake;
    Listener listener(intake);
    test::run(intake.start());
    // A well-formed payload, so it can be ignored on account of the method name and for no other
    // reason.
    const QVariant payload = QVariantList{batch({file("/s/a.jpg", "a.jpg")})};
    const QVariant answer = test::run(host.channel().invokeMethod("somethingElse", payload));
    test::settle(); // deliveries are queued
    EXPECT_FALSE(answer.isValid());
    EXPECT_TRUE(listener.batches.empty());
}

TEST(FinderShareIntake, AFailedPollIsLoggedAndPushesStillArrive) {
    // The null pointer makes an empty std::function, for which FakeHost installs no handler.
    FakeHost host(nullptr); // nobody answers "pollPending" yet
    FinderShareIntake intake;
    Listener listener(intake);
    testing::internal::CaptureStderr();
    test::run(intake.start());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[finder_share] pollPending failed: MissingPluginException(No implementation found for method "
              "pollPending on channel com.orun.zuvo/finder_share)\n");

    // The failed poll must not undo the intake's own handler: a host that is ready later can still
    // push.
    test::run(host.channel().invokeMethod("onPendingShares", QVariantList{batch({file("/s/a.jpg", "a.jpg")})}));
    test::settle(); // deliveries are queued
    EXPECT_EQ(listener.batches, (Batches{{{"/s/a.jpg", "a.jpg", std::nullopt}}}));
}

TEST(FinderShareIntake, AHostErrorOnPollIsLogged) {
    // Code and message of the host's exception cross the channel and appear unchanged in the log
    // line.
    FakeHost host([](const MethodCall &) -> QVariant { throw platform::PlatformException("busy", "try later"); });
    FinderShareIntake intake;
    testing::internal::CaptureStderr();
    test::run(intake.start());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[finder_share] pollPending failed: PlatformException(busy, try later)\n");
}

TEST(FinderShareIntake, AfterDisposeTheHostFindsNoHandlerAndNothingIsPublished) {
    FakeHost host([](const MethodCall &) { return QVariant(); });
    // Held by pointer, and disposed before it is destroyed, so the object can still be called in
    // its disposed state.
    auto intake = std::make_unique<FinderShareIntake>();
    Listener listener(*intake);
    test::run(intake->start());
    intake->dispose();
    // dispose() takes the intake's handler off the channel, so the host gets the same error as if
    // no intake had ever listened.
    EXPECT_THROW(test::run(host.channel().invokeMethod("onPendingShares", QVariantList{batch({file("/a", "a")})})),
                 platform::MissingPluginException);
    // Calls publish directly, past the channel, to show that the disposed intake itself stays
    // silent as well.
    intake->publish(QVariantList{batch({file("/a", "a")})});
    test::settle(); // deliveries are queued
    EXPECT_TRUE(listener.batches.empty());
}

TEST(FinderShareIntake, DisposedWhileItsPollIsOnTheWay) {
    FakeHost host([](const MethodCall &) { return QVariant(QVariantList{batch({file("/a", "a")})}); });
    auto intake = std::make_unique<FinderShareIntake>();
    // The task is kept and not waited for, so the intake can be destroyed while the poll may still
    // be under way.
    auto polling = intake->start();
    intake.reset(); // the answer arrives for an intake that is gone
    // The coroutine has to finish although its object is gone, so the code that resumes after the
    // answer must not touch the intake.
    test::waitFor([&] { return polling.isReady(); }, std::chrono::seconds(5), "the poll's end");
    SUCCEED();
}

TEST(FinderShareIntake, EventsArriveAfterTheCurrentStepAndListenersLaterMissThem) {
    FakeHost host([](const MethodCall &) { return QVariant(); });
    FinderShareIntake intake;
    Listener early(intake);
    intake.publish(QVariantList{batch({file("/a", "a")})});
    // Publishing returns before a listener has run, so a caller is not re-entered by its own
    // listeners.
    EXPECT_TRUE(early.batches.empty());
    // Connected after the signal was emitted but before delivery. Qt queues a delivery per
    // connection at the time of emission, so this listener gets none.
    Listener late(intake);
    test::settle(); // deliveries are queued
    EXPECT_EQ(early.batches.size(), 1u);
    EXPECT_TRUE(late.batches.empty());
}

TEST(FinderShareIntake, WhatABatchLeftOutIsPublishedAfterItsFilesAndMalformedItemsAreSkipped) {
    FakeHost host([](const MethodCall &) { return QVariant(); });
    FinderShareIntake intake;
    Listener listener(intake);
    // Storing the number of batches seen so far records the order between the two signals, which a
    // plain list of items would lose.
    std::vector<std::pair<int, std::vector<FinderLeftOutItem>>> leftOut; // after how many batches
    // Uses the same receiver object as the file batches. Qt delivers queued calls to one receiver
    // in the order they were posted, so the count reflects the order of emission.
    QObject::connect(&intake, &FinderShareIntake::leftOut, &listener.context,
                     [&](const std::vector<FinderLeftOutItem> &items) { leftOut.emplace_back(listener.batches.size(), items); },
                     Qt::QueuedConnection);
    QVariantMap withFile = batch({file("/s/a.jpg", "a.jpg")});
    // Five entries, of which three survive: the one whose name is a number and the bare string are
    // skipped. A kind that is not known is kept and becomes "other", so newer hosts do not lose
    // items.
    withFile.insert("leftOut", QVariantList{QVariantMap{{"name", "Photos"}, {"kind", "folder"}}, QVariantMap{{"name", 7}},
                                            QString("x"), QVariantMap{{"name", "gone.txt"}, {"kind", "missing"}},
                                            QVariantMap{{"name", "pipe"}, {"kind", "something new"}}});
    // A batch without files is not announced as files, yet what it left out still has to be
    // reported.
    QVariantMap alone = batch({});
    alone.insert("leftOut", QVariantList{QVariantMap{{"name", "Music"}, {"kind", "folder"}}});
    QVariantMap notAList = batch({});
    // A map where a list belongs is ignored and does not stop the batches around it.
    notAList.insert("leftOut", QVariantMap{{"name", "Music"}, {"kind", "folder"}});
    intake.publish(QVariantList{withFile, alone, notAList});
    test::settle(); // deliveries are queued
    using Kind = FinderLeftOutItem::Kind;
    EXPECT_EQ(listener.batches, (Batches{{{"/s/a.jpg", "a.jpg", std::nullopt}}}));
    // Both notices carry the count 1: the first follows its own batch, and the second batch added
    // no files to raise it.
    EXPECT_EQ(leftOut, (std::vector<std::pair<int, std::vector<FinderLeftOutItem>>>{
                           {1, {{"Photos", Kind::folder}, {"gone.txt", Kind::missing}, {"pipe", Kind::other}}},
                           {1, {{"Music", Kind::folder}}}}));
}

TEST(FinderShareIntake, TheNoticeOfLeftOutItemsSaysWhatAndWhyWithNamesMadeSafe) {
    using Kind = FinderLeftOutItem::Kind;
    struct Case {
        std::vector<FinderLeftOutItem> items;
        QString notice;
    };
    // Items are grouped by kind in a fixed order, folders, then missing, then other, whatever
    // order they came in. Four names of one kind are shown as two and "2 more". A name of 100
    // characters is cut to 60, which is 59 and the ellipsis.
    const std::vector<Case> cases = {
        {{}, ""},
        {{{"Photos", Kind::folder}}, "Folders can't be sent yet: Photos was left out."},
        {{{"Photos", Kind::folder}, {"Music", Kind::folder}}, "Folders can't be sent yet: Photos and Music were left out."},
        {{{"A", Kind::folder}, {"B", Kind::folder}, {"C", Kind::folder}, {"D", Kind::folder}},
         "Folders can't be sent yet: A, B and 2 more were left out."},
        {{{"pipe", Kind::other}, {"a.txt", Kind::missing}, {"Photos", Kind::folder}},
         "Folders can't be sent yet: Photos was left out. No longer there: a.txt was left out. "
         "Only regular files can be sent: pipe was left out."},
        // Cut, not escaped: the label that shows it escapes it, once.
        {{{QString("Pho") + QChar(0x202E) + "tos\n<b>x</b>", Kind::folder}},
         "Folders can't be sent yet: Pho" + QString(QChar(0x202E)) + "tos\n<b>x</b> was left out."},
        {{{QString(100, 'x'), Kind::folder}},
         "Folders can't be sent yet: " + QString(59, 'x') + QChar(0x2026) + " was left out."},
    };
    for (const Case &c : cases) EXPECT_EQ(FinderShareIntake::leftOutNotice(c.items), c.notice);
}

TEST(FinderSharedFile, ToOutboundKeepsPathNameAndType) {
    const OutboundFile typed = FinderSharedFile{"/s/a b.jpg", "a b.jpg", "image/jpeg"}.toOutbound();
    EXPECT_EQ(typed.path, "/s/a b.jpg");
    EXPECT_EQ(typed.name, "a b.jpg");
    EXPECT_EQ(typed.mimeType, std::optional<QString>("image/jpeg"));
    // An unknown type stays absent and is not replaced by a guess or an empty string.
    EXPECT_EQ(FinderSharedFile({"/s/c", "c", std::nullopt}).toOutbound().mimeType, std::nullopt);
}

} // namespace
