// Transfer messages: decoding rules, exact encodings and round trips.
#include "protocol/batch.h"
#include "protocol/errors.h"
#include "protocol/manifest.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

using namespace zuvo;

namespace {

// Selects which message type decode() parses the bytes as, so one table can cover all four.
enum class Record { batchManifest, batchAck, transferManifest, manifestAck };
// typeError stands for a thrown TypeError and formatError for a thrown FormatException.
enum class Outcome { ok, typeError, formatError };

// The decoded value is dropped because callers here care just about whether an exception leaves
// fromBytes, and which one.
void decode(Record record, const QByteArray &bytes) {
    switch (record) {
    case Record::batchManifest: (void)BatchManifest::fromBytes(bytes); break;
    case Record::batchAck: (void)BatchAck::fromBytes(bytes); break;
    case Record::transferManifest: (void)TransferManifest::fromBytes(bytes); break;
    case Record::manifestAck: (void)ManifestAck::fromBytes(bytes); break;
    }
}

// The text is a plain C string, so a case cannot contain a NUL byte: the input would end there.
struct DecodeCase {
    const char *label;
    Record record;
    const char *text;
    Outcome outcome;
};

// The required keys without their braces, so that neighbouring literals can append optional keys
// or put extra ones in front. The key order matters, because two tests compare this text byte for
// byte with what toBytes() writes.
#define TM_REQUIRED R"("transferId":"t1","name":"a.txt","size":5,"sha256":"","chunkSize":262144,"totalChunks":1)"

// Bytes that cannot be parsed as UTF-8 JSON give formatError, while parsed JSON of the wrong shape
// gives typeError. Integers are judged by how they are written: 1.0 and 1e3 are refused although
// their values are whole. 9223372036854775807 fits a qint64 and passes, and one more is a
// typeError. A negative size has the right type but a refused value, so it gives formatError.
// Required keys may be neither missing nor null, while null is fine for an optional one.
const DecodeCase kDecodeCases[] = {
    // Not JSON, not UTF-8, not an object.
    {"empty bytes", Record::batchAck, "", Outcome::formatError},
    {"not json", Record::batchAck, "accepted", Outcome::formatError},
    {"trailing garbage", Record::batchAck, R"({"accepted":true}x)", Outcome::formatError},
    {"truncated", Record::manifestAck, R"({"resumeFromChunk":3)", Outcome::formatError},
    {"number beyond a double", Record::manifestAck, R"({"resumeFromChunk":1e400})", Outcome::formatError},
    {"number beyond a double, then garbage", Record::batchManifest, "1e400epte", Outcome::formatError},
    {"invalid utf-8 byte", Record::batchManifest, "{\"batchId\":\"\xff\",\"files\":[]}", Outcome::formatError},
    {"overlong utf-8", Record::batchManifest, "{\"batchId\":\"\xc0\xaf\",\"files\":[]}", Outcome::formatError},
    {"utf-8 encoded surrogate", Record::batchManifest, "{\"batchId\":\"\xed\xa0\x80\",\"files\":[]}",
     Outcome::formatError},
    {"lone surrogate escape", Record::batchManifest, R"({"batchId":"\ud800","files":[]})", Outcome::formatError},
    {"top level array", Record::batchAck, "[true]", Outcome::typeError},
    {"top level string", Record::manifestAck, R"("resumeFromChunk")", Outcome::typeError},
    {"top level null", Record::transferManifest, "null", Outcome::typeError},

    // BatchManifest and its entries.
    {"empty files", Record::batchManifest, R"({"batchId":"1","files":[]})", Outcome::ok},
    {"full manifest", Record::batchManifest,
     R"({"batchId":"1","senderName":"Mac","files":[{"name":"a","size":1,"mimeType":"text/plain"}]})", Outcome::ok},
    {"null optionals", Record::batchManifest,
     R"({"batchId":"1","senderName":null,"files":[{"name":"a","size":1,"mimeType":null}]})", Outcome::ok},
    {"keys in any order", Record::batchManifest, R"({"files":[{"size":1,"name":"a"}],"batchId":"1"})", Outcome::ok},
    {"batchId missing", Record::batchManifest, R"({"files":[]})", Outcome::typeError},
    {"batchId null", Record::batchManifest, R"({"batchId":null,"files":[]})", Outcome::typeError},
    {"batchId number", Record::batchManifest, R"({"batchId":1,"files":[]})", Outcome::typeError},
    {"senderName number", Record::batchManifest, R"({"batchId":"1","senderName":7,"files":[]})", Outcome::typeError},
    {"files missing", Record::batchManifest, R"({"batchId":"1"})", Outcome::typeError},
    {"files null", Record::batchManifest, R"({"batchId":"1","files":null})", Outcome::typeError},
    {"files object", Record::batchManifest, R"({"batchId":"1","files":{"name":"a","size":1}})", Outcome::typeError},
    {"files element not object", Record::batchManifest, R"({"batchId":"1","files":[1]})", Outcome::typeError},
    {"files element null", Record::batchManifest, R"({"batchId":"1","files":[null]})", Outcome::typeError},
    {"bad second entry", Record::batchManifest, R"({"batchId":"1","files":[{"name":"a","size":1},{"name":"b"}]})",
     Outcome::typeError},
    {"entry name missing", Record::batchManifest, R"({"batchId":"1","files":[{"size":1}]})", Outcome::typeError},
    {"entry name number", Record::batchManifest, R"({"batchId":"1","files":[{"name":1,"size":1}]})",
     Outcome::typeError},
    {"entry size text", Record::batchManifest, R"({"batchId":"1","files":[{"name":"a","size":"1"}]})",
     Outcome::typeError},
    {"entry size 1.0", Record::batchManifest, R"({"batchId":"1","files":[{"name":"a","size":1.0}]})",
     Outcome::typeError},
    {"entry size exponent", Record::batchManifest, R"({"batchId":"1","files":[{"name":"a","size":1e3}]})",
     Outcome::typeError},
    {"entry size bool", Record::batchManifest, R"({"batchId":"1","files":[{"name":"a","size":true}]})",
     Outcome::typeError},
    {"entry size int64 max", Record::batchManifest,
     R"({"batchId":"1","files":[{"name":"a","size":9223372036854775807}]})", Outcome::ok},
    // A negative size would shrink the total the user approves.
    {"entry size int64 min", Record::batchManifest,
     R"({"batchId":"1","files":[{"name":"a","size":-9223372036854775808}]})", Outcome::formatError},
    {"entry size -1", Record::batchManifest, R"({"batchId":"1","files":[{"name":"a","size":-1}]})",
     Outcome::formatError},
    {"manifest size -1", Record::transferManifest,
     R"({"transferId":"t1","name":"a.txt","size":-1,"sha256":"","chunkSize":262144,"totalChunks":1})",
     Outcome::formatError},
    {"entry size past int64", Record::batchManifest,
     R"({"batchId":"1","files":[{"name":"a","size":9223372036854775808}]})", Outcome::typeError},
    {"entry size past uint64", Record::batchManifest,
     R"({"batchId":"1","files":[{"name":"a","size":18446744073709551616}]})", Outcome::typeError},
    {"entry mimeType number", Record::batchManifest, R"({"batchId":"1","files":[{"name":"a","size":1,"mimeType":5}]})",
     Outcome::typeError},

    // BatchAck.
    {"accepted", Record::batchAck, R"({"accepted":true})", Outcome::ok},
    {"refused with reason", Record::batchAck, R"({"accepted":false,"rejectReason":"busy"})", Outcome::ok},
    {"accepted missing", Record::batchAck, R"({"rejectReason":"busy"})", Outcome::typeError},
    {"accepted null", Record::batchAck, R"({"accepted":null})", Outcome::typeError},
    {"accepted 1", Record::batchAck, R"({"accepted":1})", Outcome::typeError},
    {"accepted text", Record::batchAck, R"({"accepted":"true"})", Outcome::typeError},
    {"batch rejectReason bool", Record::batchAck, R"({"accepted":false,"rejectReason":false})", Outcome::typeError},

    // TransferManifest.
    {"required keys only", Record::transferManifest, "{" TM_REQUIRED "}", Outcome::ok},
    {"all keys", Record::transferManifest,
     "{" TM_REQUIRED R"(,"mimeType":"text/plain","originalModifiedMillis":1700000000000,"exifSha256":"ab",)"
     R"("colorProfileName":"sRGB","senderName":"Mac"})",
     Outcome::ok},
    {"all optionals null", Record::transferManifest,
     "{" TM_REQUIRED R"(,"mimeType":null,"originalModifiedMillis":null,"exifSha256":null,)"
     R"("colorProfileName":null,"senderName":null})",
     Outcome::ok},
    {"sha256 missing", Record::transferManifest,
     R"({"transferId":"t1","name":"a.txt","size":5,"chunkSize":262144,"totalChunks":1})", Outcome::typeError},
    {"sha256 null", Record::transferManifest,
     R"({"transferId":"t1","name":"a.txt","size":5,"sha256":null,"chunkSize":262144,"totalChunks":1})",
     Outcome::typeError},
    {"transferId missing", Record::transferManifest,
     R"({"name":"a.txt","size":5,"sha256":"","chunkSize":262144,"totalChunks":1})", Outcome::typeError},
    {"name missing", Record::transferManifest,
     R"({"transferId":"t1","size":5,"sha256":"","chunkSize":262144,"totalChunks":1})", Outcome::typeError},
    {"manifest size 1.0", Record::transferManifest,
     R"({"transferId":"t1","name":"a.txt","size":1.0,"sha256":"","chunkSize":262144,"totalChunks":1})",
     Outcome::typeError},
    {"manifest size text", Record::transferManifest,
     R"({"transferId":"t1","name":"a.txt","size":"5","sha256":"","chunkSize":262144,"totalChunks":1})",
     Outcome::typeError},
    {"chunkSize 262144.0", Record::transferManifest,
     R"({"transferId":"t1","name":"a.txt","size":5,"sha256":"","chunkSize":262144.0,"totalChunks":1})",
     Outcome::typeError},
    {"totalChunks missing", Record::transferManifest,
     R"({"transferId":"t1","name":"a.txt","size":5,"sha256":"","chunkSize":262144})", Outcome::typeError},
    {"modified time fraction", Record::transferManifest, "{" TM_REQUIRED R"(,"originalModifiedMillis":1.5})",
     Outcome::typeError},
    {"modified time text", Record::transferManifest, "{" TM_REQUIRED R"(,"originalModifiedMillis":"1"})",
     Outcome::typeError},
    {"exifSha256 number", Record::transferManifest, "{" TM_REQUIRED R"(,"exifSha256":1})", Outcome::typeError},
    {"colorProfileName array", Record::transferManifest, "{" TM_REQUIRED R"(,"colorProfileName":[]})",
     Outcome::typeError},
    {"manifest senderName object", Record::transferManifest, "{" TM_REQUIRED R"(,"senderName":{}})",
     Outcome::typeError},

    // ManifestAck.
    {"resume 0", Record::manifestAck, R"({"resumeFromChunk":0})", Outcome::ok},
    {"resume with reason", Record::manifestAck, R"({"resumeFromChunk":0,"rejectReason":"app_not_visible"})",
     Outcome::ok},
    {"resume 3.0", Record::manifestAck, R"({"resumeFromChunk":3.0})", Outcome::typeError},
    {"resume text", Record::manifestAck, R"({"resumeFromChunk":"3"})", Outcome::typeError},
    {"resume missing", Record::manifestAck, R"({"rejectReason":"x"})", Outcome::typeError},
    {"resume null", Record::manifestAck, R"({"resumeFromChunk":null})", Outcome::typeError},
    {"ack rejectReason number", Record::manifestAck, R"({"resumeFromChunk":0,"rejectReason":1})", Outcome::typeError},
};

// Runs every row of the table. A new decoding rule needs just a new row, unless it calls for
// another kind of outcome.
TEST(TransferMessagesTest, DecodingFollowsTheKeyRules) {
    for (const auto &c : kDecodeCases) {
        // The rows share the same few source lines, so the label is what tells a failing one
        // apart.
        SCOPED_TRACE(c.label);
        const QByteArray bytes(c.text);
        switch (c.outcome) {
        case Outcome::ok: EXPECT_NO_THROW(decode(c.record, bytes)); break;
        case Outcome::typeError: EXPECT_THROW(decode(c.record, bytes), TypeError); break;
        // EXPECT_THROW also fails when some other exception type arrives, so a row checks the kind
        // of error and not merely that there was one.
        case Outcome::formatError: EXPECT_THROW(decode(c.record, bytes), FormatException); break;
        }
    }
}

// Returns the message of the TypeError that decoding raises. A FormatException is not caught here
// and would fail the calling test.
std::string failureText(Record record, const char *text) {
    try {
        decode(record, QByteArray(text));
    } catch (const TypeError &e) {
        return e.what();
    }
    // A marker that matches none of the expected messages, so input that decodes by mistake shows
    // up clearly in the failure output.
    return "(decoded)";
}

// The messages are compared whole, so rewording one in the decoder means changing it here too.
TEST(TransferMessagesTest, TypeErrorsNameTheRecordAndKey) {
    EXPECT_EQ(failureText(Record::transferManifest,
                          R"({"transferId":"t1","name":"a","size":5,"chunkSize":1,"totalChunks":5})"),
              R"(TransferManifest: "sha256" is missing)");
    // The fault lies inside a list element, and the message names the entry type rather than the
    // manifest around it.
    EXPECT_EQ(failureText(Record::batchManifest, R"({"batchId":"1","files":[{"name":"a","size":1.0}]})"),
              R"(BatchFileEntry: "size" must be an integer)");
    EXPECT_EQ(failureText(Record::batchAck, R"({"accepted":1})"), R"(BatchAck: "accepted" must be a boolean)");
    EXPECT_EQ(failureText(Record::batchManifest, R"({"batchId":"1","files":{}})"),
              R"(BatchManifest: "files" must be an array)");
    // With no object there is no key to name, so the message gives just the record.
    EXPECT_EQ(failureText(Record::manifestAck, "[]"), "ManifestAck: expected a JSON object");
}

TEST(TransferMessagesTest, BatchFileEntryFromJsonRefusesNonObjects) {
    // fromJson takes a value that is already parsed, so this reaches the object check without
    // going through the byte decoder.
    EXPECT_THROW(BatchFileEntry::fromJson(Json::array()), TypeError);
    EXPECT_THROW(BatchFileEntry::fromJson(Json("a")), TypeError);
    const auto entry = BatchFileEntry::fromJson(Json::parse(R"({"name":"a.png","size":42,"mimeType":"image/png"})"));
    EXPECT_EQ(entry, BatchFileEntry("a.png", 42, QString("image/png")));
}

// Pins the encoding byte for byte: no whitespace, and keys in a fixed order. That order is not
// alphabetical, since "resumeFromChunk" comes before "rejectReason", so switching to a JSON object
// that sorts its keys would break these checks.
TEST(TransferMessagesTest, ExactBytes) {
    const QByteArray accepting = BatchAck(true).toBytes();
    EXPECT_EQ(accepting, R"({"accepted":true})");
    EXPECT_EQ(accepting.size(), 17);

    const QByteArray resume = ManifestAck(3).toBytes();
    EXPECT_EQ(resume, R"({"resumeFromChunk":3})");
    EXPECT_EQ(resume.size(), 21);

    // A reason that is set is written after the main key; the acks above have none and leave the
    // key out instead of writing null.
    EXPECT_EQ(BatchAck(false, QString("busy")).toBytes(), R"({"accepted":false,"rejectReason":"busy"})");
    EXPECT_EQ(ManifestAck(0, QString("app_not_visible")).toBytes(),
              R"({"resumeFromChunk":0,"rejectReason":"app_not_visible"})");

    const BatchManifest batch(
        "1700000000000", {BatchFileEntry("a.jpg", 10, QString("image/jpeg")), BatchFileEntry("b", 0)}, QString("Mac"));
    // The second entry has no MIME type and loses that key, but its size of 0 is still written
    // because size is required.
    EXPECT_EQ(batch.toBytes(), R"({"batchId":"1700000000000","senderName":"Mac","files":[)"
                               R"({"name":"a.jpg","size":10,"mimeType":"image/jpeg"},{"name":"b","size":0}]})");
    // An empty file list is written as [] and not dropped, since the decoder refuses a manifest
    // without "files".
    EXPECT_EQ(BatchManifest("1", {}).toBytes(), R"({"batchId":"1","files":[]})");

    // Sets every optional field, to pin where each one is written. 300000 bytes take two chunks of
    // 262144, the second holding 37856. The empty sha256 is still written because its key is
    // required.
    const TransferManifest full("t1", "a.txt", 300000, "", 262144, 2, QString("text/plain"), 1700000000123,
                                QString("e"), QString("sRGB"), QString("Mac"));
    EXPECT_EQ(full.toBytes(), R"({"transferId":"t1","name":"a.txt","size":300000,"sha256":"","chunkSize":262144,)"
                              R"("totalChunks":2,"mimeType":"text/plain","originalModifiedMillis":1700000000123,)"
                              R"("exifSha256":"e","colorProfileName":"sRGB","senderName":"Mac"})");
}

// Absent and null must become the same state in memory, and neither may come back as a null when
// the message is encoded.
TEST(TransferMessagesTest, AbsentAndNullOptionalsStayOutWhenEncodedAgain) {
    const QByteArray required = "{" TM_REQUIRED "}";
    const auto minimal = TransferManifest::fromBytes(required);
    EXPECT_FALSE(minimal.mimeType());
    EXPECT_FALSE(minimal.originalModifiedMillis());
    EXPECT_FALSE(minimal.exifSha256());
    EXPECT_FALSE(minimal.colorProfileName());
    EXPECT_FALSE(minimal.senderName());
    // Byte equality holds because the macro lists its keys in the encoder's order.
    EXPECT_EQ(minimal.toBytes(), required);

    const auto nulls = TransferManifest::fromBytes(
        "{" TM_REQUIRED R"(,"mimeType":null,"originalModifiedMillis":null,"exifSha256":null,)"
        R"("colorProfileName":null,"senderName":null})");
    // Comparing whole objects covers all the fields at once, so the five checks above need not be
    // repeated for the null form.
    EXPECT_EQ(nulls, minimal);
    EXPECT_EQ(nulls.toBytes(), required);

    // The same rule for a batch, both at the top level and inside an entry.
    EXPECT_EQ(
        BatchManifest::fromBytes(R"({"batchId":"1","senderName":null,"files":[{"name":"a","size":1,"mimeType":null}]})")
            .toBytes(),
        R"({"batchId":"1","files":[{"name":"a","size":1}]})");
}

// Compares decoded fields with values built by hand; a round trip alone would miss a mistake that
// encoder and decoder share.
TEST(TransferMessagesTest, DecodedValues) {
    const auto m = TransferManifest::fromBytes(
        "{" TM_REQUIRED R"(,"mimeType":"text/plain","originalModifiedMillis":-5,"exifSha256":"ab",)"
        R"("colorProfileName":"sRGB","senderName":"Mac"})");
    // The modified time of -5 is kept, unlike a negative size, since times before 1970 are valid.
    EXPECT_EQ(m, TransferManifest("t1", "a.txt", 5, "", 262144, 1, QString("text/plain"), -5, QString("ab"),
                                  QString("sRGB"), QString("Mac")));

    const auto big = BatchManifest::fromBytes(
        R"({"batchId":"1","files":[{"name":"a","size":9223372036854775807},{"name":"b","size":0}]})");
    // The largest qint64 must arrive exactly. Passing through a double would round it up to
    // 9223372036854775808, which no longer fits.
    EXPECT_EQ(big.files().at(0).size(), std::numeric_limits<qint64>::max());
    EXPECT_EQ(big.files().at(1).size(), 0);

    const auto ack = BatchAck::fromBytes(R"({"accepted":false,"rejectReason":"busy"})");
    EXPECT_FALSE(ack.accepted());
    EXPECT_EQ(ack.rejectReason(), QString("busy"));
}

// Encodes and decodes each message type with its optional fields both unset and set, relying on
// operator== to compare the fields.
TEST(TransferMessagesTest, RoundTrips) {
    // The first is an empty file, with size 0 and no chunks. The second is 1 << 20 = 1048576
    // bytes, exactly four chunks of 262144 with no partial one at the end.
    const TransferManifest manifests[] = {
        TransferManifest("t", "n", 0, "", 262144, 0),
        TransferManifest("id-1", "photo.heic", 1 << 20, "abc", 262144, 4, QString("image/heic"), 1700000000000,
                         QString("exif"), QString("Display P3"), QString("Phone")),
    };
    for (const auto &m : manifests) EXPECT_EQ(TransferManifest::fromBytes(m.toBytes()), m);

    const BatchManifest batches[] = {
        BatchManifest("1", {}),
        BatchManifest("2", {BatchFileEntry("a", 1), BatchFileEntry("b", 2, QString("text/plain"))}, QString("Mac")),
    };
    for (const auto &b : batches) EXPECT_EQ(BatchManifest::fromBytes(b.toBytes()), b);

    // A refusal without a reason is a valid state and must stay distinct from one with a reason.
    for (const auto &a : {BatchAck(true), BatchAck(false), BatchAck(false, QString("no"))})
        EXPECT_EQ(BatchAck::fromBytes(a.toBytes()), a);
    for (const auto &a : {ManifestAck(0), ManifestAck(7), ManifestAck(0, QString("app_not_visible"))})
        EXPECT_EQ(ManifestAck::fromBytes(a.toBytes()), a);
}

TEST(TransferMessagesTest, TextStaysUtf8AndSpecialCharactersAreEscaped) {
    // Mixes two-byte and three-byte UTF-8 characters, so an encoder that kept just Latin-1 would
    // fail.
    const QString name = QString::fromUtf8("Fotoğraf 写真 é.jpg");
    const TransferManifest m("t", name, 1, "", 262144, 1);
    const QByteArray bytes = m.toBytes();
    EXPECT_TRUE(bytes.contains(name.toUtf8()));
    EXPECT_FALSE(bytes.contains("\\u"));
    EXPECT_EQ(TransferManifest::fromBytes(bytes).name(), name);

    // Covers a quote, a backslash, a newline, a tab and a control character. The \x01 comes last
    // because a C++ hex escape swallows any hex digits that follow it.
    const QString awkward = QString::fromUtf8("a\"b\\c\nd\te\x01");
    const QByteArray escaped = BatchFileEntry(awkward, 1).toJson().dump().c_str();
    EXPECT_EQ(escaped, R"({"name":"a\"b\\c\nd\te\u0001","size":1})");
    const BatchManifest batch("1", {BatchFileEntry(awkward, 1)});
    // The escaped form must decode to the same characters, this time through the whole batch
    // message.
    EXPECT_EQ(BatchManifest::fromBytes(batch.toBytes()).files().at(0).name(), awkward);
}

