#pragma once

// The settings store that stands in for the Windows registry: keys separated by '\' (compared
// without regard to letter case, as the registry does) under two roots, holding text (REG_SZ) and
// 32-bit number (REG_DWORD) values.
//
// FileRegistry keeps one JSON file per root, $XDG_CONFIG_HOME/tervio/registry/hkcu.json and
// hklm.json (folder 0700, files 0600, replaced atomically). Tests point it at a temporary folder.

#include <QJsonObject>
#include <QMutex>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>

#include "platform/platform_global.h"

namespace kdreg {

enum class Root { CurrentUser, LocalMachine };

struct RegValue {
    enum Type { String, DWord } type = String;
    QString text;
    uint32_t number = 0;
};

class KDPLATFORM_EXPORT IRegistry {
public:
    virtual ~IRegistry();
    // Creates the key and the keys above it; true when it exists afterwards.
    virtual bool createKey(Root root, const QString& key) = 0;
    virtual bool keyExists(Root root, const QString& key) = 0;
    // Write a value, creating the key when it is missing.
    virtual bool setString(Root root, const QString& key, const QString& name, const QString& text) = 0;
    virtual bool setDWord(Root root, const QString& key, const QString& name, uint32_t number) = 0;
    virtual std::optional<RegValue> value(Root root, const QString& key, const QString& name) = 0;
    // Removing what is not there counts as success.
    virtual bool deleteValue(Root root, const QString& key, const QString& name) = 0;
    // Removes the key with every key below it.
    virtual bool deleteKey(Root root, const QString& key) = 0;
};

class KDPLATFORM_EXPORT FileRegistry : public IRegistry {
public:
    // |folder| replaces $XDG_CONFIG_HOME/tervio/registry.
    explicit FileRegistry(const QString& folder = QString());

    bool createKey(Root root, const QString& key) override;
    bool keyExists(Root root, const QString& key) override;
    bool setString(Root root, const QString& key, const QString& name, const QString& text) override;
    bool setDWord(Root root, const QString& key, const QString& name, uint32_t number) override;
    std::optional<RegValue> value(Root root, const QString& key, const QString& name) override;
    bool deleteValue(Root root, const QString& key, const QString& name) override;
    bool deleteKey(Root root, const QString& key) override;

    QString filePath(Root root) const;

private:
    bool load(Root root, QJsonObject& keys);
    bool save(Root root, const QJsonObject& keys);
    bool setValue(Root root, const QString& key, const QString& name, const QJsonObject& value);
    // Loads the root's keys, applies |change| and saves them when it reports a change.
    bool update(Root root, const std::function<bool(QJsonObject&)>& change);

    QString m_folder;
    QMutex m_mutex;
};

// Windows-shaped handles of the two roots, for callers written against the registry's API.
using HKEY = const Root*;
KDPLATFORM_EXPORT extern const HKEY HKEY_CURRENT_USER;
KDPLATFORM_EXPORT extern const HKEY HKEY_LOCAL_MACHINE;

// The registry of the process (a FileRegistry until another one is set). The object passed to
// setRegistry stays owned by the caller and must outlive its use; null restores the default.
KDPLATFORM_EXPORT IRegistry* registry();
KDPLATFORM_EXPORT void setRegistry(IRegistry* registry);

}  // namespace kdreg
