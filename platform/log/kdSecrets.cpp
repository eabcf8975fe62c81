#include "platform/log/kdSecrets.h"

#include <QUrl>
#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

namespace kdLog {

const char* const kRedacted = "********";

namespace {

struct Registry {
    std::mutex mutex;
    quint64 nextId = 1;
    std::map<quint64, std::vector<QByteArray>> held;
};

// Never destroyed: holders in other static objects may end after it would.
Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

// The forms in which a secret may show up in a line: as it stands and as a form or URL value.
std::vector<QByteArray> formsOf(const QString& value) {
    std::vector<QByteArray> out;
    // A text of one or two characters tells nothing, and blanking it would blank those
    // characters wherever a line holds them.
    if (value.toUcs4().size() < kMinSecretLength) {
        return out;
    }
    out.push_back(value.toUtf8());
    const QByteArray encoded = QUrl::toPercentEncoding(value);
    if (encoded != out.front()) {
        out.push_back(encoded);
    }
    return out;
}

bool isKeyChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.';
}

bool endsValue(char c) {
    switch (c) {
        case ' ':
        case '\t':
        case '\r':
        case '\n':
        case '&':
        case ',':
        case ';':
        case '"':
        case '\'':
        case '}':
        case ']':
        case ')':
        case '<':
        case '>':
            return true;
        default:
            return false;
    }
}

// |key| in lower case without '_', '-' and '.'.
QByteArray normalizedKey(const QByteArray& key) {
    QByteArray k;
    k.reserve(key.size());
    for (const char c : key) {
        if (c == '_' || c == '-' || c == '.') {
            continue;
        }
        k.append((c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c);
    }
    return k;
}

bool isWordChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The end of the quoted text that starts with the quote at |open|: the position of its closing
// quote, a backslash escaping the character after it; the end of the line when it is not closed.
int quotedEnd(const QByteArray& in, int open) {
    const int n = in.size();
    const char quote = in[open];
    int i = open + 1;
    while (i < n && in[i] != quote && in[i] != '\n' && in[i] != '\r') {
        i += (in[i] == '\\' && i + 1 < n && in[i + 1] != '\n' && in[i + 1] != '\r') ? 2 : 1;
    }
    return i;
}

// The end (one past the closing bracket) of the array or object that opens at |open|, quoted
// texts inside it skipped; the end of the line when it is not closed there.
int bracketedEnd(const QByteArray& in, int open) {
    const int n = in.size();
    int depth = 0;
    for (int i = open; i < n; ++i) {
        const char c = in[i];
        if (c == '\n' || c == '\r') {
            return i;
        }
        if (c == '"' || c == '\'') {
            i = quotedEnd(in, i);
            if (i >= n || in[i] != c) {
                return i;
            }
        } else if (c == '[' || c == '{') {
            ++depth;
        } else if ((c == ']' || c == '}') && --depth == 0) {
            return i + 1;
        }
    }
    return n;
}

// The key names that are secrets only as a key of their own, not as the last word of a phrase
// ("code=1234", "\"pass\":...", but not "HTTP status code: 502" or "current pwd: /home").
bool isWholeKeyOnly(const QByteArray& key) {
    const QByteArray k = normalizedKey(key);
    return k == "pwd" || k == "pass" || k == "code";
}

// True when the key that starts at |keyStart| ends a phrase: words and blanks stand before it.
bool endsPhrase(const QByteArray& in, int keyStart) {
    int b = keyStart;
    if (b > 0 && (in[b - 1] == '"' || in[b - 1] == '\'')) {
        return false;
    }
    if (b == 0 || (in[b - 1] != ' ' && in[b - 1] != '\t')) {
        return false;
    }
    while (b > 0 && (in[b - 1] == ' ' || in[b - 1] == '\t')) {
        --b;
    }
    return b > 0 && isWordChar(in[b - 1]);
}

// The values of the pairs whose key names a secret, replaced: a quoted value within its quotes,
// an array or object as a whole, any other value up to the first character that ends it.
QByteArray redactPairs(const QByteArray& in) {
    QByteArray out;
    const int n = in.size();
    int copied = 0;
    for (int i = 0; i < n; ++i) {
        const char sep = in[i];
        if (sep != '=' && sep != ':') {
            continue;
        }
        // "a::b" and "a==b" are no pairs.
        if ((i + 1 < n && in[i + 1] == sep) || (i > 0 && in[i - 1] == sep)) {
            continue;
        }
        int k = i;
        while (k > 0 && (in[k - 1] == ' ' || in[k - 1] == '\t')) {
            --k;
        }
        if (k > 0 && (in[k - 1] == '"' || in[k - 1] == '\'')) {
            --k;
        }
        const int keyEnd = k;
        while (k > 0 && isKeyChar(in[k - 1])) {
            --k;
        }
        const QByteArray key = in.mid(k, keyEnd - k);
        if (key.isEmpty() || !isSecretKey(key) || (isWholeKeyOnly(key) && endsPhrase(in, k))) {
            continue;
        }
        int v = i + 1;
        while (v < n && (in[v] == ' ' || in[v] == '\t')) {
            ++v;
        }
        int start = v;
        int end = v;
        if (v < n && (in[v] == '"' || in[v] == '\'')) {
            start = v + 1;
            end = quotedEnd(in, v);
        } else if (v < n && (in[v] == '[' || in[v] == '{')) {
            end = bracketedEnd(in, v);
        } else {
            while (end < n && !endsValue(in[end])) {
                ++end;
            }
        }
        if (end == start) {
            continue;
        }
        out.append(in.constData() + copied, start - copied);
        out.append(kRedacted);
        copied = end;
        i = end - 1;
    }
    if (copied == 0) {
        return in;
    }
    out.append(in.constData() + copied, n - copied);
    return out;
}

}  // namespace

SecretHolder::SecretHolder(const QString& value) {
    set(value);
}

SecretHolder::~SecretHolder() {
    clear();
}

void SecretHolder::set(const QString& value) {
    std::vector<QByteArray> forms = formsOf(value);
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (m_id != 0) {
        r.held.erase(m_id);
        m_id = 0;
    }
    if (!forms.empty()) {
        m_id = r.nextId++;
        r.held[m_id] = std::move(forms);
    }
}

QList<QByteArray> heldSecrets() {
    QList<QByteArray> out;
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        for (const auto& entry : r.held) {
            for (const QByteArray& form : entry.second) {
                out << form;
            }
        }
    }
    std::sort(out.begin(), out.end(),
              [](const QByteArray& a, const QByteArray& b) { return a.size() > b.size(); });
    return out;
}

bool isSecretKey(const QByteArray& key) {
    const QByteArray k = normalizedKey(key);
    static const char* const kContained[] = {"password",   "passwd",     "passphrase", "secret",
                                             "token",      "credential", "checkcode",  "verificode",
                                             "verifycode", "authcode"};
    for (const char* part : kContained) {
        if (k.contains(part)) {
            return true;
        }
    }
    return k == "pwd" || k == "pass" || k == "code" || k == "authorization";
}

QByteArray redactSecrets(const QByteArray& text, const QStringList& extra) {
    QList<QByteArray> secrets = heldSecrets();
    for (const QString& e : extra) {
        for (const QByteArray& form : formsOf(e)) {
            secrets << form;
        }
    }
    std::sort(secrets.begin(), secrets.end(),
              [](const QByteArray& a, const QByteArray& b) { return a.size() > b.size(); });
    QByteArray out = text;
    for (const QByteArray& secret : secrets) {
        out.replace(secret, kRedacted);
    }
    return redactPairs(out);
}

}  // namespace kdLog