// Unknown keys are skipped whatever their type, so a peer can add some without being refused.
TEST(TransferMessagesTest, ExtraKeysAreIgnored) {
    const auto m =
        TransferManifest::fromBytes("{\"peerExtra\":{\"nested\":[1,2.5,null]}," TM_REQUIRED ",\"accepted\":true}");
    // The extra keys are not carried along: encoding again gives the required keys alone. They
    // stood both before and after the known ones, so position does not matter.
    EXPECT_EQ(m.toBytes(), "{" TM_REQUIRED "}");

    // An extra key is ignored inside an entry as well as at the top level. The value 2.0 would be
    // refused for an integer field, but no such check is applied to a key the decoder does not
    // know.
    const auto batch =
        BatchManifest::fromBytes(R"({"batchId":"1","files":[{"name":"a","size":1,"thumbnail":"..."}],"version":2.0})");
    EXPECT_EQ(batch, BatchManifest("1", {BatchFileEntry("a", 1)}));
    EXPECT_TRUE(BatchAck::fromBytes(R"({"accepted":true,"extra":1.5})").accepted());
    // "accepted" is no key of this message; its answer follows from the reject reason, so the text
    // "no" changes nothing.
    EXPECT_EQ(ManifestAck::fromBytes(R"({"resumeFromChunk":2,"accepted":"no"})"), ManifestAck(2));
}

