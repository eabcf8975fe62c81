#include "platform/registry/Registry.h"

#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QSaveFile>
#include <QStringList>
#include <atomic>

namespace kdreg {

IRegistry::~IRegistry() = default;

namespace {

QString defaultFolder() {
    const QByteArray xdg = qgetenv("XDG_CONFIG_HOME");
    const QString config =
        !xdg.isEmpty() && xdg.startsWith('/') ? QFile::decodeName(xdg) : QDir::homePath() + "/.config";
    return config + "/tervio/registry";
}

// The key as stored: parts without empty pieces, joined by '\'; empty for an invalid key.
QString normalKey(const QString& key) {
    QStringList parts = key.split(QLatin1Char('\\'), Qt::SkipEmptyParts);
    return parts.join(QLatin1Char('\\'));
}

QString lookupName(const QString& s) {
    return s.toLower();
}

}  // namespace

FileRegistry::FileRegistry(const QString& folder) : m_folder(folder.isEmpty() ? defaultFolder() : folder) {}

QString FileRegistry::filePath(Root root) const {
    return m_folder + (root == Root::CurrentUser ? "/hkcu.json" : "/hklm.json");
}

bool FileRegistry::load(Root root, QJsonObject& keys) {
    QFile f(filePath(root));
    if (!f.exists()) {
        keys = QJsonObject();
        return true;
    }
    if (!f.open(QIODevice::ReadOnly))
        return false;
    QJsonParseError err;
    const QJsonDocument doc = QJsonDocument::fromJson(f.readAll(), &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject())
        return false;  // a damaged file is never silently replaced
    keys = doc.object().value("keys").toObject();
    return true;
}

bool FileRegistry::save(Root root, const QJsonObject& keys) {
    if (!QDir().mkpath(m_folder) || ::chmod(QFile::encodeName(m_folder).constData(), 0700) != 0)
        return false;
    QSaveFile f(filePath(root));
    if (!f.open(QIODevice::WriteOnly))
        return false;
    f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    const QByteArray data = QJsonDocument(QJsonObject{{"keys", keys}}).toJson();
    return f.write(data) == data.size() && f.commit();
}

bool FileRegistry::createKey(Root root, const QString& key) {
    const QString k = normalKey(key);
    if (k.isEmpty())
        return false;
    QMutexLocker lock(&m_mutex);
    QJsonObject keys;
    if (!load(root, keys))
        return false;
    if (keys.contains(lookupName(k)))
        return true;
    // The keys above it exist as well.
    const QStringList parts = k.split(QLatin1Char('\\'));
    for (int i = 1; i <= parts.size(); ++i) {
        const QString path = QStringList(parts.mid(0, i)).join(QLatin1Char('\\'));
        if (!keys.contains(lookupName(path)))
            keys.insert(lookupName(path), QJsonObject{{"path", path}, {"values", QJsonObject()}});
    }
    return save(root, keys);
}

bool FileRegistry::keyExists(Root root, const QString& key) {
    QMutexLocker lock(&m_mutex);
    QJsonObject keys;
    return load(root, keys) && keys.contains(lookupName(normalKey(key)));
}

bool FileRegistry::setValue(Root root, const QString& key, const QString& name, const QJsonObject& value) {
    if (!createKey(root, key))
        return false;
    QMutexLocker lock(&m_mutex);
    QJsonObject keys;
    if (!load(root, keys))
        return false;
    const QString k = lookupName(normalKey(key));
    QJsonObject entry = keys.value(k).toObject();
    QJsonObject values = entry.value("values").toObject();
    QJsonObject v = value;
    v.insert("name", name);
    values.insert(lookupName(name), v);
    entry.insert("values", values);
    keys.insert(k, entry);
    return save(root, keys);
}

bool FileRegistry::setString(Root root, const QString& key, const QString& name, const QString& text) {
    return setValue(root, key, name, QJsonObject{{"type", "REG_SZ"}, {"data", text}});
}

bool FileRegistry::setDWord(Root root, const QString& key, const QString& name, uint32_t number) {
    return setValue(root, key, name, QJsonObject{{"type", "REG_DWORD"}, {"data", qint64(number)}});
}

std::optional<RegValue> FileRegistry::value(Root root, const QString& key, const QString& name) {
    QMutexLocker lock(&m_mutex);
    QJsonObject keys;
    if (!load(root, keys))
        return std::nullopt;
    const QJsonObject values = keys.value(lookupName(normalKey(key))).toObject().value("values").toObject();
    if (!values.contains(lookupName(name)))
        return std::nullopt;
    const QJsonObject v = values.value(lookupName(name)).toObject();
    RegValue out;
    if (v.value("type").toString() == "REG_DWORD") {
        out.type = RegValue::DWord;
        out.number = static_cast<uint32_t>(v.value("data").toVariant().toLongLong());
    } else {
        out.text = v.value("data").toString();
    }
    return out;
}

bool FileRegistry::deleteValue(Root root, const QString& key, const QString& name) {
    QMutexLocker lock(&m_mutex);
    QJsonObject keys;
    if (!load(root, keys))
        return false;
    const QString k = lookupName(normalKey(key));
    QJsonObject entry = keys.value(k).toObject();
    QJsonObject values = entry.value("values").toObject();
    if (!values.contains(lookupName(name)))
        return true;
    values.remove(lookupName(name));
    entry.insert("values", values);
    keys.insert(k, entry);
    return save(root, keys);
}

bool FileRegistry::deleteKey(Root root, const QString& key) {
    const QString k = lookupName(normalKey(key));
    if (k.isEmpty())
        return false;
    QMutexLocker lock(&m_mutex);
    QJsonObject keys;
    if (!load(root, keys))
        return false;
    bool changed = false;
    for (const QString& name : keys.keys()) {
        if (name == k || name.startsWith(k + QLatin1Char('\\'))) {
            keys.remove(name);
            changed = true;
        }
    }
    return !changed || save(root, keys);
}

namespace {
const Root kCurrentUser = Root::CurrentUser;
const Root kLocalMachine = Root::LocalMachine;
std::atomic<IRegistry*> g_registry{nullptr};
}  // namespace

const HKEY HKEY_CURRENT_USER = &kCurrentUser;
const HKEY HKEY_LOCAL_MACHINE = &kLocalMachine;

IRegistry* registry() {
    IRegistry* r = g_registry.load();
    if (r)
        return r;
    static FileRegistry fallback;
    return &fallback;
}

void setRegistry(IRegistry* r) {
    g_registry.store(r);
}

}  // namespace kdreg
