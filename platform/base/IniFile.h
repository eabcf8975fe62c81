#pragma once

// A small reader and writer of INI files (UTF-8) with the matching rules of the original
// platform's profile functions: section and key names match without regard to letter case,
// white space around names and values is ignored, one pair of surrounding quotes is dropped from
// a value. Lines it does not change (other entries, comments) keep their text and order. Files
// are written whole, atomically, with mode 0600.

#include <QString>
#include <QStringList>

#include "platform/platform_global.h"

namespace kdfs {

// The client's configuration file: $XDG_CONFIG_HOME/tervio/config.ini (~/.config when the
// variable is unset or not absolute). Every program of the product reads its settings there.
KDPLATFORM_EXPORT QString clientConfigFile();

class KDPLATFORM_EXPORT IniFile {
public:
    explicit IniFile(const QString& path);

    // Reads the file; a missing file reads as empty (true). False when it cannot be read.
    bool load();
    // Writes the file through a temporary file and a rename. The temporary file lies in the
    // file's own folder, or in |workFolder| when one is given (on the same file system): a write
    // cut short then leaves nothing beside the file. The files the client keeps in the sync folder
    // are made in its cache folder, so that a client killed mid-write leaves nothing there that a
    // later pass would take for a user's file; with a work folder no link below the sync root is
    // followed on the way to it or to the file (SafePath.h), so nothing outside is replaced.
    bool save(const QString& workFolder = QString()) const;

    // The value of |key| in |section|; a null QString when there is none.
    QString value(const QString& section, const QString& key) const;
    // Sets |key| in |section| (created at the end when missing); a null |value| removes the key.
    void setValue(const QString& section, const QString& key, const QString& value);

    const QString& path() const { return m_path; }

    // One read or write of a single key (load, change, save); calls of the process are serialised.
    static QString read(const QString& path, const QString& section, const QString& key);
    static bool write(const QString& path, const QString& section, const QString& key, const QString& value);

private:
    // Index of the line of |section|'s header, -1 when missing.
    int findSection(const QString& section) const;
    // Index of |key|'s line within the section starting at header |sectionLine|, -1 when missing.
    int findKey(int sectionLine, const QString& key) const;
    // Index after the section's last non-empty line.
    int sectionEnd(int sectionLine) const;

    QString m_path;
    QStringList m_lines;
};

}  // namespace kdfs