TEST(TransferMessagesTest, FoldersTravelInExtraKeysReadLeniently) {
    // The sender's folder rides in each entry; a file chosen by itself has none.
    const BatchManifest batch(
        "1", {BatchFileEntry("a.jpg", 1, std::nullopt, QString("Trip/day 1")), BatchFileEntry("b", 0)});
    // The folder is written last in its entry, and an entry without one has no such key.
    EXPECT_EQ(batch.toBytes(),
              R"({"batchId":"1","files":[{"name":"a.jpg","size":1,"folder":"Trip/day 1"},{"name":"b","size":0}]})");
    EXPECT_EQ(BatchManifest::fromBytes(batch.toBytes()), batch);
    // One entry with a folder is enough for the whole batch to count as having folders, even
    // though "b" has none.
    EXPECT_TRUE(batch.hasFolders());
    EXPECT_FALSE(BatchManifest("1", {BatchFileEntry("b", 0)}).hasFolders());

    BatchAck keeps(true);
    // The flag is set after construction and written as the integer 1, not as true.
    keeps.setKeepsFolders(true);
    EXPECT_EQ(keeps.toBytes(), R"({"accepted":true,"folders":1})");
    // Only this version says yes; anything else reads as a receiver that does not keep folders.
    const struct {
        const char *json;
        bool keeps;
    } acks[] = {
        {R"({"accepted":true,"folders":1})", true},     {R"({"accepted":true})", false},
        {R"({"accepted":true,"folders":true})", false}, {R"({"accepted":true,"folders":"1"})", false},
        {R"({"accepted":true,"folders":2})", false},    {R"({"accepted":true,"folders":null})", false},
    };
    // Just the integer 1 counts. The values true, "1", 2 and null read as false without a throw,
    // unlike a wrongly typed reject reason, so an odd flag costs the folders but not the transfer.
    for (const auto &c : acks) EXPECT_EQ(BatchAck::fromBytes(c.json).keepsFolders(), c.keeps) << c.json;
}

