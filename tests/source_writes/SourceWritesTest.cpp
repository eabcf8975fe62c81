// The client writes, renames, creates and removes in the sync folder only through its write gate
// (folderwrite::, kdsync/sync/tasks/down/FolderWrites.h). This suite reads the client's sources
// (everything but tests, bench and devcloud) and names, by file and line, every direct write
// outside the gate that allowed-writers.txt does not list; that list holds the places that write
// elsewhere (the client's data folder, logs, settings, the desktop's entries) and the layers the
// gate is built on, each with the reason.

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QSet>

#include <algorithm>

#include "WriteScan.h"

namespace kdwrites {
namespace {

QString sourceRoot() {
    return QDir(qEnvironmentVariable("KD_SOURCE_DIR")).absolutePath() + "/";
}

QString readText(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// The client's sources, relative to the checkout: every C and C++ file outside the tests, the
// benchmarks, the service's stand-in and build or hidden folders.
QStringList clientSources(const QString& root) {
    static const QStringList skipped = {"tests", "bench", "devcloud", "cmake", "scripts"};
    QStringList out;
    for (const QString& top : QDir(root).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        if (skipped.contains(top) || top.startsWith("build") || top.startsWith('.'))
            continue;
        QDirIterator it(root + top, {"*.cpp", "*.cc", "*.c", "*.h", "*.hpp"}, QDir::Files,
                        QDirIterator::Subdirectories);
        while (it.hasNext())
            out << QDir(root).relativeFilePath(it.next());
    }
    out.sort();
    return out;
}

QString describe(const Finding& f) {
    return QStringLiteral("%1:%2: %3").arg(f.file).arg(f.line).arg(f.call);
}

TEST(SourceWrites, OnlyTheGateWritesAndTheListedPlacesWriteElsewhere) {
    const QString root = sourceRoot();
    const QString listPath = root + "tests/source_writes/allowed-writers.txt";
    QStringList errors;
    const std::vector<Allowance> allowed = parseAllowances(readText(listPath), &errors);
    ASSERT_TRUE(errors.isEmpty()) << errors.join('\n').toStdString();
    ASSERT_FALSE(allowed.empty()) << "cannot read " << listPath.toStdString();

    const QStringList files = clientSources(root);
    ASSERT_GT(files.size(), 300) << "the client's sources were not found below " << root.toStdString();
    QStringList unlisted;
    std::vector<bool> used(allowed.size(), false);
    QSet<QString> made;  // "file|call" of every finding
    for (const QString& file : files) {
        for (const Finding& f : scan(file, readText(root + file))) {
            made.insert(f.file + '|' + f.call);
            bool ok = false;
            for (size_t i = 0; i < allowed.size(); ++i) {
                if (allows(allowed[i], f)) {
                    used[i] = true;
                    ok = true;
                }
            }
            if (!ok)
                unlisted << describe(f);
        }
    }
    EXPECT_TRUE(unlisted.isEmpty())
        << "These write on the disk directly. In the sync folder every change goes through the write "
           "gate (folderwrite::, kdsync/sync/tasks/down/FolderWrites.h); a place that writes elsewhere "
           "belongs in tests/source_writes/allowed-writers.txt with its reason:\n"
        << unlisted.join('\n').toStdString();

    // The list stays short: an entry that allows nothing any more goes.
    QStringList stale;
    for (size_t i = 0; i < allowed.size(); ++i) {
        if (!used[i])
            stale << QStringLiteral("allowed-writers.txt:%1: %2 (%3)")
                         .arg(allowed[i].line)
                         .arg(allowed[i].file, allowed[i].calls.join(", "));
        else if (!allowed[i].calls.contains("*")) {
            for (const QString& call : allowed[i].calls) {
                if (!made.contains(allowed[i].file + '|' + call))
                    stale << QStringLiteral("allowed-writers.txt:%1: %2 no longer calls %3")
                                 .arg(allowed[i].line)
                                 .arg(allowed[i].file, call);
            }
        }
    }
    EXPECT_TRUE(stale.isEmpty()) << "Entries that allow nothing:\n" << stale.join('\n').toStdString();
}

// What the check finds in a line of code.
struct Snippet {
    const char* code;
    const char* found;  // the call named, "" for none
};

TEST(SourceWrites, NamesEachKindOfDirectWrite) {
    const Snippet snippets[] = {
        // The system's calls, free or with "::", and not as members or declarations.
        {"if (::unlink(p.constData()) != 0) {}", "unlink"},
        {"rmdir(path);", "rmdir"},
        {"return ::renameat(a, b, c, d) == 0;", "renameat"},
        {"ok = ::rename(tmp.constData(), target.constData()) == 0;", "rename"},
        {"std::rename(a, b);", "rename"},
        {"::fchmod(fd, 0600);", "fchmod"},
        {"::setxattr(path, name, value, size, 0);", "setxattr"},
        {"::utimensat(AT_FDCWD, to, times, 0);", "utimensat"},
        {"remove(path);", "remove"},
        {"list.erase(std::remove(list.begin(), list.end(), x), list.end());", ""},
        {"m_recent.remove(path);", ""},
        {"m_limiter->remove();", ""},
        {"void ProcessSpeedLimiter::remove() {}", ""},
        {"virtual void remove() = 0;", ""},
        {"KDUTILS_EXPORT int rename(const std::wstring& path, const std::wstring& newName);", ""},
        {"text.truncate(5);", ""},
        {"int x = unlinkCount(3);", ""},
        // The helpers the gate is built on, called anywhere but in the gate.
        {"kdfs::removeFile(path);", "kdfs::removeFile"},
        {"const int err = kdfs::renameNoReplace(a, b);", "kdfs::renameNoReplace"},
        {"removeTree(path);  // a member of the same name", ""},
        {"folderwrite::removeFile(path);", ""},
        {"if (!mkpath(path)) {}", "mkpath"},
        {"::moveFolderTo(a, b);", "moveFolderTo"},
        {"writeTeamFolderIcon(path);", "writeTeamFolderIcon"},
        {"folderwrite::writeTeamFolderIcon(path);", ""},
        {"removeSystemFiles(folder);", "removeSystemFiles"},
        {"createSysHidenFolder(folder.toStdWString());", "createSysHidenFolder"},
        {"kdfs::openParentNoFollow(path, parent, leaf, true);", "openParentNoFollow creating folders"},
        {"kdfs::openParentNoFollow(path, parent, leaf);", ""},
        // Opens for writing.
        {"int fd = ::open(p, O_WRONLY | O_CREAT, 0600);", "open for writing"},
        {"int fd = ::open(p, O_RDONLY | O_CLOEXEC);", ""},
        {"fd = ::openat(dir, name,\n O_RDWR);", "open for writing"},
        {"QFile f(path); f.open(QIODevice::WriteOnly | QIODevice::Truncate);", "open for writing"},
        {"QFile f(path); f.open(QIODevice::ReadOnly);", ""},
        {"file.open(path, kdfs::AccessWrite, kdfs::Disposition::OpenAlways, 0);", "open for writing"},
        {"file.open(path, kdfs::AccessReadWrite, kdfs::Disposition::OpenExisting, kdfs::OpenUnderSyncRoot);",
         ""},
        {"file.open(path, kdfs::AccessRead, kdfs::Disposition::OpenExisting);", ""},
        {"file.open(path, kdfs::AccessRead, kdfs::Disposition::OpenAlways);", "open for writing"},
        {"shm_open(name, O_RDWR | O_CREAT | O_EXCL, 0600);", "open for writing"},
        {"FILE* f = fopen(path, mode);", "fopen"},
        // Qt's file and folder classes.
        {"QFile::remove(path);", "QFile::remove"},
        {"QFile::rename(a, b);", "QFile::rename"},
        {"QFile::link(target, link);", "QFile::link"},
        {"QDir().mkpath(path);", "QDir::mkpath"},
        {"QDir().rmdir(q(path));", "QDir::rmdir"},
        {"QDir(path).removeRecursively();", "QDir::removeRecursively"},
        {"QDir dir(path); dir.remove(name);", "QDir::remove"},
        {"QFile(path).remove();", "QFile::remove"},
        {"QSaveFile f(path);", "QSaveFile"},
        {"QTemporaryFile tmp;", "QTemporaryFile"},
        {"QSettings settings(path, QSettings::IniFormat);", "QSettings"},
        {"std::ofstream out(path);", "std::ofstream"},
        {"kdfs::IniFile ini(path); ini.setValue(a, b, c); ini.save();", "IniFile::save"},
        {"std::filesystem::remove_all(p);", "std::filesystem::remove_all"},
        {"kdfs::writePrivateFile(path, data);", "kdfs::writePrivateFile"},
        {"kdfs::IniFile::write(path, section, key, value);", "IniFile::write"},
        {"const QString v = kdfs::IniFile::read(path, section, key);", ""},
        {"kdfs::renameOutsideSyncRoot(a, b);", "kdfs::renameOutsideSyncRoot"},
        // Nothing in comments, strings or preprocessor lines.
        {"// ::unlink(path);", ""},
        {"/* QFile::remove(path); */ int x = 0;", ""},
        {"log(\"::unlink(x) failed\");", ""},
        {"const char* s = R\"(QFile::remove(x))\";", ""},
        {"#include <QSaveFile>", ""},
        {"char c = '\"'; int y = 1'000; ::unlink(p);", "unlink"},
    };
    for (const Snippet& s : snippets) {
        const std::vector<Finding> found = scan("x.cpp", QString::fromUtf8(s.code));
        QStringList calls;
        for (const Finding& f : found)
            calls << f.call;
        EXPECT_EQ(calls.join(" | ").toStdString(), std::string(s.found)) << s.code;
    }
}

// The forms a write takes that hide it from a look at the call alone: its open flags held in a
// variable or handed in, a helper of the platform layer called unqualified (brought in by "using",
// or in its own namespace) or through an alias, std::filesystem through an alias or "using", a
// program that changes files started through QProcess, and a header of the gate included.
TEST(SourceWrites, NamesWritesWhateverFormTheyTake) {
    const Snippet snippets[] = {
        // Open flags in a variable: what it is given decides; flags handed in are not seen, so the
        // open may write.
        {"const int flags = O_WRONLY | O_CREAT; int fd = ::open(p, flags, 0600);", "open for writing"},
        {"int flags = O_RDONLY | O_CLOEXEC;\nflags |= O_RDWR;\nfd = ::openat(dir, name, flags);",
         "open for writing"},
        {"int reopen(const char* p, int oflags) { return ::open(p, oflags); }", "open for writing"},
        {"int fd = kdfs::openNoFollow(path, mode, 0600);", "open for writing"},
        {"const int flags = O_RDONLY | O_CLOEXEC; int fd = ::open(p, flags);", ""},
        {"int fd = ::open(p, O_RDONLY | (follow ? 0 : O_NOFOLLOW));", ""},
        {"QIODevice::OpenMode mode = QIODevice::WriteOnly; QFile f(path); f.open(mode);", "open for writing"},
        {"const auto mode = QIODevice::ReadOnly; QFile f(path); f.open(mode);", ""},
        // The platform layer's helpers without their namespace.
        {"using kdfs::removeFile;\nvoid f(const QString& p) { removeFile(p); }", "kdfs::removeFile"},
        {"namespace kdfs {\nint g() { return ok ? 0 : removeContents(p); }\n}", "kdfs::removeContents"},
        {"using namespace kdfs;\nvoid f(const QString& p) { removeTree(p); }", "kdfs::removeTree"},
        {"namespace kdfs {\nvoid f() { copyFileNoReplace(a, b); }\n}", "kdfs::copyFileNoReplace"},
        {"namespace fsx = kdfs;\nfsx::renameNoReplace(a, b);", "kdfs::renameNoReplace"},
        {"namespace kdplatform {\nvoid removeTree(const std::string& top) {}\nvoid g() { removeTree(t); }\n}",
         ""},
        // std::filesystem through an alias or "using".
        {"namespace stdfs = std::filesystem;\nstdfs::remove_all(p);", "std::filesystem::remove_all"},
        {"namespace files = std::filesystem;\nfiles::rename(a, b);", "std::filesystem::rename"},
        {"using namespace std::filesystem;\ncreate_directories(p);", "std::filesystem::create_directories"},
        {"using std::filesystem::remove_all;\nremove_all(p);", "std::filesystem::remove_all"},
        {"namespace stdfs = std::filesystem;\nif (stdfs::exists(p)) {}", ""},
        // Programs that change files, started through QProcess.
        {"QProcess::execute(\"rm\", {\"-rf\", path});", "QProcess running rm"},
        {"QProcess p;\np.start(QStringLiteral(\"/bin/rm\"), QStringList{\"-r\", path});",
         "QProcess running rm"},
        {"QProcess::startDetached(QStringLiteral(\"mv\"), {a, b});", "QProcess running mv"},
        {"const QString tool = QStringLiteral(\"rm\");\nQProcess::execute(tool, {path});",
         "QProcess running rm"},
        {"QProcess sh;\nsh.setProgram(\"sh\");", "QProcess running sh"},
        {"QProcess::startDetached(QStringLiteral(\"xdg-open\"), QStringList{folder});", ""},
        {"QProcess::startDetached(program, arguments);", ""},
        // A gate header reached by any path.
        {"#include \"platform/base/gate/FsWrites.h\"", "include platform/base/gate/FsWrites.h"},
        {"#include \"../../../kdutils/gate/FolderChanges.h\"", "include kdutils/gate/FolderChanges.h"},
    };
    for (const Snippet& s : snippets) {
        QStringList calls;
        for (const Finding& f : scan("x.cpp", QString::fromUtf8(s.code)))
            calls << f.call;
        EXPECT_EQ(calls.join(" | ").toStdString(), std::string(s.found)) << s.code;
    }
}

// Each of those forms, added to a source of the sync engine, fails the check of the whole tree:
// the list of allowed places does not allow it.
TEST(SourceWrites, ABypassOfTheGateInTheEngineIsNotAllowed) {
    const QString root = sourceRoot();
    QStringList errors;
    const std::vector<Allowance> allowed =
        parseAllowances(readText(root + "tests/source_writes/allowed-writers.txt"), &errors);
    ASSERT_TRUE(errors.isEmpty()) << errors.join('\n').toStdString();
    const QString file = QStringLiteral("kdsync/sync/tasks/down/DownDelFileTask.cpp");
    const QString source = readText(root + file);
    ASSERT_FALSE(source.isEmpty()) << file.toStdString();
    const char* const bypasses[] = {
        "void bypass(const QByteArray& p) { const int flags = O_WRONLY | O_TRUNC; ::open(p, flags); }",
        "using kdfs::removeFile;\nvoid bypass(const QString& p) { removeFile(p); }",
        "namespace stdfs = std::filesystem;\nvoid bypass(const std::string& p) { stdfs::remove_all(p); }",
        "void bypass(const QString& p) { QProcess::execute(QStringLiteral(\"rm\"), {p}); }",
        "#include \"platform/base/gate/FsWrites.h\"",
    };
    for (const char* bypass : bypasses) {
        QStringList unlisted;
        for (const Finding& f : scan(file, source + '\n' + QString::fromUtf8(bypass))) {
            if (std::none_of(allowed.begin(), allowed.end(),
                             [&](const Allowance& a) { return allows(a, f); }))
                unlisted << describe(f);
        }
        EXPECT_EQ(unlisted.size(), 1) << bypass << "\n" << unlisted.join('\n').toStdString();
    }
}

TEST(SourceWrites, NamesTheLineOfEachWrite) {
    const std::vector<Finding> found = scan(
        "a/b.cpp", "int f() {\n  /* a\n  comment */\n  ::unlink(\"x\");\n  return QFile::remove(y);\n}\n");
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(describe(found[0]).toStdString(), "a/b.cpp:4: unlink");
    EXPECT_EQ(describe(found[1]).toStdString(), "a/b.cpp:5: QFile::remove");
}

TEST(SourceWrites, ReadsTheListOfAllowedPlaces) {
    QStringList errors;
    const std::vector<Allowance> list = parseAllowances(
        "# the log\nplatform/log/kdLog.cpp  chmod, open for writing  # the log folder\n\nbad/line.cpp\n",
        &errors);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].file.toStdString(), "platform/log/kdLog.cpp");
    EXPECT_EQ(list[0].calls.join('|').toStdString(), "chmod|open for writing");
    EXPECT_EQ(list[0].line, 2);
    EXPECT_EQ(errors.size(), 1);
    EXPECT_TRUE(allows(list[0], Finding{"platform/log/kdLog.cpp", 9, "open for writing"}));
    EXPECT_FALSE(allows(list[0], Finding{"platform/log/kdLog.cpp", 9, "unlink"}));
    EXPECT_FALSE(allows(list[0], Finding{"platform/log/Other.cpp", 9, "chmod"}));
}

}  // namespace
}  // namespace kdwrites
