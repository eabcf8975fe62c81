// Reading of the push server's answers: strict JSON with single-quoted strings allowed, member
// types checked, malformed items dropped one by one.
#include <gtest/gtest.h>

#include "kdtransfer/PushAnswer.h"
#include "kdutils/kdErrorCode.h"

namespace {

struct AnswerCase {
    const char* name;
    const char* body;
    int result;
};

void PrintTo(const AnswerCase& c, std::ostream* os) {
    *os << c.name;
}

class PushAnswerResult : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(PushAnswerResult, ReturnsExpectedCode) {
    PushAnswer answer;
    EXPECT_EQ(parsePushAnswer(QByteArray(GetParam().body), answer), GetParam().result) << GetParam().body;
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, PushAnswerResult,
    ::testing::Values(
        AnswerCase{"single_quoted_conn", "{'cmd':'polling','sid':'abc123'}", 0},
        AnswerCase{"double_quoted", "{\"cmd\":\"polling\"}", 0},
        AnswerCase{"empty_object", "{}", KD_NETWORK_ERR_OF_OTHER_REASON},
        AnswerCase{"array", "[]", KD_API_PARSE_ERROR}, AnswerCase{"scalar", "5", KD_API_PARSE_ERROR},
        AnswerCase{"garbage", "<html>502</html>", KD_API_PARSE_ERROR},
        AnswerCase{"empty", "", KD_API_PARSE_ERROR},
        AnswerCase{"trailing_text", "{\"cmd\":\"polling\"} x", KD_API_PARSE_ERROR},
        AnswerCase{"repeated_key", "{\"cmd\":\"polling\",\"cmd\":\"close\"}", KD_API_PARSE_ERROR},
        AnswerCase{"comment", "{\"cmd\":\"polling\"/* c */}", KD_API_PARSE_ERROR},
        AnswerCase{"cmd_not_text", "{\"cmd\":5}", KD_API_PARSE_ERROR},
        AnswerCase{"data_not_list", "{\"cmd\":\"polling\",\"data\":{\"type\":1}}", KD_API_PARSE_ERROR},
        AnswerCase{"sid_empty", "{\"cmd\":\"polling\",\"sid\":\"\"}", 0}),
    [](const ::testing::TestParamInfo<AnswerCase>& info) { return std::string(info.param.name); });

TEST(PushAnswer, SessionIdOfAnyScalarTypeThatAQueryCarriesUnchanged) {
    struct Case {
        const char* body;
        int result;
        const char* sid;  // the text the polls send back
    };
    const std::string longSid(257, 'x');
    const std::string longest = "{'cmd':'polling','sid':'" + std::string(256, 'x') + "'}";
    const std::string tooLong = "{'cmd':'polling','sid':'" + longSid + "'}";
    const Case cases[] = {
        {"{'cmd':'polling','sid':'abc123'}", 0, "abc123"},
        {"{'cmd':'polling','sid':12}", 0, "12"},
        {"{'cmd':'polling','sid':5000000000123}", 0, "5000000000123"},
        {"{'cmd':'polling','sid':18446744073709551615}", 0, "18446744073709551615"},
        {"{'cmd':'polling','sid':-7}", 0, "-7"},
        {"{'cmd':'polling','sid':1.5}", 0, "1.5"},
        {"{'cmd':'polling','sid':'a+b/c'}", 0, "a+b/c"},
        {"{'cmd':'polling','sid':'a b&c=d#e'}", 0, "a b&c=d#e"},
        {longest.c_str(), 0, nullptr},
        {"{'cmd':'polling','sid':''}", 0, ""},
        // Refused: a text that would not come back from the query as it was, other types.
        {"{'cmd':'polling','sid':'a%41'}", KD_API_PARSE_ERROR, nullptr},
        {tooLong.c_str(), KD_API_PARSE_ERROR, nullptr},
        {"{'cmd':'polling','sid':true}", KD_API_PARSE_ERROR, nullptr},
        {"{'cmd':'polling','sid':[1]}", KD_API_PARSE_ERROR, nullptr},
        {"{'cmd':'polling','sid':{'a':1}}", KD_API_PARSE_ERROR, nullptr},
    };
    for (const Case& c : cases) {
        PushAnswer answer;
        ASSERT_EQ(c.result, parsePushAnswer(QByteArray(c.body), answer)) << c.body;
        EXPECT_EQ(c.result == 0, answer.hasSid) << c.body;
        if (c.sid != nullptr) {
            EXPECT_EQ(QString::fromUtf8(c.sid), answer.sid) << c.body;
        }
    }
    // A null session id is none at all.
    PushAnswer answer;
    ASSERT_EQ(0, parsePushAnswer("{'cmd':'polling','sid':null}", answer));
    EXPECT_FALSE(answer.hasSid);
}

TEST(PushAnswer, QuotesInsideStringsNeverChangeTheDocument) {
    // Swapping every single quote for a double quote would turn this content into a second item of
    // type 16; read as written it stays the text of one item.
    const QByteArray body =
        "{\"cmd\":\"polling\",\"data\":[{\"type\":1,\"content\":\"x'},{'type':16,'cid':4,'content':'\"}]}";
    PushAnswer answer;
    ASSERT_EQ(parsePushAnswer(body, answer), 0);
    ASSERT_EQ(answer.items.size(), 1u);
    EXPECT_EQ(answer.items[0].type, 1);
    EXPECT_EQ(answer.items[0].content, QStringLiteral("x'},{'type':16,'cid':4,'content':'"));

    ASSERT_EQ(parsePushAnswer("{'cmd':'polling','data':[{'type':1,'content':'say \"hi\"'}]}", answer), 0);
    ASSERT_EQ(answer.items.size(), 1u);
    EXPECT_EQ(answer.items[0].content, QStringLiteral("say \"hi\""));
}

TEST(PushAnswer, MalformedItemsAreDroppedOneByOne) {
    const QByteArray body =
        "{\"cmd\":\"polling\",\"data\":["
        "{\"type\":2,\"cid\":30},"             // kept
        "{\"type\":\"2\",\"cid\":\"31\"},"     // kept: decimal texts
        "{\"type\":2.5},"                      // dropped: not an integer
        "{\"type\":10000000000},"              // dropped: beyond int
        "{\"type\":\"2x\"},"                   // dropped
        "{\"type\":2,\"cid\":0},"              // dropped: ids are positive
        "{\"type\":2,\"cid\":-30},"            // dropped
        "{\"type\":2,\"cid\":\"abc\"},"        // dropped
        "{\"type\":2,\"cid\":1.5},"            // dropped
        "5,"                                   // dropped: not an object
        "{},"                                  // kept: an item without type
        "{\"type\":16,\"content\":{\"a\":1}}"  // kept, content of another kind
        "]}";
    PushAnswer answer;
    ASSERT_EQ(parsePushAnswer(body, answer), 0);
    EXPECT_TRUE(answer.hasData);
    ASSERT_EQ(answer.items.size(), 4u);
    EXPECT_EQ(answer.droppedItems, 8);
    EXPECT_EQ(answer.items[0].cid, 30);
    EXPECT_EQ(answer.items[1].type, 2);
    EXPECT_EQ(answer.items[1].cid, 31);
    EXPECT_FALSE(answer.items[2].hasType);
    EXPECT_EQ(answer.items[3].contentKind, PushItem::Content::Other);
}

struct TargetCase {
    const char* name;
    PushItem::Content kind;
    const char* content;
    bool ok;
    qint64 target;
};

void PrintTo(const TargetCase& c, std::ostream* os) {
    *os << c.name;
}

class PushResetTarget : public ::testing::TestWithParam<TargetCase> {};

TEST_P(PushResetTarget, ReadsOnlyDecimalIds) {
    PushItem item;
    item.hasType = true;
    item.type = 16;
    item.contentKind = GetParam().kind;
    item.content = QString::fromUtf8(GetParam().content);
    qint64 target = -1;
    ASSERT_EQ(pushResetTarget(item, target), GetParam().ok);
    if (GetParam().ok) {
        EXPECT_EQ(target, GetParam().target);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Contents, PushResetTarget,
    ::testing::Values(TargetCase{"none", PushItem::Content::None, "", true, 0},
                      TargetCase{"empty", PushItem::Content::Text, "", true, 0},
                      TargetCase{"zero", PushItem::Content::Text, "0", true, 0},
                      TargetCase{"id", PushItem::Content::Text, "7", true, 7},
                      TargetCase{"negative", PushItem::Content::Text, "-7", false, 0},
                      TargetCase{"space", PushItem::Content::Text, " 7", false, 0},
                      TargetCase{"letters", PushItem::Content::Text, "7x", false, 0},
                      TargetCase{"too_long", PushItem::Content::Text, "1234567890123456789", false, 0},
                      TargetCase{"other_kind", PushItem::Content::Other, "", false, 0}),
    [](const ::testing::TestParamInfo<TargetCase>& info) { return std::string(info.param.name); });

}  // namespace