// Acceptance depends on whether a reason is present, not on its text: null counts as none, while
// an empty string is still a refusal. Testing the text for emptiness instead would turn that
// refusal into a yes.
TEST(TransferMessagesTest, ManifestAckAcceptedExactlyWithoutReason) {
    const struct {
        const char *text;
        bool accepted;
    } cases[] = {
        {R"({"resumeFromChunk":0})", true},
        {R"({"resumeFromChunk":0,"rejectReason":null})", true},
        {R"({"resumeFromChunk":0,"rejectReason":""})", false},
        {R"({"resumeFromChunk":0,"rejectReason":"app_not_visible"})", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ManifestAck::fromBytes(c.text).accepted(), c.accepted);
    }
}

// An empty batch adds up to 0, and an entry of size 0 adds nothing.
TEST(TransferMessagesTest, TotalSize) {
    EXPECT_EQ(BatchManifest("1", {}).totalSize(), 0);
    EXPECT_EQ(
        BatchManifest("1", {BatchFileEntry("a", 3), BatchFileEntry("b", 0), BatchFileEntry("c", 1 << 30)}).totalSize(),
        3 + (1 << 30));
    // Peer-given sizes can overflow a plain sum.
    constexpr qint64 max = std::numeric_limits<qint64>::max();
    // The sum stops at the largest qint64. Plain signed addition of max and max would be undefined
    // behaviour and in practice often wraps to -2, making a huge batch look tiny.
    EXPECT_EQ(BatchManifest("1", {BatchFileEntry("a", max), BatchFileEntry("b", max)}).totalSize(), max);
}

} // namespace
