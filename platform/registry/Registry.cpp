/*
 * Stores registry-like keys and their typed values in one JSON document per root, read afresh from
 * disk by each operation under a mutex. The keys are held flat: the lower-cased full path leads to
 * an entry with the path as first written and its values, and the hierarchy exists just in the
 * path prefixes. Creating a key therefore has to add its parents, and deleting one has to look for
 * its prefix. Changes go through update, which loads, applies a function and writes the file back
 * if that function reports a change.
 */
#include "platform/registry/Registry.h"

#include <QFile>
#include <QJsonDocument>
#include <QStringList>
#include <functional>

#include "platform/base/PrivateFiles.h"
#include "platform/base/internal/ServiceSlot.h"

namespace kdreg {

IRegistry::~IRegistry() = default;

namespace {

QString defaultFolder() {
    return kdfs::userConfigDir() + "/tervio/registry";
}

// The key as stored: parts without empty pieces, joined by '\'; empty for an invalid key.
QString normalKey(const QString& key) {
    QStringList parts = key.split(QLatin1Char('\\'), Qt::SkipEmptyParts);
    return parts.join(QLatin1Char('\\'));
}

// Applied to both key paths and value names wherever they serve as JSON names; an entry stored
// without it could not be found again.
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
    // Returning false also stops update before its save, which would otherwise write a document
    // holding nothing but the new change.
    if (err.error != QJsonParseError::NoError || !doc.isObject())
        return false;  // a damaged file is never silently replaced
    keys = doc.object().value("keys").toObject();
    return true;
}

bool FileRegistry::save(Root root, const QJsonObject& keys) {
    return kdfs::ensurePrivateFolder(m_folder) &&
           kdfs::writePrivateFile(filePath(root), QJsonDocument(QJsonObject{{"keys", keys}}).toJson());
}

bool FileRegistry::update(Root root, const std::function<bool(QJsonObject&)>& change) {
    // The mutex is not recursive, so |change| must work on the object it is given and not call the
    // public methods, which would deadlock.
    QMutexLocker lock(&m_mutex);
    QJsonObject keys;
    if (!load(root, keys))
        return false;
    // No change means success without a write; with a change the result is that of the save.
    return !change(keys) || save(root, keys);
}

namespace {

// Adds the key |k| (normal form) and the keys above it; true when one was missing.
bool addKeyPath(QJsonObject& keys, const QString& k) {
    bool changed = false;
    const QStringList parts = k.split(QLatin1Char('\\'));
    // For A\B\C this visits A, A\B and A\B\C. Entries that exist keep their values and their first
    // spelling.
    for (int i = 1; i <= parts.size(); ++i) {
        const QString path = QStringList(parts.mid(0, i)).join(QLatin1Char('\\'));
        if (!keys.contains(lookupName(path))) {
            keys.insert(lookupName(path), QJsonObject{{"path", path}, {"values", QJsonObject()}});
            changed = true;
        }
    }
    return changed;
}

// Applies |change| to the values of the key |k| (which exists); true when it changed them.
bool changeValues(QJsonObject& keys, const QString& k, const std::function<bool(QJsonObject&)>& change) {
    QJsonObject entry = keys.value(lookupName(k)).toObject();
    QJsonObject values = entry.value("values").toObject();
    if (!change(values))
        return false;
    // toObject returns copies, so the values must go back into the entry and the entry back into
    // the keys; without either insert the change is lost.
    entry.insert("values", values);
    keys.insert(lookupName(k), entry);
    return true;
}

}  // namespace

bool FileRegistry::createKey(Root root, const QString& key) {
    const QString k = normalKey(key);
    // An empty key is refused. A key that exists already makes addKeyPath report no change, which
    // gives true without touching the file.
    return !k.isEmpty() && update(root, [&k](QJsonObject& keys) { return addKeyPath(keys, k); });
}

bool FileRegistry::keyExists(Root root, const QString& key) {
    QMutexLocker lock(&m_mutex);
    QJsonObject keys;
    // False covers a missing key and an unreadable file alike.
    return load(root, keys) && keys.contains(lookupName(normalKey(key)));
}

bool FileRegistry::setValue(Root root, const QString& key, const QString& name, const QJsonObject& value) {
    const QString k = normalKey(key);
    return !k.isEmpty() && update(root, [&](QJsonObject& keys) {
        // The result can be ignored, because the value written next reports a change in any case.
        // The call itself is needed: changeValues expects the key to exist.
        addKeyPath(keys, k);
        return changeValues(keys, k, [&](QJsonObject& values) {
            QJsonObject v = value;
            v.insert("name", name);
            // Replaces a value of the same name whatever its case or type: writing "Size" and then
            // "SIZE" leaves one entry, with "SIZE" as its shown name.
            values.insert(lookupName(name), v);
            return true;
        });
    });
}

bool FileRegistry::setString(Root root, const QString& key, const QString& name, const QString& text) {
    return setValue(root, key, name, QJsonObject{{"type", "REG_SZ"}, {"data", text}});
}

bool FileRegistry::setDWord(Root root, const QString& key, const QString& name, uint32_t number) {
    // Widened to 64 bits so that numbers above 2147483647 stay positive: 4294967295 is stored as
    // such and not as -1.
    return setValue(root, key, name, QJsonObject{{"type", "REG_DWORD"}, {"data", qint64(number)}});
}

std::optional<RegValue> FileRegistry::value(Root root, const QString& key, const QString& name) {
    QMutexLocker lock(&m_mutex);
    QJsonObject keys;
    if (!load(root, keys))
        return std::nullopt;
    // A missing key or values object turns into an empty object at each step, so the single test
    // below covers those cases too.
    const QJsonObject values = keys.value(lookupName(normalKey(key))).toObject().value("values").toObject();
    if (!values.contains(lookupName(name)))
        return std::nullopt;
    const QJsonObject v = values.value(lookupName(name)).toObject();
    RegValue out;
    if (v.value("type").toString() == "REG_DWORD") {
        out.type = RegValue::DWord;
        // Read as 64 bits, since QJsonValue::toInt would fall back to 0 for a number beyond the
        // range of int, such as 4294967295.
        out.number = static_cast<uint32_t>(v.value("data").toVariant().toLongLong());
    } else {
        out.text = v.value("data").toString();
    }
    return out;
}

bool FileRegistry::deleteValue(Root root, const QString& key, const QString& name) {
    const QString k = normalKey(key);
    return update(root, [&](QJsonObject& keys) {
        // The test comes first because changeValues on a missing key would insert an entry for it.
        return keys.contains(lookupName(k)) && changeValues(keys, k, [&name](QJsonObject& values) {
                   // take gives Undefined when there was no such value; this counts as no change,
                   // so update succeeds without writing.
                   return values.take(lookupName(name)) != QJsonValue::Undefined;
               });
    });
}

bool FileRegistry::deleteKey(Root root, const QString& key) {
    const QString k = lookupName(normalKey(key));
    return !k.isEmpty() && update(root, [&k](QJsonObject& keys) {
        bool changed = false;
        // keys() returns a separate list, so removing entries inside the loop does not disturb it.
        for (const QString& name : keys.keys()) {
            // The added backslash limits the match to real subkeys: deleting "soft" also removes
            // "soft\app" but leaves "software".
            if (name == k || name.startsWith(k + QLatin1Char('\\'))) {
                keys.remove(name);
                changed = true;
            }
        }
        return changed;
    });
}

namespace {
// The handles below are the addresses of these two constants, so they can be compared as pointers,
// and dereferencing one gives the Root to pass to IRegistry.
const Root kCurrentUser = Root::CurrentUser;
const Root kLocalMachine = Root::LocalMachine;
kdplatform::ServiceSlot<IRegistry, FileRegistry> g_registry;
}  // namespace

const HKEY HKEY_CURRENT_USER = &kCurrentUser;
const HKEY HKEY_LOCAL_MACHINE = &kLocalMachine;

IRegistry* registry() {
    return g_registry.get();
}

// Pointers obtained from registry() before this call still refer to the former object.
void setRegistry(IRegistry* r) {
    g_registry.set(r);
}

}  // namespace kdreg
