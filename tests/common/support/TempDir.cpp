/*
 * Makes a temporary folder for a test and fills it, with a gtest failure that lets the test go on
 * when the folder or a file cannot be opened for writing.
 */
#include "common/support/TempDir.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace kdtest {

TempDir::TempDir() : m_dir(QDir::tempPath() + "/kdtest-XXXXXX") {
    EXPECT_TRUE(m_dir.isValid()) << "cannot create a temporary folder";
}

QString TempDir::write(const QString& rel, const QByteArray& data) const {
    const QString abs = file(rel);
    QDir().mkpath(QFileInfo(abs).absolutePath());
    QFile f(abs);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << abs.toStdString();
    f.write(data);
    return abs;
}

QString TempDir::mkdir(const QString& rel) const {
    const QString abs = file(rel);
    QDir().mkpath(abs);
    // "a" and "a/" both give a path with one trailing slash.
    return abs.endsWith('/') ? abs : abs + "/";
}

QByteArray readAll(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray();
    return f.readAll();
}

}  // namespace kdtest
