// The share intake on its own: what it publishes of payloads of every shape, whether given as
// a payload or as the host's batches. With the real host: share_host_test.
#include "app/services/share_intake.h"
#include "protocol/errors.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

using namespace zuvo;

inline void PrintTo(const LeftOutItem &i, std::ostream *os) {
    *os << "{" << i.name.toStdString() << ", " << int(i.kind) << "}";
}

inline void PrintTo(const SharedFile &f, std::ostream *os) {
    *os << "{" << f.path.toStdString() << ", " << f.name.toStdString() << ", "
        << (f.mime ? f.mime->toStdString() : std::string("none")) << "}";
}

namespace {

using Batches = std::vector<std::vector<SharedFile>>;

// What listeners receive, connected as the app connects.
struct Listener {
    // The lambda holds this listener's address, so the listener must stay where it is built; its
    // QObject member rules out copies. Delivery is queued on context, so batches fills only once
    // the event loop runs, and destroying context ends the connection.
    explicit Listener(ShareIntake &intake) {
        QObject::connect(
            &intake, &ShareIntake::incoming, &context,
            [this](const std::vector<SharedFile> &files) { batches.push_back(files); }, Qt::QueuedConnection);
    }
    QObject context;
    Batches batches;
};

// An invalid path or name leaves its key out, while a valid value, even of a wrong type, goes in
// as it is. For mime the outer optional decides instead: std::nullopt gives no key, and kNull
// gives a key whose value is null.
QVariantMap file(const QVariant &path, const QVariant &name, std::optional<QVariant> mime = std::nullopt) {
    QVariantMap m;
    if (path.isValid()) m.insert("path", path);
    if (name.isValid()) m.insert("name", name);
    if (mime) m.insert("mime", *mime);
    return m;
}
QVariantMap batch(QVariantList files) { return QVariantMap{{"files", files}}; }

// A valid QVariant holding a null pointer, unlike QVariant(), which is invalid: file() would drop
// a path or name given as QVariant() but keep the key for this one.
const QVariant kNull = QVariant::fromValue(nullptr);

struct Case {
    const char *what;
    QVariant payload;
    Batches published;
    bool fails = false; // a "mime" of another type: an error after what was published
};

// In the last row c goes out with the first batch. The second batch has a good file, b, ahead of
// the one whose mime is 5, yet b is not expected, since a batch is announced as one list and this
// one is never finished; the third batch is not reached. Files that merely lack a string path or
// name are dropped singly, and a batch left with no file publishes nothing.
std::vector<Case> cases() {
    const SharedFile a{"/s/a.jpg", "a.jpg", "image/jpeg"}, b{"/s/b.pdf", "b.pdf", std::nullopt},
        c{"/s/c.txt", "c.txt", std::nullopt};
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
        {"two batches, in order",
         QVariantList{batch({file("/s/a.jpg", "a.jpg", QString("image/jpeg"))}),
                      batch({file("/s/b.pdf", "b.pdf"), file("/s/c.txt", "c.txt")})},
         {{a}, {b, c}}},
        {"a mime that is a number stops at that file, earlier batches stay",
         QVariantList{batch({file("/s/c.txt", "c.txt")}),
                      batch({file("/s/b.pdf", "b.pdf"), file("/s/a.jpg", "a.jpg", 5)}),
                      batch({file("/s/b.pdf", "b.pdf")})},
         {{c}},
         true},
    };
}

class ShareIntakeTest : public ::testing::TestWithParam<Case> {};

TEST_P(ShareIntakeTest, Published) {
    const Case &c = GetParam();
    ShareIntake intake;
    Listener listener(intake);
    // Stays empty when nothing is thrown, so one comparison below covers the rows that fail and
    // those that must not.
    std::string error;
    try {
        intake.publish(c.payload);
    } catch (const FormatException &e) {
        error = e.what();
    }
    test::settle(); // deliveries are queued
    EXPECT_EQ(listener.batches, c.published);
    EXPECT_EQ(error, c.fails ? "FormatException: \"mime\" of a shared file is a int, not a string" : "");
}

