/*
 * Implements two text holders, one over std::wstring and one over std::string, whose interface
 * speaks raw C strings. getSubstring() and split() deliver their results through the target's
 * virtual setString(), while editing methods such as appendString() and toLowerCase() change
 * m_text directly and bypass an override. AnsiStringStorage converts to and from StringStorage by
 * way of QString and the toCString() and fromCString() functions.
 */
#include "kdutils/StringStorage.h"

#include <QByteArray>
#include <QString>

#include <algorithm>
#include <cwctype>

#include "kdutils/CStringCodec.h"

StringStorage::StringStorage() = default;

StringStorage::StringStorage(const wchar_t* text) {
    StringStorage::setString(text);
}

StringStorage::StringStorage(const StringStorage& other) : m_text(other.m_text) {}

StringStorage::~StringStorage() = default;

StringStorage& StringStorage::operator=(const StringStorage& other) {
    setString(other.getString());
    return *this;
}

void StringStorage::setString(const wchar_t* text) {
    m_text = text ? text : L"";
}

bool StringStorage::endsWith(wchar_t c) const {
    return !m_text.empty() && m_text.back() == c;
}

bool StringStorage::beginsWith(wchar_t c) const {
    return !m_text.empty() && m_text.front() == c;
}

// Both ends count: in "hello", 1 to 3 gives "ell", and 1 to 99 is clamped to 4 and gives "ello".
// The piece is a temporary copy, so |out| may be this object.
void StringStorage::getSubstring(StringStorage* out, size_t startIndex, size_t endIndex) const {
    if (m_text.empty() || startIndex > endIndex || startIndex >= m_text.size()) {
        out->setString(L"");
        return;
    }
    // size() - 1 cannot wrap around here, as empty text has already returned.
    endIndex = std::min(endIndex, m_text.size() - 1);
    out->setString(m_text.substr(startIndex, endIndex - startIndex + 1).c_str());
}

void StringStorage::appendString(const wchar_t* text) {
    if (text) {
        m_text += text;
    }
}

void StringStorage::appendChar(wchar_t c) {
    m_text += c;
}

void StringStorage::quoteSelf() {
    m_text = L"\"" + m_text + L"\"";
}

// Null equals nothing, not even an empty text, although setString() stores null as empty.
bool StringStorage::isEqualTo(const StringStorage* other) const {
    return other && m_text == other->m_text;
}

bool StringStorage::isEqualTo(const wchar_t* text) const {
    return text && m_text == text;
}

bool StringStorage::operator==(const StringStorage& other) const {
    return isEqualTo(&other);
}

bool StringStorage::operator<(const StringStorage& other) const {
    return std::wcscmp(getString(), other.getString()) < 0;
}

// Call with null |parts| to learn the number of pieces, then again with |count| set to the room
// provided. "a;b;" split at ";" gives "a", "b" and "", and an empty text gives one empty piece.
// |count| must not be null.
bool StringStorage::split(const wchar_t* delimiters, StringStorage* parts, size_t* count) const {
    std::vector<std::wstring> pieces(1);
    for (wchar_t c : m_text) {
        // wcschr() also matches the NUL that ends its set, so a NUL inside the text needs its own
        // test to stay an ordinary character.
        if (delimiters && std::wcschr(delimiters, c) && c != L'\0') {
            pieces.emplace_back();
        } else {
            pieces.back() += c;
        }
    }
    const size_t room = *count;
    *count = pieces.size();
    if (!parts || room < pieces.size()) {
        return false;
    }
    for (size_t i = 0; i < pieces.size(); ++i) {
        parts[i].setString(pieces[i].c_str());
    }
    return true;
}

// The position in the text decides, not the order of |set|: "a-b_c" with "_-" gives 1.
int StringStorage::findOneOf(const wchar_t* set) const {
    const size_t at = set ? m_text.find_first_of(set) : std::wstring::npos;
    return at == std::wstring::npos ? -1 : static_cast<int>(at);
}

int StringStorage::findChar(wchar_t c) const {
    const size_t at = m_text.find(c);
    return at == std::wstring::npos ? -1 : static_cast<int>(at);
}

int StringStorage::findLast(wchar_t c) const {
    const size_t at = m_text.rfind(c);
    return at == std::wstring::npos ? -1 : static_cast<int>(at);
}

int StringStorage::find(const wchar_t* substring) const {
    const size_t at = substring ? m_text.find(substring) : std::wstring::npos;
    return at == std::wstring::npos ? -1 : static_cast<int>(at);
}

void StringStorage::removeChars(const wchar_t* set) {
    if (!set) {
        return;
    }
    // remove_if() only moves the kept characters forward; erase() then cuts off the leftover tail.
    m_text.erase(std::remove_if(m_text.begin(), m_text.end(),
                                [set](wchar_t c) { return c != L'\0' && std::wcschr(set, c) != nullptr; }),
                 m_text.end());
}

void StringStorage::remove(size_t startIndex, size_t count) {
    // erase() clamps the count itself but throws for a start beyond the end, hence the test.
    if (startIndex < m_text.size()) {
        m_text.erase(startIndex, count);
    }
}

void StringStorage::truncate(size_t count) {
    // The min() keeps the unsigned subtraction from wrapping: "abc" less 2 is "a", less 5 is "".
    m_text.resize(m_text.size() - std::min(count, m_text.size()));
}

void StringStorage::toLowerCase() {
    for (wchar_t& c : m_text) {
        c = static_cast<wchar_t>(QChar::toLower(static_cast<uint>(c)));
    }
}

void StringStorage::toUpperCase() {
    for (wchar_t& c : m_text) {
        // Maps one character to one character, so the length never changes.
        c = static_cast<wchar_t>(QChar::toUpper(static_cast<uint>(c)));
    }
}

void StringStorage::replaceChar(wchar_t from, wchar_t to) {
    std::replace(m_text.begin(), m_text.end(), from, to);
}

// ---------------------------------------------------------------------------------------------

AnsiStringStorage::AnsiStringStorage() = default;

AnsiStringStorage::AnsiStringStorage(const char* text) {
    AnsiStringStorage::setString(text);
}

AnsiStringStorage::AnsiStringStorage(const StringStorage* text) {
    const QByteArray bytes = toCString(QString::fromWCharArray(text ? text->getString() : L""));
    m_text.assign(bytes.constData(), static_cast<size_t>(bytes.size()));
}

AnsiStringStorage::AnsiStringStorage(const AnsiStringStorage& other) : m_text(other.m_text) {}

AnsiStringStorage::~AnsiStringStorage() = default;

AnsiStringStorage& AnsiStringStorage::operator=(const AnsiStringStorage& other) {
    setString(other.getString());
    return *this;
}

void AnsiStringStorage::setString(const char* text) {
    m_text = text ? text : "";
}

void AnsiStringStorage::toStringStorage(StringStorage* out) const {
    // The temporaries live until the end of this statement, so the pointer stays valid while
    // setString() reads it.
    out->setString(
        fromCString(QByteArray(m_text.data(), static_cast<int>(m_text.size()))).toStdWString().c_str());
}
