/*
 * Runs StringStorage and its byte counterpart AnsiStringStorage through their operations. The
 * first test is a table: a case holds a start text and an operation, and the loop builds a fresh
 * StringStorage from the text, runs the operation on it and compares the wide string that comes
 * back. Numbers and yes/no answers are turned into text so that one comparison serves the whole
 * table. The second test converts text to GBK and back.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "kdutils/StringStorage.h"

namespace {

TEST(StringStorage, Operations) {
    struct Case {
        const char* what;
        const wchar_t* start;
        std::function<std::wstring(StringStorage&)> op;
        std::wstring expected;
    };
    // Operations that report numbers capture this by reference, so it is declared before the table
    // and outlives it.
    auto n = [](int v) { return std::to_wstring(v); };
    const Case cases[] = {
        {"null is empty", L"x",
         [](StringStorage& s) {
             s.setString(nullptr);
             return std::wstring(s.getString());
         },
         L""},
        {"length", L"abc", [&](StringStorage& s) { return n(int(s.getLength())); }, L"3"},
        {"ends with", L"abc",
         [](StringStorage& s) { return std::wstring(s.endsWith(L'c') && !s.endsWith(L'a') ? L"y" : L"n"); },
         L"y"},
        {"begins with", L"abc",
         [](StringStorage& s) {
             return std::wstring(s.beginsWith(L'a') && !s.beginsWith(L'b') ? L"y" : L"n");
         },
         L"y"},
        {"empty begins with nothing", L"",
         [](StringStorage& s) {
             // The terminating NUL is not part of the text, so it matches neither the start nor
             // the end of an empty string.
             return std::wstring(s.beginsWith(L'\0') || s.endsWith(L'\0') ? L"y" : L"n");
         },
         L"n"},
        {"substring inclusive", L"abcdef",
         [](StringStorage& s) {
             StringStorage o;
             // Both positions are zero-based and the last is included: 1 to 3 of "abcdef" is
             // "bcd".
             s.getSubstring(&o, 1, 3);
             return std::wstring(o.getString());
         },
         L"bcd"},
        {"substring clamped", L"abcdef",
         [](StringStorage& s) {
             StringStorage o;
             s.getSubstring(&o, 4, 99);
             return std::wstring(o.getString());
         },
         L"ef"},
        {"substring outside", L"abc",
         [](StringStorage& s) {
             // The output starts as "x" to show that a range outside the text empties it instead
             // of leaving old content.
             StringStorage o(L"x");
             s.getSubstring(&o, 5, 9);
             return std::wstring(o.getString());
         },
         L""},
        {"append", L"ab",
         [](StringStorage& s) {
             s.appendString(L"cd");
             s.appendString(nullptr);
             s.appendChar(L'e');
             return std::wstring(s.getString());
         },
         L"abcde"},
        {"quote", L"a b",
         [](StringStorage& s) {
             s.quoteSelf();
             return std::wstring(s.getString());
         },
         L"\"a b\""},
        {"order", L"abc",
         [](StringStorage& s) {
             return std::wstring(s < StringStorage(L"abd") && !(StringStorage(L"abd") < s) &&
                                         s == StringStorage(L"abc")
                                     ? L"y"
                                     : L"n");
         },
         L"y"},
        {"split", L"a,b;;c",
         [](StringStorage& s) {
             StringStorage parts[4];
             size_t count = 4;
             // Goes in as the room in parts and comes out as the number of parts. The two
             // semicolons enclose an empty part, so "a,b;;c" gives four.
             const bool ok = s.split(L",;", parts, &count);
             std::wstring out = ok ? L"" : L"!";
             for (size_t i = 0; i < count; ++i)
                 out += std::wstring(parts[i].getString()) + L"|";
             return out;
         },
         L"a|b||c|"},
        {"split without room", L"a,b,c",
         [&](StringStorage& s) {
             StringStorage parts[2];
             size_t count = 2;
             // Three parts do not fit in two: split returns false, yet count becomes 3, the room
             // needed. The two numbers join to "03".
             const bool ok = s.split(L",", parts, &count);
             return n(ok) + n(int(count));
         },
         L"03"},
        {"find one of", L"hello world", [&](StringStorage& s) { return n(s.findOneOf(L"wo")); }, L"4"},
        {"find char", L"hello", [&](StringStorage& s) { return n(s.findChar(L'l')) + n(s.findChar(L'z')); },
         L"2-1"},
        {"find last", L"hello", [&](StringStorage& s) { return n(s.findLast(L'l')); }, L"3"},
        {"find", L"hello world", [&](StringStorage& s) { return n(s.find(L"wor")) + n(s.find(L"xyz")); },
         L"6-1"},
        {"remove chars", L"a-b_c-d",
         [](StringStorage& s) {
             s.removeChars(L"-_");
             return std::wstring(s.getString());
         },
         L"abcd"},
        {"remove range", L"abcdef",
         [](StringStorage& s) {
             // Takes a start and a count; a start past the end, 9 in the remaining four
             // characters, changes nothing.
             s.remove(1, 2);
             s.remove(9, 1);
             return std::wstring(s.getString());
         },
         L"adef"},
        {"truncate", L"abcdef",
         [](StringStorage& s) {
             // The argument is how many characters to cut from the end, not the length to keep.
             s.truncate(2);
             return std::wstring(s.getString());
         },
         L"abcd"},
        {"truncate all", L"ab",
         [](StringStorage& s) {
             s.truncate(5);
             return std::wstring(s.getString());
         },
         L""},
        {"lower", L"AbC-Ä1",
         [](StringStorage& s) {
             // Folding reaches beyond ASCII here: "Ä" becomes "ä".
             s.toLowerCase();
             return std::wstring(s.getString());
         },
         L"abc-ä1"},
        {"upper", L"aBc-ä1",
         [](StringStorage& s) {
             s.toUpperCase();
             return std::wstring(s.getString());
         },
         L"ABC-Ä1"},
        {"replace", L"a/b/c",
         [](StringStorage& s) {
             s.replaceChar(L'/', L'\\');
             return std::wstring(s.getString());
         },
         L"a\\b\\c"},
        {"format", L"",
         [](StringStorage& s) {
             s.format(L"%ls=%d", L"n", 42);
             return std::wstring(s.getString());
         },
         L"n=42"},
        {"format long", L"",
         [&](StringStorage& s) {
             // Output of 300 characters must come out whole, so a short fixed buffer would fail
             // here.
             s.format(L"%0300d", 7);
             return n(int(s.getLength()));
         },
         L"300"},
        {"format without arguments keeps %", L"",
         [](StringStorage& s) {
             // A lone % is no valid printf conversion; without arguments the text must come
             // through unchanged.
             s.format(L"100%");
             return std::wstring(s.getString());
         },
         L"100%"},
        {"copy", L"abc",
         [](StringStorage& s) {
             StringStorage c(s);
             StringStorage d;
             d = c;
             return std::wstring(d.getString());
         },
         L"abc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StringStorage s(c.start);
        EXPECT_EQ(c.expected, c.op(s));
    }
}

// The byte form is GBK, two bytes per Chinese character, so the six wide characters become eight
// bytes.
TEST(StringStorage, AnsiConversionRoundTrip) {
    const StringStorage wide(L"密码 abc");
    const AnsiStringStorage ansi(&wide);
    EXPECT_EQ(std::string("\xc3\xdc\xc2\xeb abc"), std::string(ansi.getString()));  // GBK bytes
    StringStorage back;
    ansi.toStringStorage(&back);
    EXPECT_TRUE(back.isEqualTo(&wide));
    AnsiStringStorage formatted;
    formatted.format("%s-%d", "x", 5);
    EXPECT_EQ(std::string("x-5"), formatted.getString());
    AnsiStringStorage copy;
    copy = formatted;
    EXPECT_EQ(3u, copy.getLength());
    copy.setString(nullptr);
    EXPECT_TRUE(copy.isEmpty());
}

}  // namespace
