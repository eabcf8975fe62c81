/*
 * Checks conversions between FILETIME, SYSTEMTIME and milliseconds since 1970, the file and folder
 * records with their change check, a file info class that looks at links themselves, and the tests
 * for special file names and the cache folder. File tests use real files in a temporary folder:
 * write the file, give it exact times with setTimes, then read it back. That order matters, since
 * a write moves the modification time. The other tests compare inputs with expected results.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QFile>

#include "common/support/TempDir.h"
#include "kdutils/FileMetaInfo.h"
#include "platform/base/clock.h"

namespace {

// Sets access and modification time of |path| (a link itself when |noFollow|) to exact values.
void setTimes(const QString& path, int64_t atimeMs, int64_t mtimeMs, bool noFollow = false) {
    // Splits milliseconds into seconds and nanoseconds: 1600000000456 becomes 1600000000 s and
    // 456000000 ns. A time before 1970 with a fraction of a second gives a negative tv_nsec, which
    // utimensat refuses.
    struct timespec ts[2];
    ts[0].tv_sec = atimeMs / 1000;
    ts[0].tv_nsec = (atimeMs % 1000) * 1000000;
    ts[1].tv_sec = mtimeMs / 1000;
    ts[1].tv_nsec = (mtimeMs % 1000) * 1000000;
    // A failed ASSERT leaves just this helper; the calling test goes on with the file's old times.
    ASSERT_EQ(
        0, ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), ts, noFollow ? AT_SYMLINK_NOFOLLOW : 0))
        << path.toStdString();
}

FILETIME makeFt(uint64_t v) {
    return winshim::u64ToFileTime(v);
}

}  // namespace

// FILETIME counts 100 ns ticks from 1601, so the Unix epoch is 116444736000000000 and one
// millisecond is 10000 ticks.
TEST(TimeConversion, FileTimeOfTheUnixEpochIsZero) {
    EXPECT_EQ(0, ft2t64(makeFt(116444736000000000ULL)));
    FILETIME ft;
    t642ft(0, ft);
    EXPECT_EQ(116444736000000000ULL, winshim::fileTimeToU64(ft));
}

TEST(TimeConversion, FileTimeTable) {
    struct Case {
        uint64_t ft;
        t64 ms;
    };
    // The last row adds 17000000000000000 ticks to the epoch; divided by 10000 that is
    // 1700000000000 ms. Both rows before 1970 are whole milliseconds, so they check the sign and
    // not the rounding.
    const Case cases[] = {
        {116444736000000000ULL + 10000, 1},
        {116444736000000000ULL + 9999, 0},    // truncated to the millisecond
        {116444736000000000ULL - 10000, -1},  // before 1970
        {0, -11644473600000LL},               // 1601-01-01
        {116444736000000000ULL + 17000000000000000ULL, 1700000000000LL},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.ms, ft2t64(makeFt(c.ft))) << c.ft;
    }
    for (t64 ms : {t64(0), t64(1), t64(-1), t64(1700000000123LL), t64(-11644473600000LL)}) {
        FILETIME ft;
        t642ft(ms, ft);
        EXPECT_EQ(ms, ft2t64(ft)) << ms;
    }
}

// Hour, minute and second stay at the zero SYSTEMTIME starts with, so this is midnight UTC:
// 946684800 s plus 123 ms.
TEST(TimeConversion, SystemTimeIsTakenAsUtc) {
    SYSTEMTIME st;
    st.wYear = 2000;
    st.wMonth = 1;
    st.wDay = 1;
    st.wMilliseconds = 123;
    EXPECT_EQ(946684800123LL, st2t64(st));
    st.wYear = 1970;
    st.wMilliseconds = 0;
    EXPECT_EQ(0, st2t64(st));
}

// A refused date gives 0, the same result as 1970-01-01 above, so callers can't tell the two apart
// by the value.
TEST(TimeConversion, RefusedSystemTimeGivesZero) {
    SYSTEMTIME st;  // all zero: month 0 is no date
    EXPECT_EQ(0, st2t64(st));
    st.wYear = 2023;
    st.wMonth = 2;
    st.wDay = 29;  // not a leap year
    EXPECT_EQ(0, st2t64(st));
}

TEST(TimeConversion, NowFollowsTheProcessClock) {
    kdclock::ManualClock clock(1234567890123LL);
    kdclock::ScopedClock scoped(&clock);
    EXPECT_EQ(1234567890123LL, t64now());
    clock.advance(5);
    EXPECT_EQ(1234567890128LL, t64now());
}

TEST(FileMetaInfoRecord, DefaultIsCleared) {
    FileMetaInfo f;
    EXPECT_EQ(-1, f.id);
    EXPECT_EQ(-1, f.dirId);
    EXPECT_TRUE(f.fileName.empty() && f.extension.empty() && f.absPath.empty() && f.md5.empty());
    EXPECT_EQ(0, f.ctime);
    EXPECT_EQ(0, f.mtime);
    EXPECT_EQ(0, f.atime);
    EXPECT_EQ(0, f.size);
    EXPECT_EQ(0, f.version);
    EXPECT_EQ(0, f.status);
}

// Status and size are neighbouring numbers, so swapped arguments would still compile. Different
// values in each position make a swap show up.
TEST(FileMetaInfoRecord, AllFieldsConstructorTakesStatusBeforeSize) {
    FileMetaInfo f(7, 8, L"报告", L"docx", 100, 200, 300, L"/r/报告.docx", 4, 5000,
                   "d41d8cd98f00b204e9800998ecf8427e", 9);
    EXPECT_EQ(7, f.id);
    EXPECT_EQ(8, f.dirId);
    EXPECT_EQ(L"报告", f.fileName);
    EXPECT_EQ(L"docx", f.extension);
    EXPECT_EQ(100, f.ctime);
    EXPECT_EQ(200, f.mtime);
    EXPECT_EQ(300, f.atime);
    EXPECT_EQ(L"/r/报告.docx", f.absPath);
    EXPECT_EQ(4, f.status);
    EXPECT_EQ(5000, f.size);
    EXPECT_EQ("d41d8cd98f00b204e9800998ecf8427e", f.md5);
    EXPECT_EQ(9, f.version);

    FileMetaInfo copy(f);
    f.clear();
    EXPECT_EQ(L"/r/报告.docx", copy.absPath);
    EXPECT_EQ(5000, copy.size);
    EXPECT_EQ(-1, f.id);
    f = copy;
    EXPECT_EQ(9, f.version);
}

TEST(FolderMetaInfoRecord, Constructors) {
    FolderMetaInfo d;
    EXPECT_EQ(0, d.id);
    EXPECT_EQ(0, d.pid);
    EXPECT_EQ(0, d.status);
    EXPECT_TRUE(d.name.empty() && d.absPath.empty());

    FolderMetaInfo e(5, 6, L"docs", -1, 999, 10, 20, L"/r/docs/");
    EXPECT_EQ(5, e.id);
    EXPECT_EQ(6, e.pid);
    EXPECT_EQ(L"docs", e.name);
    EXPECT_EQ(-1, e.status);
    EXPECT_EQ(10, e.ctime);
    EXPECT_EQ(20, e.mtime);
    EXPECT_EQ(L"/r/docs/", e.absPath);
}

// IsChanged compares modification time and size for equality, so a time one millisecond earlier
// counts as a change just as a later one does. A missing file counts as changed even when the
// record holds zeros.
TEST(FileMetaInfoRecord, IsChangedTable) {
    kdtest::TempDir tmp;
    const int64_t kMtime = 1500000000123LL;
    struct Case {
        const char* what;
        int64_t recordMtime;
        qint64 recordSize;
        int64_t newAtime;
        bool remove;
        bool expected;
    };
    const Case cases[] = {
        {"unchanged", kMtime, 5, kMtime, false, false},
        {"only atime differs", kMtime, 5, kMtime + 86400000, false, false},
        {"mtime one ms later", kMtime + 1, 5, kMtime, false, true},
        {"mtime one ms earlier", kMtime - 1, 5, kMtime, false, true},
        {"size differs", kMtime, 6, kMtime, false, true},
        {"file deleted", kMtime, 5, kMtime, true, true},
        {"file deleted, record of zeros", 0, 0, kMtime, true, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        const QString path = tmp.write(QString("f%1.txt").arg(n++), "hello");
        setTimes(path, c.newAtime, kMtime);
        if (c.remove) {
            ASSERT_TRUE(QFile::remove(path));
        }
        FileMetaInfo rec;
        rec.absPath = path.toStdWString();
        rec.mtime = c.recordMtime;
        rec.size = c.recordSize;
        rec.ctime = 42;  // the creation time never enters the decision
        rec.atime = 43;
        EXPECT_EQ(c.expected, rec.IsChanged()) << c.what;
    }
}

TEST(KdQFileInfoWinT, RegularFileReportsItsOwnValues) {
    kdtest::TempDir tmp;
    const QString path = tmp.write("a.bin", QByteArray(1234, 'x'));
    setTimes(path, 1600000000000LL, 1600000000456LL);
    kdQFileInfoWinT fi(path);
    EXPECT_EQ(1234, fi.size());
    EXPECT_EQ(1600000000456LL, fi.lastModified().toMSecsSinceEpoch());
    EXPECT_EQ(1600000000456LL, fi.lastModifiedMs());
    // Braces are needed: with parentheses this would declare a function taking a QFileInfo named
    // path.
    kdQFileInfoWinT fromInfo{QFileInfo(path)};
    EXPECT_EQ(1234, fromInfo.size());
}

TEST(KdQFileInfoWinT, LinkReportsTheLinkEntryNotItsTarget) {
    kdtest::TempDir tmp;
    const QString target = tmp.write("target.bin", QByteArray(5000, 'x'));
    setTimes(target, 1600000000000LL, 1600000000000LL);
    const QString link = tmp.file("link");
    // A link's own size is the byte length of the path it stores, so the encoded bytes are
    // counted, not the QString's characters.
    const QByteArray linkText = QFile::encodeName(target);
    ASSERT_EQ(0, ::symlink(linkText.constData(), QFile::encodeName(link).constData()));
    setTimes(link, 1400000000000LL, 1400000000789LL, true);

    kdQFileInfoWinT fi(link);
    ASSERT_TRUE(fi.isSymLink());
    EXPECT_EQ(linkText.size(), fi.size());
    EXPECT_EQ(1400000000789LL, fi.lastModified().toMSecsSinceEpoch());
    EXPECT_EQ(1400000000789LL, fi.lastModifiedMs());

    // A dangling link still has an entry of its own.
    ASSERT_TRUE(QFile::remove(target));
    kdQFileInfoWinT dangling(link);
    EXPECT_EQ(linkText.size(), dangling.size());
    EXPECT_EQ(1400000000789LL, dangling.lastModifiedMs());
    // The record matches the link entry, so it is unchanged although the target is gone; a check
    // that followed the link would report a deleted file.
    FileMetaInfo rec;
    rec.absPath = link.toStdWString();
    rec.mtime = 1400000000789LL;
    rec.size = linkText.size();
    EXPECT_FALSE(rec.IsChanged());
}

// Size -1 sets a missing entry apart from an empty file, whose size is 0. The time has no such
// mark: it is 0, the epoch.
TEST(KdQFileInfoWinT, MissingEntry) {
    kdtest::TempDir tmp;
    kdQFileInfoWinT fi(tmp.file("nothing"));
    EXPECT_EQ(-1, fi.getWinFileSize(tmp.file("nothing").toStdWString()));
    EXPECT_EQ(0, fi.getWinFileLastModified(tmp.file("nothing").toStdWString()).toMSecsSinceEpoch());
    EXPECT_EQ(fi.lastModified().toMSecsSinceEpoch(), fi.lastModifiedMs());
}

// Fixed names must match as a whole, ignoring ASCII case. The other families need their marks in
// place: a leading "~$" is enough alone, "~" needs ".tmp" at the end, swap files need a leading
// dot and a name before the suffix.
TEST(ExceptFile, NameTable) {
    struct Case {
        const wchar_t* name;
        int expected;
    };
    // In the accepted LibreOffice rows the part after "lu" starts with a digit and has 4 or 10
    // characters ("4711", "21784chbms"); parts of 1 and 14 characters are refused. Case counts
    // here, unlike in the "~x.TMP" row.
    const Case cases[] = {
        {L"Thumbs.db", 1},
        {L"DESKTOP.INI", 1},
        {L".DS_Store", 1},
        {L".tervio", 1},
        {L".Tervio", 1},
        {L"Icon\r", 1},
        {L"icon", 0},
        {L"~$Report.docx", 1},
        {L"~x.TMP", 1},
        {L"~.tmp", 1},
        {L".tmp", 0},
        {L"x~.tmp", 0},
        {L"~x.tmp.bak", 0},
        {L"report.docx", 0},
        {L"thumbs.db.txt", 0},
        {L"~$", 1},
        {L"ＴＨＵＭＢＳ.db", 0},  // only ASCII letters fold
        // The lock, swap and partial files of a Linux desktop; a backup "NAME~" is synced.
        {L".~lock.report.odt#", 1},
        {L".~lock.#", 0},
        {L"~lock.report.odt#", 0},
        {L".report.txt.swp", 1},
        {L".report.txt.SWO", 1},
        {L".r.swx", 1},
        {L"report.swp", 0},
        {L".swp", 0},
        {L"film.mkv.part", 1},
        {L".part", 0},
        {L"setup.crdownload", 1},
        {L".goutputstream-X1YZ2A", 1},
        // LibreOffice's temporaries as it names them: "lu", its process number, a random part in
        // lower-case base 36, ".tmp".
        {L"lu21784chbms.tmp", 1},
        {L"lu4711.tmp", 1},
        {L"lu4711.TMP", 0},
        {L"lu21784CHBMS.tmp", 0},
        {L"lunch.tmp", 0},
        {L"lunch1.tmp", 0},
        {L"lu.tmp", 0},
        {L"lu1.tmp", 0},
        {L"lu12-34.tmp", 0},
        {L"Lu2178.tmp", 0},
        {L"lu41943041z141z3.tmp", 0},
        {L"report.txt~", 0},
        {L"partition", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, isExceptFile(c.name)) << QString::fromWCharArray(c.name).toStdString();
    }
    // Folding case for the comparison must not alter the caller's string.
    std::wstring lvalue = L"Desktop.ini";
    EXPECT_EQ(1, isExceptFile(lvalue));
    EXPECT_EQ(L"Desktop.ini", lvalue);
}

// The cache path is searched for inside the given path. Its trailing slash keeps
// "/r/.tervio.cache2/" out, and the empty string is found in any path, so an empty cache path
// makes the last call true.
TEST(CacheFolderTest, SubstringIgnoringAsciiCase) {
    const std::wstring cache = L"/r/.tervio.cache/";
    EXPECT_TRUE(isTervioCacheFolderOrSubObj(L"/r/.tervio.cache/", cache));
    EXPECT_TRUE(isTervioCacheFolderOrSubObj(L"/r/.Tervio.CACHE/sub/", cache));
    EXPECT_TRUE(isTervioCacheFolderOrSubObj(L"/r/.tervio.cache/x.bin", cache));
    EXPECT_FALSE(isTervioCacheFolderOrSubObj(L"/r/.tervio.cache2/", cache));
    EXPECT_FALSE(isTervioCacheFolderOrSubObj(L"/r/docs/", cache));
    EXPECT_TRUE(isTervioCacheFolderOrSubObj(L"/r/docs/", L""));
}
