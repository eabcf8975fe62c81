/*
 * Table-driven checks of the conversion helpers: version parsing and ordering, JSON text to and
 * from QVariantMap, quota and system error texts, and string conversions. The JSON tests cover
 * parseJsonData and toJsonData separately and then chained, so that what one writes the other
 * reads back. Loops over tables stream the input into the failure message, which names the failing
 * row.
 */
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <QVariantList>

#include "kdutils/Conversions.h"
#include "kdutils/kdErrorCode.h"

namespace {

struct VersionCase {
    const char* text;
    int major, minor, build, revision;
};

// A part that is not all digits counts as 0 but keeps its place, so "1.2a.3" gives 1, 0, 3, 0. A
// fifth part is dropped, missing parts are 0, and a number too large for int is held at
// 2147483647.
TEST(CAppVersion, ParsesDottedText) {
    const VersionCase cases[] = {
        {"1.2", 1, 2, 0, 0},
        {"1..3", 1, 0, 3, 0},
        {"1.2a.3", 1, 0, 3, 0},
        {"1.2.3.4.5", 1, 2, 3, 4},
        {"", 0, 0, 0, 0},
        {"1.3.3", 1, 3, 3, 0},
        {"10.20.30.40", 10, 20, 30, 40},
        {"1.", 1, 0, 0, 0},
        {".5", 0, 5, 0, 0},
        {"-1.2", 0, 2, 0, 0},
        {"99999999999.1", 2147483647, 1, 0, 0},
    };
    for (const VersionCase& c : cases) {
        const CAppVersion v{std::string(c.text)};
        EXPECT_EQ(v.getMajor(), c.major) << c.text;
        EXPECT_EQ(v.getMinor(), c.minor) << c.text;
        EXPECT_EQ(v.getBuild(), c.build) << c.text;
        EXPECT_EQ(v.getRevision(), c.revision) << c.text;
    }
}

// The second argument is the number of characters to read, so "123" with 2 gives 12 even though
// more digits follow.
TEST(CAppVersion, ParseTokenNeedsDigitsOnly) {
    EXPECT_EQ(CAppVersion::parseToken("123", 3), 123);
    EXPECT_EQ(CAppVersion::parseToken("123", 2), 12);
    EXPECT_EQ(CAppVersion::parseToken("1a", 2), 0);
    EXPECT_EQ(CAppVersion::parseToken("", 0), 0);
    EXPECT_EQ(CAppVersion::parseToken(" 1", 2), 0);
}

TEST(CAppVersion, ComparesPartByPart) {
    const CAppVersion v(std::string("1.3.3"));
    // Parts compare as numbers: 3 is below 10 here, although "1.3.10" would sort before "1.3.3" as
    // text.
    EXPECT_TRUE(v < std::string("1.3.10"));
    EXPECT_TRUE(v < std::string("1.4"));
    EXPECT_TRUE(v < std::string("2"));
    EXPECT_TRUE(v < std::string("1.3.3.1"));
    EXPECT_FALSE(v < std::string("1.3.3.0"));
    EXPECT_FALSE(v < std::string("1.3.3"));
    // The third part decides, 3 against 2, before the 99 is looked at.
    EXPECT_FALSE(v < std::string("1.3.2.99"));
    EXPECT_FALSE(v < std::string("1.3"));
    EXPECT_FALSE(v < std::string(""));
    EXPECT_TRUE(CAppVersion(std::string("1.3.2")) < v);
}

TEST(ParseJsonData, ObjectWithOneMember) {
    QVariantMap map;
    EXPECT_EQ(parseJsonData(R"({"a":"x"})", map), 0);
    ASSERT_EQ(map.size(), 1);
    EXPECT_EQ(map.value("a").toString(), "x");
}

TEST(ParseJsonData, EmptyMapOrNonObjectGivesMinus43) {
    const char* texts[] = {"{}", "[1]", "[]", "1", "\"text\"", "null", "true", " {} "};
    for (const char* t : texts) {
        // The old entry shows that this error clears the map, unlike the parse error tested next,
        // which leaves it alone.
        QVariantMap map{{"old", 1}};
        EXPECT_EQ(parseJsonData(t, map), KD_NETWORK_ERR_OF_OTHER_REASON) << t;
        EXPECT_TRUE(map.isEmpty()) << t;
    }
}

TEST(ParseJsonData, GarbageGivesMinus70AndKeepsTheMap) {
    // "1,2" and "1],[2" look like the inside of an array, so a parser that wraps its input in
    // brackets must still reject them. "{} x" checks that text after a complete value is an error.
    const char* texts[] = {"", "not json", "{", "{\"a\":}", "1,2", "1],[2", "{} x", "\xff\xfe"};
    for (const char* t : texts) {
        QVariantMap map{{"old", 1}};
        EXPECT_EQ(parseJsonData(t, map), KD_API_PARSE_ERROR) << t;
        ASSERT_EQ(map.size(), 1) << t;
        EXPECT_EQ(map.value("old").toInt(), 1) << t;
    }
}

// 9007199254740993 is 2^53 + 1, which a double cannot hold; going through one would give
// 9007199254740992. The nested list checks that inner numbers keep their digits too.
TEST(ParseJsonData, KeepsLargeIdsExact) {
    QVariantMap map;
    ASSERT_EQ(
        parseJsonData(
            R"({"id":9007199254740993,"neg":-9223372036854775807,"list":[{"id":1234567890123456789}]})", map),
        0);
    EXPECT_EQ(map.value("id").toLongLong(), 9007199254740993LL);
    EXPECT_EQ(map.value("neg").toLongLong(), -9223372036854775807LL);
    const QVariantList list = map.value("list").toList();
    ASSERT_EQ(list.size(), 1);
    EXPECT_EQ(list[0].toMap().value("id").toLongLong(), 1234567890123456789LL);
}

TEST(ParseJsonData, ReadsUtf8Texts) {
    QVariantMap map;
    ASSERT_EQ(parseJsonData(u8R"({"msg":"未知错误"})", map), 0);
    EXPECT_EQ(map.value("msg").toString(), QString::fromUtf8("未知错误"));
}

TEST(ToJsonData, RoundTripsThroughTheParser) {
    const QVariantMap in{
        {"id", qint64(9007199254740993LL)}, {"name", QString::fromUtf8("文件")}, {"ok", true}};
    const QByteArray text = toJsonData(in);
    // The expected text is in key order because QVariantMap sorts its keys, and non-ASCII
    // characters stay as raw UTF-8.
    EXPECT_EQ(text, QByteArray(u8R"({"id":9007199254740993,"name":"文件","ok":true})"));
    QVariantMap out;
    ASSERT_EQ(parseJsonData(text, out), 0);
    EXPECT_EQ(out.value("id").toLongLong(), 9007199254740993LL);
    EXPECT_EQ(out.value("name").toString(), QString::fromUtf8("文件"));
}

// Input is in KB, and values below 1024 get no decimal. The unit is chosen before rounding:
// 1048575 / 1024 is about 1023.999, which is still M and prints as "1024.0M".
TEST(FormattedQuota, UnitsAndOneDecimal) {
    const struct {
        quint64 kb;
        const char* text;
    } cases[] = {
        {0, "0K"},         {1023, "1023K"},   {1024, "1.0M"},      {1536, "1.5M"}, {1048575, "1024.0M"},
        {1048576, "1.0G"}, {1572864, "1.5G"}, {10485760, "10.0G"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(getFormattedQuotaString(c.kb), QString(c.text)) << c.kb;
}

TEST(SysErrorMessage, KnownCodesAndFallback) {
    EXPECT_EQ(getSysErrorMessageFromCode(5), QString::fromUtf8("拒绝访问。"));
    EXPECT_EQ(getSysErrorMessageFromCode(2250), QString::fromUtf8("此网络连接不存在。"));
    EXPECT_EQ(getSysErrorMessageFromCode(987654), QString::fromUtf8("未知错误"));
}

TEST(StringConversions, ToQstrAndMakeString) {
    EXPECT_EQ(ToQstr(std::wstring(L"a/文件.txt")), QString::fromUtf8("a/文件.txt"));
    // Qt treats null and empty strings as equal, so this does not tell which of the two comes
    // back.
    EXPECT_EQ(ToQstr(std::wstring()), QString());
    EXPECT_EQ(MakeString(u8"日志 text"), std::string(u8"日志 text"));
    EXPECT_EQ(MakeString(nullptr), std::string());
}

}  // namespace

namespace {

TEST(ToJsonData, NestedValuesAndEscapes) {
    // An invalid QVariant becomes null, and 18446744073709551615, the largest quint64, does not
    // fit a signed 64-bit integer, so it must be written as unsigned.
    const QVariantMap in{{"s", QString("a\"b\n")},
                         {"d", 1.5},
                         {"n", QVariant()},
                         {"l", QVariantList{1, QString("x"), QVariantMap{{"k", 2}}}},
                         {"u", quint64(18446744073709551615ULL)}};
    EXPECT_EQ(toJsonData(in),
              QByteArray(R"({"d":1.5,"l":[1,"x",{"k":2}],"n":null,"s":"a\"b\n","u":18446744073709551615})"));
    // "{}" does not make the round trip as a success, since parseJsonData reports an empty object
    // as an error.
    EXPECT_EQ(toJsonData(QVariantMap()), QByteArray("{}"));
}

// Texts (keys and values) and flags are written byte for byte as Qt's own JSON writer writes
// them, whichever way the writer takes: plain ASCII, every escape, the edges of the printable
// range, non-ASCII, empty and null texts.
TEST(ToJsonData, TextsAndFlagsAsQtWritesThem) {
    QStringList texts{QString(),
                      QString(""),
                      "plain",
                      "with space/slash",
                      "~}{|",
                      "\x7f",
                      "a\"b",
                      "a\\b",
                      "\x01\x1f",
                      "\t\n\r\b\f",
                      QString::fromUtf8("文件"),
                      QString::fromUtf8("é"),
                      QString(QChar(0xd800)),
                      "x\x20\x7e"};
    // Covers every ASCII code, including NUL. The trailing "k" puts an ordinary character after
    // each possible escape.
    for (int c = 0; c < 0x80; ++c) {
        texts.append(QString(QChar(c)) + "k");
    }
    for (const QString& text : texts) {
        for (const QVariant& value : {QVariant(text), QVariant(true), QVariant(false)}) {
            // The text serves as the key in all three rounds and as the value in the first, so
            // both positions are escaped. With a single member, key order cannot affect the
            // comparison.
            const QVariantMap in{{text, value}};
            const QByteArray qt =
                QJsonDocument(QJsonObject::fromVariantMap(in)).toJson(QJsonDocument::Compact);
            EXPECT_EQ(qt, toJsonData(in)) << text.toStdString();
        }
    }
}

}  // namespace
