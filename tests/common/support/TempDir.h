#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

namespace kdtest {

// A temporary folder removed with everything in it when the object goes.
class TempDir {
public:
    TempDir();
    // Path with a trailing '/'.
    QString path() const { return m_dir.path() + "/"; }
    // Absolute path of |rel| inside the folder.
    QString file(const QString& rel) const { return path() + rel; }
    // Writes |data| to |rel| (creating parent folders) and returns the absolute path.
    QString write(const QString& rel, const QByteArray& data) const;
    QString mkdir(const QString& rel) const;

private:
    QTemporaryDir m_dir;
};

// Reads a whole file (empty when missing).
QByteArray readAll(const QString& path);

}  // namespace kdtest
