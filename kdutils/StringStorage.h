#pragma once

// Small string buffers of the VNC password helpers: a wide-character string and its counterpart
// in the C-string code page. Formatting takes only format texts written in the program (arrays
// such as string literals), never one that came from outside.

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

#include "kdutils/kdutils_global.h"

class KDUTILS_EXPORT StringStorage {
public:
    StringStorage();
    StringStorage(const wchar_t* text);  // NOLINT: converts like the C string it holds
    StringStorage(const StringStorage& other);
    virtual ~StringStorage();
    StringStorage& operator=(const StringStorage& other);

    // Null counts as "".
    virtual void setString(const wchar_t* text);
    const wchar_t* getString() const { return m_text.c_str(); }
    size_t getLength() const { return m_text.size(); }
    bool isEmpty() const { return m_text.empty(); }
    bool endsWith(wchar_t c) const;
    bool beginsWith(wchar_t c) const;

    // Characters |startIndex| to |endIndex| (both included, clamped to the text) into |out|.
    void getSubstring(StringStorage* out, size_t startIndex, size_t endIndex) const;
    void appendString(const wchar_t* text);
    void appendChar(wchar_t c);
    // Puts the text in double quotes.
    void quoteSelf();

    bool isEqualTo(const StringStorage* other) const;
    bool isEqualTo(const wchar_t* text) const;
    bool operator==(const StringStorage& other) const;
    bool operator<(const StringStorage& other) const;

    // Splits at every one of |delimiters| (empty pieces kept). |count| holds the room of |parts|
    // and receives the number of pieces; false (nothing written) when |parts| is null or too small.
    bool split(const wchar_t* delimiters, StringStorage* parts, size_t* count) const;

    // Indexes; -1 when absent.
    int findOneOf(const wchar_t* set) const;
    int findChar(wchar_t c) const;
    int findLast(wchar_t c) const;
    int find(const wchar_t* substring) const;

    void removeChars(const wchar_t* set);
    // Removes |count| characters from |startIndex| (clamped).
    void remove(size_t startIndex, size_t count);
    // Removes |count| characters from the end.
    void truncate(size_t count);
    // Letters only; other characters stay.
    void toLowerCase();
    void toUpperCase();
    void replaceChar(wchar_t from, wchar_t to);

    // printf-style formatting with a format written in the program.
    template <size_t N, typename... Args>
    void format(const wchar_t (&fmt)[N], Args... args) {
        if constexpr (sizeof...(Args) == 0) {
            setString(fmt);
        } else {
            std::vector<wchar_t> buf(64);
            for (;;) {
                const int n = std::swprintf(buf.data(), buf.size(), fmt, args...);
                if (n >= 0 && static_cast<size_t>(n) < buf.size()) {
                    setString(buf.data());
                    return;
                }
                if (buf.size() > (1u << 20)) {
                    setString(L"");
                    return;
                }
                buf.resize(buf.size() * 2);
            }
        }
    }

private:
    std::wstring m_text;
};

class KDUTILS_EXPORT AnsiStringStorage {
public:
    AnsiStringStorage();
    AnsiStringStorage(const char* text);  // NOLINT: converts like the C string it holds
    // |text| converted to the C-string code page.
    explicit AnsiStringStorage(const StringStorage* text);
    AnsiStringStorage(const AnsiStringStorage& other);
    virtual ~AnsiStringStorage();
    AnsiStringStorage& operator=(const AnsiStringStorage& other);

    // Null counts as "".
    virtual void setString(const char* text);
    const char* getString() const { return m_text.c_str(); }
    size_t getLength() const { return m_text.size(); }
    bool isEmpty() const { return m_text.empty(); }
    // The text converted from the C-string code page.
    void toStringStorage(StringStorage* out) const;

    template <size_t N, typename... Args>
    void format(const char (&fmt)[N], Args... args) {
        if constexpr (sizeof...(Args) == 0) {
            setString(fmt);
        } else {
            const int n = std::snprintf(nullptr, 0, fmt, args...);
            if (n < 0) {
                setString("");
                return;
            }
            std::vector<char> buf(static_cast<size_t>(n) + 1);
            std::snprintf(buf.data(), buf.size(), fmt, args...);
            setString(buf.data());
        }
    }

private:
    std::string m_text;
};