// As the host hands them over: batches of a list of maps, a failure logged and not thrown.
TEST_P(ShareIntakeTest, TakenAsTheHostsBatches) {
    const Case &c = GetParam();
    std::vector<platform::PendingShares::Batch> batches; // none of a payload that is no list
    for (const QVariant &element : c.payload.toList()) {
        // Batch carries a map, so other elements cannot be given in this form. In the row on
        // skipped elements the string and 3 stop here, and the three maps go on to take(), which
        // has to pass over the two without a list of files.
        if (element.metaType().id() == QMetaType::QVariantMap)
            batches.push_back({"/pending/x.json", element.toMap(), 1, 0});
    }
    ShareIntake intake;
    Listener listener(intake);
    // The capture spans take() and the deliveries, and the whole text is compared, so an extra
    // line on stderr in that span fails the test too.
    testing::internal::CaptureStderr();
    intake.take(batches);
    test::settle(); // deliveries are queued
    EXPECT_EQ(listener.batches, c.published);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              c.fails ? "[share_intake] a share was not taken: FormatException: \"mime\" of a shared file is a int, "
                        "not a string\n"
                      : "");
}

INSTANTIATE_TEST_SUITE_P(Payloads, ShareIntakeTest, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case> &info) {
                             // GoogleTest accepts only letters, digits and underscores here and
                             // needs the names to differ, so a new row's what must still be unique
                             // after the replacement: "a null value" becomes a_null_value. The
                             // cast keeps std::isalnum defined where char is signed.
                             std::string name;
                             for (const char *p = info.param.what; *p; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

TEST(ShareIntake, AfterDisposeNothingIsPublished) {
    auto intake = std::make_unique<ShareIntake>();
    Listener listener(*intake);
    intake->dispose();
    intake->publish(QVariantList{batch({file("/a", "a")})});
    intake->take({{"/pending/1.json", batch({file("/a", "a")}), 1, 0}});
    test::settle(); // deliveries are queued
    EXPECT_TRUE(listener.batches.empty());
}

TEST(ShareIntake, EventsArriveAfterTheCurrentStepAndListenersLaterMissThem) {
    ShareIntake intake;
    Listener early(intake);
    // The delivery is posted to the listeners connected at this moment. late connects before the
    // event loop runs, yet after the signal, so it gets nothing.
    intake.publish(QVariantList{batch({file("/a", "a")})});
    EXPECT_TRUE(early.batches.empty());
    Listener late(intake);
    test::settle(); // deliveries are queued
    EXPECT_EQ(early.batches.size(), 1u);
    EXPECT_TRUE(late.batches.empty());
}

TEST(ShareIntake, WhatABatchLeftOutIsPublishedAfterItsFilesAndMalformedItemsAreSkipped) {
    ShareIntake intake;
    Listener listener(intake);
    std::vector<std::pair<int, std::vector<LeftOutItem>>> leftOut; // after how many batches
    // Both connections are queued on listener.context, and Qt keeps the order of such events
    // posted to one object. So the batch count read here tells whether the files were announced
    // before the items left out beside them.
    QObject::connect(
        &intake, &ShareIntake::leftOut, &listener.context,
        [&](const std::vector<LeftOutItem> &items) { leftOut.emplace_back(listener.batches.size(), items); },
        Qt::QueuedConnection);
    QVariantMap withFile = batch({file("/s/a.jpg", "a.jpg")});
    // Of five items three remain: the name 7 and the bare string are skipped, and the unknown kind
    // of pipe is read as other, not dropped.
    withFile.insert("leftOut",
                    QVariantList{QVariantMap{{"name", "Photos"}, {"kind", "other"}}, QVariantMap{{"name", 7}},
                                 QString("x"), QVariantMap{{"name", "gone.txt"}, {"kind", "missing"}},
                                 QVariantMap{{"name", "pipe"}, {"kind", "something new"}}});
    // No files, so no batch is published, but its item still is; the count beside it therefore
    // stays at 1.
    QVariantMap alone = batch({});
    alone.insert("leftOut", QVariantList{QVariantMap{{"name", "Music"}, {"kind", "missing"}}});
    // A map in place of the list gives no items and no error, so leftOut ends with two entries,
    // not three.
    QVariantMap notAList = batch({});
    notAList.insert("leftOut", QVariantMap{{"name", "Music"}, {"kind", "missing"}});
    intake.publish(QVariantList{withFile, alone, notAList});
    test::settle(); // deliveries are queued
    using Kind = LeftOutItem::Kind;
    EXPECT_EQ(listener.batches, (Batches{{{"/s/a.jpg", "a.jpg", std::nullopt}}}));
    EXPECT_EQ(leftOut, (std::vector<std::pair<int, std::vector<LeftOutItem>>>{
                           {1, {{"Photos", Kind::other}, {"gone.txt", Kind::missing}, {"pipe", Kind::other}}},
                           {1, {{"Music", Kind::missing}}}}));
}

TEST(ShareIntake, TheNoticeOfLeftOutItemsSaysWhatAndWhyWithNamesMadeSafe) {
    using Kind = LeftOutItem::Kind;
    struct Case {
        std::vector<LeftOutItem> items;
        QString notice;
    };
    // Missing items come first whatever the order given, and each kind gets its own sentence. Two
    // names are joined with "and"; four become two names and a count of the rest, 4 - 2 = 2 more.
    // A name of 100 characters is cut to 59 and an ellipsis, 60 in all.
    const std::vector<Case> cases = {
        {{}, ""},
        {{{"a.txt", Kind::missing}}, "No longer there: a.txt was left out."},
        {{{"a.txt", Kind::missing}, {"b.txt", Kind::missing}}, "No longer there: a.txt and b.txt were left out."},
        {{{"A", Kind::missing}, {"B", Kind::missing}, {"C", Kind::missing}, {"D", Kind::missing}},
         "No longer there: A, B and 2 more were left out."},
        {{{"pipe", Kind::other}, {"a.txt", Kind::missing}},
         "No longer there: a.txt was left out. Only regular files can be sent: pipe was left out."},
        // Cut, not escaped: the label that shows it escapes it, once.
        {{{QString("Pho") + QChar(0x202E) + "tos\n<b>x</b>", Kind::other}},
         "Only regular files can be sent: Pho" + QString(QChar(0x202E)) + "tos\n<b>x</b> was left out."},
        {{{QString(100, 'x'), Kind::missing}},
         "No longer there: " + QString(59, 'x') + QChar(0x2026) + " was left out."},
    };
    for (const Case &c : cases) EXPECT_EQ(ShareIntake::leftOutNotice(c.items), c.notice);
}

TEST(SharedFile, ToOutboundKeepsPathAndNameAndTypesTheFileByItsName) {
    const OutboundFile typed = SharedFile{"/s/a b.jpg", "a b.jpg", std::nullopt}.toOutbound();
    EXPECT_EQ(typed.path, "/s/a b.jpg");
    EXPECT_EQ(typed.name, "a b.jpg");
    EXPECT_EQ(typed.mimeType, std::optional<QString>("image/jpeg"));
    // The share's own type is not what is sent: the name, the same for every way of sending.
    EXPECT_EQ(SharedFile({"/s/b.pdf", "b.pdf", "image/jpeg"}).toOutbound().mimeType,
              std::optional<QString>("application/pdf"));
    // The path ends in .pdf and the share says image/jpeg, but the name c has no extension, so no
    // type is given.
    EXPECT_EQ(SharedFile({"/s/c.pdf", "c", "image/jpeg"}).toOutbound().mimeType, std::nullopt);
}

} // namespace
