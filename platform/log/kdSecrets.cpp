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
    if (value.isEmpty()) {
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

// The values of the pairs whose key names a secret, replaced.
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
        if (k == keyEnd || !isSecretKey(in.mid(k, keyEnd - k))) {
            continue;
        }
        int v = i + 1;
        while (v < n && (in[v] == ' ' || in[v] == '\t')) {
            ++v;
        }
        int start = v;
        int end = v;
        if (v < n && (in[v] == '"' || in[v] == '\'')) {
            // A quoted value runs to its closing quote (or the end of the line).
            start = v + 1;
            end = start;
            while (end < n && in[end] != in[v] && in[end] != '\n' && in[end] != '\r') {
                ++end;
            }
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
    QByteArray k;
    k.reserve(key.size());
    for (const char c : key) {
        if (c == '_' || c == '-' || c == '.') {
            continue;
        }
        k.append((c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c);
    }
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
