// A seeded random walk of a sync folder's life: the built client against devcloud, while the user
// adds, edits, deletes and moves files and folders (files written within one clock tick, which
// share size and times, among them; folders rotated, two files' names swapped, or a folder
// replaced by another with `rm -rf` and `mv`), another device changes the service, the folder is swapped for
// another and put back, an older copy is restored or its marks are lost, requests fail or are held, the
// folder's own small disk (as root) fills and is freed again, and the client is stopped, killed and
// started again. At every quiet point (the client all synced with the recorded folder in place) the
// walk checks that:
//  1. every content the walk wrote and did not delete or overwrite itself is on the service, as a
//     current version or in a file's history;
//  2. no file's current version is older content that replaced newer content that is nowhere
//     current any more (nothing reverted);
//  3. a folder that is not the recorded one (one made in its place, the one moved aside, one
//     replaced by an older copy) is as the walk left it;
//  4. a file synced at the last quiet point that the user deleted since is not back (unless
//     another device changed it, a merge brought it back or the user kept held removes);
//  5. no write of the user's since the last quiet point is set aside as a conflict copy when
//     nothing happened that could conflict with it (another device's change, a merge, a stop or
//     kill, a failed request, the folder swapped, linked or mounted on);
// and after the last one that the folder and the service hold the same files, with no duplicate
// content beyond conflict copies. A quiet point is found by two probe files, one written into the
// folder and one onto the service, both carried across and the client all synced after them.
// The client's documented behaviours are tolerated: removes held after a mass delete leave those
// files on the service; a folder without its marks is not taken (the walk puts them back and starts
// the client again); a restored copy is merged, so its content may come back under other names.
//
// TERVIO_WALK_SEED=S runs seed S, TERVIO_WALK_SEEDS=N runs N seeds from TERVIO_WALK_FIRST (default
// 1), TERVIO_WALK_STEPS=K sets the steps of a walk, TERVIO_WALK_REPLAY='add f1.txt 10; start;
// quiet' replays the steps a failure printed, TERVIO_WALK_SHRINK=1 looks for a shorter list of
// steps that fails too, TERVIO_WALK_VERBOSE=1 prints every walk's steps. Without them the seeds of
// kDefaultSeeds run, one test each.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QRegularExpression>
#include <QSet>
#include <QUrlQuery>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <random>

#include "HostFixture.h"
#include "WalkSteps.h"
#include "common/support/SameTick.h"

namespace kdtest {
namespace {

// Seeds that CI runs, and the steps of each walk there: short walks, each well under a minute on a
// busy machine (10001 and 20007 mount a file system inside the folder, with the client stopped
// and running, 30003 and 30006 reach the folder through a link). Long runs choose their seeds and
// steps through the environment.
const quint64 kDefaultSeeds[] = {10001, 20007, 30003, 30006};
constexpr int kDefaultSteps = 12;

const QString kLocalProbe = QStringLiteral("walk-quiet.txt");
const QString kRemoteProbe = QStringLiteral("walk-quiet-remote.txt");
// What stderr says when removes are held (and again at each start while they are).
const QByteArray kHeldLine = "these deletions are held";
// The lines of the loop, of a listing and of the task processor (a folder replaced while tasks run).
const char* const kLostLines[] = {"检测到根目录已被替换为另一个目录", "已不是记录的目录",
                                  "检测到根目录不存在"};
const char kFolderBack[] = "同步目录已恢复";
// A folder put back is looked for every 2 s: one not taken again within this time is waited for.
constexpr qint64 kTakenAgainMs = 20000;
// How often one quiet point may find its probe set aside as older content (an older copy put back
// is merged once; a step may put back another before the next quiet point).
constexpr int kMergesPerQuiet = 5;
// How often one quiet point may answer a question about held deletions (each run of deletes is
// asked about once, and once more when it grows).
constexpr int kAnswersPerQuiet = 5;
// The size of the folder's own disk (where a walk gives it one) while it is not filled.
constexpr int kDiskMb = 256;
const char kStateLine[] = "状态机：进入";
const char kSyncingLine[] = "状态机：进入Syncing";
// The client's line once its login is done (and the sync folder made if it was missing).
const char kLoginLine[] = "用户登录成功";
const char kMarkAttribute[] = "user.tervio.root";
const QString kConflictTag = QStringLiteral("(冲突");

bool writeFile(const QString& path, const QByteArray& data) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size() && f.flush();
}

int envInt(const char* name, int fallback) {
    bool ok = false;
    const int v = qEnvironmentVariable(name).toInt(&ok);
    return ok ? v : fallback;
}

// Everything below |folder|, the client's files included: folders as "a/", files with their MD5,
// and the folder's own mark attribute.
QMap<QString, QByteArray> everything(const QString& folder) {
    QMap<QString, QByteArray> all;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    const QString base = QDir(folder).absolutePath() + "/";
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info(path);
        all.insert(path.mid(base.size()) + (info.isDir() ? "/" : ""),
                   info.isDir() ? QByteArray() : md5Hex(readAll(path)));
    }
    char mark[256] = {};
    const ssize_t n = ::getxattr(QFile::encodeName(folder).constData(), kMarkAttribute, mark, sizeof(mark));
    all.insert("(mark)", n > 0 ? QByteArray(mark, int(n)) : QByteArray());
    return all;
}

QString differences(const QMap<QString, QByteArray>& was, const QMap<QString, QByteArray>& now) {
    QStringList diffs;
    for (auto it = was.begin(); it != was.end(); ++it) {
        if (!now.contains(it.key())) {
            diffs << "gone " + it.key();
        } else if (now.value(it.key()) != it.value()) {
            diffs << "changed " + it.key();
        }
    }
    for (auto it = now.begin(); it != now.end(); ++it) {
        if (!was.contains(it.key())) {
            diffs << "new " + it.key();
        }
    }
    return diffs.join(", ");
}

// The service's side as the checks need it.
struct ServiceView {
    QMap<QString, QByteArray> current;  // path -> MD5 of the current version
    QSet<QByteArray> everyVersion;      // MD5 of every committed version of every file
    struct History {
        QString path;
        QByteArray current;
        std::vector<QByteArray> earlier;  // committed versions before the current one
    };
    std::vector<History> histories;
};

class Walk : public HostEnv {
public:
    Walk(quint64 seed, int steps)
        : m_seed(seed), m_steps(steps), m_rng(seed * 7919 + 17), m_answers(seed * 104729 + 3) {}

    ~Walk() override {
        for (const QString& at : {m_mounted, m_disk}) {
            if (!at.isEmpty()) {
                QProcess::execute("umount", {"-l", at});
            }
        }
    }

    // Plays the walk (|replay| when given, else steps drawn from the seed); the failure, or "".
    QString run(const std::vector<WalkStep>* replay) {
        if (!cloud.isRunning()) {
            return "devcloud did not start";
        }
        m_replaying = replay != nullptr;
        for (size_t i = 0; replay && i < replay->size(); ++i) {
            if (replay->at(i).op == "answer") {
                m_replayAnswers << replay->at(i).args.value(0);
            }
        }
        if (!replay && m_canMount && std::mt19937_64(m_seed * 15485863 + 9)() % 3 == 0) {
            // A third of the walks as root keep the folder on a small disk of its own.
            m_done.push_back(WalkStep{"disk", {}});
            track(m_done.back());
            const QString failure = apply(m_done.back());
            if (!failure.isEmpty()) {
                return failure;
            }
        }
        const int count = replay ? int(replay->size()) : m_steps;
        for (int i = 0; i < count; ++i) {
            WalkStep step = replay ? replay->at(size_t(i)) : draw(i == count - 1);
            if (m_replaying && step.op == "answer") {
                continue;  // given where the removes are held
            }
            track(step);
            m_done.push_back(step);
            const QString failure = apply(step);
            if (!failure.isEmpty()) {
                return failure;
            }
        }
        if (m_done.empty() || m_done.back().op != "quiet") {
            m_done.push_back(WalkStep{"quiet", {}});
            const QString failure = apply(m_done.back());
            if (!failure.isEmpty()) {
                return failure;
            }
        }
        return converged();
    }

    const std::vector<WalkStep>& done() const { return m_done; }

    // After a failure: the client's logs and output and devcloud's request log and model, copied
    // into a folder of their own below TERVIO_WALK_LOGS (default: the system's temporary folder)
    // that outlives the walk; its path.
    QString keepLogs() {
        drain();
        const QString base = qEnvironmentVariableIsSet("TERVIO_WALK_LOGS")
                                 ? qEnvironmentVariable("TERVIO_WALK_LOGS")
                                 : QDir::tempPath() + "/tervio-walk-logs";
        const QString kept = QStringLiteral("%1/seed-%2-%3-%4")
                                 .arg(base)
                                 .arg(m_seed)
                                 .arg(QCoreApplication::applicationPid())
                                 .arg(QDateTime::currentMSecsSinceEpoch());
        QDir().mkpath(kept);
        const QFileInfo log(logFile);
        for (const QFileInfo& f : QDir(log.absolutePath()).entryInfoList(QDir::Files)) {
            QFile::copy(f.absoluteFilePath(), kept + "/client-" + f.fileName());
        }
        writeFile(kept + "/client-stderr.txt", m_errors);
        writeFile(kept + "/client-stdout.txt", m_output);
        writeFile(kept + "/steps.txt", walkText(m_done).toUtf8() + "\n");
        // When each step began, beside the client's log.
        writeFile(kept + "/step-times.txt", m_applied.join("\n").toUtf8() + "\n");
        writeFile(kept + "/devcloud-requests.json", QJsonDocument(cloud.requests()).toJson());
        writeFile(kept + "/devcloud-space.json",
                  cloud.control("GET", QStringLiteral("/_control/model/space?id=%1").arg(kAlice)).toJson());
        // The sync folder and the folders the walk put aside, as the checks see them.
        QByteArray folders;
        for (const QFileInfo& f : QDir(dir.path()).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            if (f.fileName() == "cloud" || f.fileName() == "data" || f.fileName() == "config" ||
                f.fileName() == "run") {
                continue;
            }
            folders += "== " + f.fileName().toUtf8() + "\n";
            const QMap<QString, QByteArray> all = everything(f.absoluteFilePath());
            for (auto it = all.begin(); it != all.end(); ++it) {
                folders += it.key().toUtf8() + " " + it.value() + "\n";
            }
        }
        writeFile(kept + "/folders.txt", folders);
        copyFolder(dir.path() + "data", kept + "/client-data");
        return kept;
    }

private:
    // ---- the steps ------------------------------------------------------------------------------

    WalkStep draw(bool last) {
        if (last) {
            return {"quiet", {}};
        }
        // Drawn from the walk's own account of the names, so that a seed always gives the same steps.
        QStringList localNames = m_files.values();
        localNames.sort();
        QStringList dirs = m_dirs.values();
        dirs.sort();
        const QStringList& remoteNames = localNames;
        const QStringList& remoteDirs = dirs;
        struct Choice {
            const char* op;
            int weight;
            bool possible;
        };
        const bool running = m_running;
        // While the link points at another folder the user works on the service only; while a
        // file system is mounted inside, the folder itself is not swapped, copied or linked.
        // While its disk is full, the user's own files only.
        const bool here = !m_tAway;
        const bool whole = here && m_tMount.isEmpty() && !m_tFull;
        const bool room = here && !m_tFull;
        const QStringList movable = movablePaths(dirs);
        const QStringList swappable = movablePaths(localNames);
        const std::vector<Choice> choices = {
            {"add", 14, here},
            {"edit", 10, here && !localNames.isEmpty()},
            {"del", 6, here && !localNames.isEmpty()},
            {"rmdir", 2, here && !dirs.isEmpty()},
            {"mv", 6, here && !localNames.isEmpty()},
            {"mvdir", 2, here && !dirs.isEmpty()},
            {"tree", 4, here},
            {"big", 1, here},
            {"delmost", 1, here && localNames.size() >= 10},
            {"spread", 2, here && localNames.size() >= 4},
            {"tick", 2, room},
            {"rotate", 2, here && movable.size() >= 3},
            {"replace", 1, here && movable.size() >= 2},
            {"swapf", 2, here && swappable.size() >= 2},
            {"sadd", 6, true},
            {"sedit", 5, !remoteNames.isEmpty()},
            {"srm", 3, !remoteNames.isEmpty()},
            {"srmdir", 1, !remoteDirs.isEmpty()},
            {"smv", 3, !remoteNames.isEmpty()},
            {"sren", 2, !remoteNames.isEmpty()},
            {"swap", 2, whole},
            {"snap", 1, whole && !m_tSnapped},
            {"restore", 1, whole && m_tSnapped},
            {"unmark", 1, room},
            {"mount", 2, m_canMount && room && m_tMount.isEmpty()},
            {"fill", 2, m_tDisk && room},
            {"free", 3, m_tFull},
            {"umount", 3, here && !m_tMount.isEmpty()},
            {"link", 1, whole && !m_tLinked},
            {"point", 2, whole && m_tLinked && m_tQuieted},
            {"pointback", 3, m_tAway},
            {"stop", 2, running},
            {"kill", 2, running},
            {"start", 8, !running},
            {"fault", 4, true},
            {"quiet", 7, true},
        };
        int total = 0;
        for (const Choice& c : choices) {
            total += c.possible ? c.weight : 0;
        }
        int pick = int(m_rng() % quint64(total));
        QString op;
        for (const Choice& c : choices) {
            if (!c.possible) {
                continue;
            }
            if (pick < c.weight) {
                op = c.op;
                break;
            }
            pick -= c.weight;
        }
        auto any = [&](const QStringList& list) { return list.at(int(m_rng() % quint64(list.size()))); };
        auto size = [&]() { return QString::number(1 + m_rng() % 20000); };
        if (op == "add" || op == "sadd") {
            return {op, {newPath(op == "add" ? dirs : remoteDirs), size()}};
        }
        if (op == "edit" || op == "del" || op == "mv") {
            const QString from = any(localNames);
            if (op == "edit") {
                return {op, {from, size()}};
            }
            if (op == "mv") {
                return {op, {from, newPath(dirs)}};
            }
            return {op, {from}};
        }
        if (op == "rmdir") {
            return {op, {any(dirs)}};
        }
        if (op == "mvdir") {
            const QString from = any(dirs);
            QString to = QStringLiteral("d%1").arg(++m_names);
            QStringList others;
            for (const QString& d : dirs) {
                if (d != from && !d.startsWith(from + "/")) {
                    others << d;
                }
            }
            if (!others.isEmpty() && m_rng() % 2 == 0) {
                to = any(others) + "/" + to;
            }
            return {op, {from, to}};
        }
        if (op == "tree") {
            return {op, {QStringLiteral("t%1").arg(++m_names), QString::number(3 + m_rng() % 40)}};
        }
        if (op == "big") {
            return {"add", {newPath(dirs, ".bin"), QString::number(2100000 + m_rng() % 3000000)}};
        }
        if (op == "delmost") {
            return {op, {any(localNames)}};
        }
        if (op == "spread") {
            WalkStep s{op, {QString::number(200 + m_rng() % 1200)}};
            const int n = 2 + int(m_rng() % quint64(std::min(8, int(localNames.size()) - 1)));
            QStringList names = localNames;
            for (int i = 0; i < n && !names.isEmpty(); ++i) {
                s.args << names.takeAt(int(m_rng() % quint64(names.size())));
            }
            return s;
        }
        if (op == "tick") {
            return {op,
                    {QStringLiteral("k%1").arg(++m_names), QString::number(2 + m_rng() % 4),
                     QString::number(100 + m_rng() % 400), m_rng() % 2 ? "same" : "own"}};
        }
        if (op == "rotate" || op == "replace") {
            // Folders of which none holds another, the later ones drawn from what is left.
            QStringList left = movable;
            WalkStep s{op, {}};
            for (int i = 0; i < (op == "rotate" ? 3 : 2) && !left.isEmpty(); ++i) {
                const QString d = left.takeAt(int(m_rng() % quint64(left.size())));
                s.args << d;
                left.erase(std::remove_if(left.begin(), left.end(),
                                          [&](const QString& o) { return within(o, d) || within(d, o); }),
                           left.end());
            }
            return s;
        }
        if (op == "swapf") {
            // Two files, mostly of those written within one tick (".o") while there are two.
            QStringList left = swappable.filter(QRegularExpression("\\.o$"));
            if (left.size() < 2 || m_rng() % 3 == 0) {
                left = swappable;
            }
            const QString first = left.takeAt(int(m_rng() % quint64(left.size())));
            return {op, {first, any(left)}};
        }
        if (op == "sedit") {
            return {op, {any(remoteNames), size()}};
        }
        if (op == "srm") {
            return {op, {any(remoteNames)}};
        }
        if (op == "srmdir") {
            return {"srm", {any(remoteDirs)}};
        }
        if (op == "smv") {
            return {op, {any(remoteNames), remoteDirs.isEmpty() || m_rng() % 3 == 0 ? "/" : any(remoteDirs)}};
        }
        if (op == "sren") {
            return {op, {any(remoteNames), QStringLiteral("r%1.txt").arg(++m_names)}};
        }
        if (op == "swap" || op == "point") {
            return {op, {m_rng() % 2 ? "empty" : "same"}};
        }
        if (op == "mount") {
            // A new folder, one mounted on before, or a synced folder at the top.
            QStringList tops;
            for (const QString& d : dirs) {
                if (!d.contains('/')) {
                    tops << d;
                }
            }
            QStringList before = m_tExcluded.values();
            before.sort();
            const quint64 r = m_rng() % 3;
            const QString at = r == 1 && !before.isEmpty() ? any(before)
                               : r == 2 && !tops.isEmpty() ? any(tops)
                                                           : QStringLiteral("m%1").arg(++m_names);
            return {op, {at, QString::number(1 + m_rng() % 4)}};
        }
        if (op == "fill") {
            return {op, {m_rng() % 2 ? "in" : "beside", QString::number(1 + m_rng() % 4)}};
        }
        if (op == "fault") {
            static const int commands[] = {1, 5, 10, 50, 100, 300, 500, 700, 1000, 1200};
            const int command = commands[m_rng() % (sizeof(commands) / sizeof(commands[0]))];
            const QString count = QString::number(1 + m_rng() % 3);
            if (m_rng() % 2) {
                return {op, {QString::number(command), "status", count}};
            }
            return {op, {QString::number(command), "delay", count, QString::number(1000 + m_rng() % 5000)}};
        }
        return {op, {}};
    }

    // The names the walk expects after |s| (both sides alike, once synced).
    void track(const WalkStep& s) {
        const QString& op = s.op;
        auto arg = [&](int i) { return i < s.args.size() ? s.args.at(i) : QString(); };
        auto addFile = [&](const QString& rel) {
            m_files.insert(rel);
            for (int at = rel.indexOf('/'); at > 0; at = rel.indexOf('/', at + 1)) {
                m_dirs.insert(rel.left(at));
            }
        };
        auto below = [](const QString& path, const QString& top) {
            return path == top || path.startsWith(top + "/");
        };
        auto removePath = [&](const QString& rel) {
            for (QSet<QString>* set : {&m_files, &m_dirs}) {
                for (auto it = set->begin(); it != set->end();) {
                    it = below(*it, rel) ? set->erase(it) : std::next(it);
                }
            }
        };
        auto movePath = [&](const QString& from, const QString& to) {
            for (QSet<QString>* set : {&m_files, &m_dirs}) {
                QSet<QString> moved;
                for (auto it = set->begin(); it != set->end();) {
                    if (below(*it, from)) {
                        moved.insert(to + it->mid(from.size()));
                        it = set->erase(it);
                    } else {
                        ++it;
                    }
                }
                *set += moved;
            }
            for (int at = to.indexOf('/'); at > 0; at = to.indexOf('/', at + 1)) {
                m_dirs.insert(to.left(at));
            }
        };
        auto parentOf = [](const QString& rel) {
            const int at = rel.lastIndexOf('/');
            return at < 0 ? QString() : rel.left(at + 1);
        };
        if (op == "add" || op == "sadd") {
            addFile(arg(0));
        } else if (op == "tree") {
            for (int i = 0; i < arg(1).toInt(); ++i) {
                addFile(treeFile(arg(0), i));
            }
        } else if (op == "del" || op == "rmdir" || op == "srm") {
            removePath(arg(0));
        } else if (op == "spread") {
            for (int i = 1; i < s.args.size(); ++i) {
                removePath(s.args.at(i));
            }
        } else if (op == "delmost") {
            const bool keep = m_files.contains(arg(0));
            m_tHeld += m_files;
            m_tHeld.remove(arg(0));
            m_files.clear();
            if (keep) {
                m_files.insert(arg(0));
            }
        } else if (op == "mv" || op == "mvdir") {
            movePath(arg(0), arg(1));
        } else if (op == "tick") {
            for (const QString& rel : tickFiles(s).keys()) {
                addFile(rel);
            }
        } else if ((op == "rotate" && s.args.size() == 3) || (op == "swapf" && s.args.size() == 2)) {
            const QString aside = QStringLiteral("rotating");
            movePath(arg(0), aside);
            for (int i = 1; i < s.args.size(); ++i) {
                movePath(arg(i), arg(i - 1));
            }
            movePath(aside, s.args.last());
        } else if (op == "replace" && s.args.size() == 2) {
            removePath(arg(0));
            movePath(arg(1), arg(0));
        } else if (op == "smv") {
            movePath(arg(0),
                     (arg(1) == "/" ? QString() : arg(1) + "/") + arg(0).mid(parentOf(arg(0)).size()));
        } else if (op == "sren") {
            movePath(arg(0), parentOf(arg(0)) + arg(1));
        } else if (op == "snap") {
            m_snapFiles = m_files;
            m_snapDirs = m_dirs;
            m_tSnapped = true;
        } else if (op == "restore") {
            m_files += m_snapFiles;
            m_dirs += m_snapDirs;
            for (const QString& left : m_tExcluded) {
                removePath(left);
            }
            m_tLinked = false;  // the copy is put in the link's place
        } else if (op == "mount") {
            m_tMount = arg(0);
            m_tExcluded.insert(arg(0));
            removePath(arg(0));
        } else if (op == "umount") {
            m_tMount.clear();
        } else if (op == "disk") {
            m_tDisk = true;
        } else if (op == "fill" || op == "free") {
            m_tFull = op == "fill";
        } else if (op == "link") {
            m_tLinked = true;
        } else if (op == "point") {
            m_tAway = true;
        } else if (op == "pointback") {
            m_tAway = false;
        } else if (op == "answer") {
            if (arg(0) == "keep") {
                for (const QString& rel : m_tHeld) {
                    addFile(rel);
                }
            }
            m_tHeld.clear();
        } else if (op == "start" || op == "quiet") {
            m_running = true;
            if (op == "quiet") {
                m_tQuieted = true;
                m_tAway = false;
                m_tFull = false;
            }
        } else if (op == "stop" || op == "kill") {
            m_running = false;
        }
    }

    // The files of a "tick" step (three folders |top|a, |top|b and |top|c at the top, each with
    // |n| files of |size| bytes, of the same names in each or of names of their own), with the
    // size each is written with.
    static QMap<QString, qint64> tickFiles(const WalkStep& s) {
        QMap<QString, qint64> files;
        const QString top = s.args.value(0);
        for (const QChar folder : {QChar('a'), QChar('b'), QChar('c')}) {
            for (int i = 1; i <= s.args.value(1).toInt(); ++i) {
                const QString name = s.args.value(3) == "same" ? QStringLiteral("x%1.o").arg(i)
                                                               : QStringLiteral("%1%2.o").arg(folder).arg(i);
                files.insert(top + folder + "/" + name, s.args.value(2).toLongLong());
            }
        }
        return files;
    }

    static bool within(const QString& path, const QString& top) {
        return path == top || path.startsWith(top + "/");
    }

    // The folders (or files) that a rotation, a swap or a replace may move: none on the way to or
    // below a folder left out (a mount point, now or before).
    QStringList movablePaths(const QStringList& paths) const {
        QStringList out;
        for (const QString& d : paths) {
            bool clear = true;
            for (const QString& left : m_tExcluded) {
                clear = clear && !within(d, left) && !within(left, d);
            }
            if (clear) {
                out << d;
            }
        }
        return out;
    }

    static QString treeFile(const QString& top, int i) {
        return QStringLiteral("%1/%2e%3.txt")
            .arg(top, i % 3 == 0 ? QString() : QStringLiteral("s%1/").arg(i % 3))
            .arg(i);
    }

    QString newPath(const QStringList& dirs, const QString& extension = ".txt") {
        const QString name = QStringLiteral("f%1").arg(++m_names) + extension;
        const quint64 r = m_rng() % 4;
        if (r == 0) {
            return name;
        }
        if (r == 1 || dirs.isEmpty()) {
            return QStringLiteral("d%1/").arg(++m_names) + name;
        }
        return dirs.at(int(m_rng() % quint64(dirs.size()))) + "/" + name;
    }

    QString apply(const WalkStep& s) {
        drain();
        m_applied << QDateTime::currentDateTime().toString("hh:mm:ss.zzz ") + s.text();
        const QString& op = s.op;
        const QStringList& a = s.args;
        auto arg = [&](int i) { return i < a.size() ? a.at(i) : QString(); };
        if (m_expectRunning && !isRunning()) {
            return "the client ended by itself: " + ended();
        }
        // A shortened list of steps may hold steps that the walk would not draw now: passed over.
        static const QSet<QString> kInTheFolder{"add",    "edit",    "del",    "rmdir", "mv",    "mvdir",
                                                "tree",   "delmost", "spread", "swap",  "snap",  "restore",
                                                "unmark", "mount",   "umount", "link",  "point", "tick",
                                                "rotate", "replace", "swapf"};
        static const QSet<QString> kWholeFolder{"swap", "snap", "restore", "link", "point"};
        static const QSet<QString> kNeedRoom{"swap", "snap",   "restore", "link", "point",
                                             "tick", "unmark", "mount",   "fill"};
        if ((!m_away.isEmpty() && kInTheFolder.contains(op)) ||
            (!m_mounted.isEmpty() && kWholeFolder.contains(op)) ||
            (!m_filler.isEmpty() && kNeedRoom.contains(op))) {
            return QString();
        }
        static const QSet<QString> kOtherDevice{"sadd", "sedit", "srm", "smv", "sren"};
        static const QSet<QString> kMerges{"restore", "unmark", "remark"};
        // Another device's change, a merge, a stop or kill, a failed request, and the folder
        // swapped, linked or mounted on can each leave a conflict copy; "fill" and "free" cannot.
        static const QSet<QString> kMayConflict{"sadd",   "sedit",  "srm",       "smv",   "sren",   "restore",
                                                "unmark", "remark", "stop",      "kill",  "fault",  "swap",
                                                "link",   "point",  "pointback", "mount", "umount", "answer"};
        if (kMayConflict.contains(op)) {
            m_conflictsExplained = true;
        }
        if (kOtherDevice.contains(op)) {
            // What the service holds there now is no longer the user's alone to delete.
            for (const auto& f : cloud.spaceTree(kAlice).files) {
                if (within(f.first, arg(0))) {
                    m_syncedAtQuiet.remove(f.second.md5);
                    m_mustStayGone.erase(f.second.md5);
                }
            }
        } else if (kMerges.contains(op)) {
            // A merge brings back what the folder lacks.
            m_syncedAtQuiet.clear();
            m_mustStayGone.clear();
        }
        if (op == "add" || op == "edit") {
            if (op == "edit" && !QFileInfo(root + arg(0)).isFile()) {
                return QString();
            }
            writeLocal(arg(0), arg(1).toLongLong());
        } else if (op == "del" || op == "rmdir") {
            removeLocal(arg(0));
        } else if (op == "mv" || op == "mvdir") {
            if (QFileInfo::exists(root + arg(0)) && !QFileInfo::exists(root + arg(1))) {
                QDir().mkpath(QFileInfo(root + arg(1)).absolutePath());
                QDir().rename(root + arg(0), root + arg(1));
            }
        } else if (op == "tree") {
            const int n = arg(1).toInt();
            for (int i = 0; i < n; ++i) {
                const QString rel = treeFile(arg(0), i);
                writeLocal(rel, 100 + (i * 997) % 6000);
            }
        } else if (op == "tick") {
            return writeWithinOneTick(s);
        } else if (op == "rotate" || op == "replace" || op == "swapf") {
            return moveInTurn(s);
        } else if (op == "delmost") {
            for (const QString& rel : userFilesNoProbes(root).keys()) {
                if (rel != arg(0) && !leftOut(rel)) {
                    removeLocal(rel);
                }
            }
        } else if (op == "spread") {
            for (int i = 1; i < a.size(); ++i) {
                removeLocal(a.at(i));
                pause(arg(0).toInt());
            }
        } else if (op == "sadd" || op == "sedit") {
            const auto tree = cloud.spaceTree(kAlice);
            const auto was = tree.files.find(arg(0));
            if (was != tree.files.end()) {
                m_dropped.insert(was->second.md5);
            } else if (op == "sedit") {
                return QString();
            }
            putRemote(arg(0), content(arg(0), arg(1).toLongLong(), false));
        } else if (op == "srm" || op == "smv" || op == "sren") {
            const qint64 looked = lastSeq();
            if (op == "srm") {
                for (const auto& f : cloud.spaceTree(kAlice).files) {
                    if (f.first == arg(0) || f.first.startsWith(arg(0) + "/")) {
                        m_dropped.insert(f.second.md5);
                    }
                }
            }
            QJsonObject change{{"space", kAlice},
                               {"op", op == "srm"   ? "remove"
                                      : op == "smv" ? "move"
                                                    : "rename"},
                               {"path", "/" + arg(0)}};
            if (op != "srm") {
                change.insert("to", op == "smv" && arg(1) != "/" ? "/" + arg(1) : arg(1));
            }
            cloud.control("POST", "/_control/model/change", change);
            if (op == "srm") {
                // A version the client committed between the look above and the remove went with it.
                const ServiceView after = service();
                for (const QByteArray& md5 : committedSince(looked)) {
                    if (!after.everyVersion.contains(md5)) {
                        m_dropped.insert(md5);
                    }
                }
            }
        } else if (op == "swap") {
            return swap(arg(0) == "same");
        } else if (op == "snap") {
            m_snapshot = dir.path() + "snapshot";
            QDir(m_snapshot).removeRecursively();
            copyFolder(QFileInfo(root.chopped(1)).canonicalFilePath(), m_snapshot);
        } else if (op == "mount") {
            return mount(arg(0), arg(1).toInt());
        } else if (op == "umount") {
            return unmount();
        } else if (op == "disk") {
            return onDisk();
        } else if (op == "fill") {
            return fill(arg(0) == "in", arg(1).toInt());
        } else if (op == "free") {
            return free();
        } else if (op == "link") {
            waitForLogin();
            if (m_real.isEmpty()) {
                m_real = beside(QStringLiteral("real-%1").arg(++m_swaps));
                if (!QDir().rename(root.chopped(1), m_real) || !QFile::link(m_real, root.chopped(1))) {
                    return "could not put the folder behind a link";
                }
            }
        } else if (op == "point") {
            return pointAway(arg(0) == "same");
        } else if (op == "pointback") {
            if (!m_away.isEmpty()) {
                pointLink(m_real);
                m_away.clear();
            }
        } else if (op == "answer") {
            // Given when the removes are held: a replay's answers go in that order (see
            // answerHeldDeletions()).
            if (!m_replaying) {
                return answer(arg(0));
            }
        } else if (op == "restore") {
            if (m_snapshot.isEmpty()) {
                return QString();  // a shortened list without its copy
            }
            return restore();
        } else if (op == "unmark") {
            waitForLogin();
            saveMarks();
            ::removexattr(QFile::encodeName(root.chopped(1)).constData(), kMarkAttribute);
            QFile::remove(root + ".tervio.cache/.root-mark");
            m_unmarked = true;
        } else if (op == "stop") {
            return stop();
        } else if (op == "kill") {
            if (isRunning()) {
                killHost(*m_host);
                m_expectRunning = false;
            }
        } else if (op == "start") {
            start();
        } else if (op == "fault") {
            QJsonObject fault{{"command", arg(0).toInt()}, {"count", arg(2).toInt()}};
            if (arg(1) == "status") {
                fault.insert("status", 500);
            } else {
                fault.insert("delayMs", arg(3).toInt());
            }
            cloud.addFault(fault);
        } else if (op == "remark") {
            if (m_copyUnmarked) {
                // The marks of the folder it replaced, put on a copy taken before the client
                // marked the folder: the user says that the copy is the folder as it is now. The
                // client cannot tell it from that folder, so what the copy lacks or holds older is
                // the user's own delete or edit.
                const QMap<QString, QByteArray> local = userFiles(root);
                const ServiceView view = service();
                for (auto it = view.current.begin(); it != view.current.end(); ++it) {
                    if (local.value(it.key()) != it.value()) {
                        m_dropped.insert(it.value());
                    }
                }
                m_copyUnmarked = false;
            }
            if (!m_markAttribute.isEmpty()) {
                ::setxattr(QFile::encodeName(root.chopped(1)).constData(), kMarkAttribute,
                           m_markAttribute.constData(), size_t(m_markAttribute.size()), 0);
            }
            if (!m_markFile.isEmpty()) {
                writeFile(root + ".tervio.cache/.root-mark", m_markFile);
            }
            m_unmarked = false;
        } else if (op == "quiet") {
            return quiet();
        }
        return QString();
    }

    // Unique bytes for every write of the walk; remembered as the walk's own content.
    QByteArray content(const QString& rel, qint64 size, bool local = true) {
        const int n = ++m_writes;
        QByteArray data = QStringLiteral("walk %1 write %2 %3\n").arg(m_seed).arg(n).arg(rel).toUtf8();
        std::mt19937_64 gen(m_seed * 1000003 + quint64(n));
        const int head = data.size();
        data.resize(int(std::max<qint64>(size, head)));
        for (int i = head; i < data.size(); i += 8) {
            const quint64 v = gen();
            memcpy(data.data() + i, &v, size_t(std::min(8, data.size() - i)));
        }
        m_written[md5Hex(data)] = Written{n, rel, local};
        return data;
    }

    // The walk's new content at |rel| in the folder; what was there is overwritten by the walk.
    void writeLocal(const QString& rel, qint64 size) {
        const QFileInfo info(root + rel);
        if (info.isDir()) {
            return;
        }
        if (info.exists()) {
            m_dropped.insert(md5Hex(readAll(root + rel)));
        }
        const QByteArray data = content(rel, size);
        if (!writeFile(root + rel, data)) {
            // A file in the way of a folder (nothing written), or a full disk: what the write left
            // (empty, or cut short) is the user's file now, not of the walk's own content.
            m_written.erase(md5Hex(data));
            m_partial.insert(md5Hex(readAll(root + rel)));
        }
    }

    // The files of a "tick" step written within one clock tick beside the folder (their times
    // shared to the nanosecond), then moved in folder by folder.
    QString writeWithinOneTick(const WalkStep& s) {
        const QMap<QString, qint64> sizes = tickFiles(s);
        std::map<QString, QByteArray> files;
        QStringList tops;
        for (auto it = sizes.begin(); it != sizes.end(); ++it) {
            if (QFileInfo::exists(root + it.key().section('/', 0, 0))) {
                return QString();  // a shortened list of steps that made the folder already
            }
            files[it.key()] = content(it.key(), it.value());
            tops << it.key().section('/', 0, 0);
        }
        tops.removeDuplicates();
        const QString staging = beside("one-tick/");
        if (!kdtest::writeWithinOneTick(staging, files)) {
            return "could not write files within one clock tick";
        }
        for (const QString& top : tops) {
            if (!QDir().rename(staging + top, root + top)) {
                return "could not move " + top + " into the folder";
            }
        }
        return QString();
    }

    // "rotate a b c": mv a T; mv b a; mv c b; mv T c. "swapf x y": mv x T; mv y x; mv T y.
    // "replace a b": rm -rf a; mv b a. Passed over when a folder or file is missing (a shortened
    // list of steps) or lies on the way to a folder left out.
    QString moveInTurn(const WalkStep& s) {
        if (s.args.size() != (s.op == "rotate" ? 3 : 2)) {
            return QString();  // fewer folders apart from each other than the step needs
        }
        for (const QString& d : s.args) {
            const QFileInfo info(root + d);
            if ((s.op == "swapf" ? !info.isFile() : !info.isDir()) || movablePaths({d}).isEmpty()) {
                return QString();
            }
        }
        auto move = [&](const QString& from, const QString& to) {
            return std::rename(QFile::encodeName(root + from).constData(),
                               QFile::encodeName(root + to).constData()) == 0;
        };
        const QString aside = QStringLiteral("rotating");
        if (s.op == "replace") {
            removeLocal(s.args.at(0));
            return move(s.args.at(1), s.args.at(0)) ? QString() : "could not replace " + s.args.at(0);
        }
        bool moved = !QFileInfo::exists(root + aside) && move(s.args.at(0), aside);
        for (int i = 1; i < s.args.size(); ++i) {
            moved = moved && move(s.args.at(i), s.args.at(i - 1));
        }
        if (!moved || !move(aside, s.args.last())) {
            return "could not move in turn " + s.args.join(", ");
        }
        return QString();
    }

    void putRemote(const QString& rel, const QByteArray& data) {
        if (putRawOnServer(rel, data) != 200) {
            m_written.erase(md5Hex(data));  // refused (a file in the way of a folder)
        }
    }

    // `rm -rf` of |rel|: entry by entry, and what it removed, exactly, is the walk's own delete. The
    // client works in the folder meanwhile (a download placed, a file renamed for another device):
    // a file that appears after its folder was listed stays, and so does the folder.
    void removeLocal(const QString& rel) { removeEntry(root + rel); }

    void removeEntry(const QString& path) {
        const QByteArray name = QFile::encodeName(path);
        struct stat st = {};
        if (::lstat(name.constData(), &st) != 0) {
            return;
        }
        if (!S_ISDIR(st.st_mode)) {
            removeFile(name);
            return;
        }
        for (const QString& entry :
             QDir(path).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
            removeEntry(path + "/" + entry);
        }
        ::rmdir(name.constData());
    }

    // The file at |name| read and removed. What is read is what is removed: a file put in its place
    // meanwhile is read again first; one removed or renamed away meanwhile is not the walk's.
    void removeFile(const QByteArray& name) {
        for (;;) {
            QFile file;
            const int fd = ::open(name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) {
                ::unlink(name.constData());  // no regular file (gone, or a link): nothing of the user's
                return;
            }
            file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle);
            const QByteArray md5 = md5Hex(file.readAll());
            struct stat read = {}, there = {};
            ::fstat(fd, &read);
            if (::lstat(name.constData(), &there) != 0) {
                return;
            }
            if (there.st_ino != read.st_ino || there.st_dev != read.st_dev) {
                continue;
            }
            if (::unlink(name.constData()) != 0) {
                return;
            }
            ::fstat(fd, &read);
            if (read.st_nlink != 0) {
                // Renamed away and replaced between the look and the removal: what went is unknown.
                std::cout << "[ walk     ] could not tell which file rm removed at " << name.constData()
                          << std::endl;
                return;
            }
            m_dropped.insert(md5);
            m_deletedSinceAnswer.insert(md5);
            if (m_syncedAtQuiet.contains(md5)) {
                m_mustStayGone[md5] = QString::fromUtf8(name.mid(QFile::encodeName(root).size()));
            }
            return;
        }
    }

    static void copyFolder(const QString& from, const QString& to) {
        QProcess cp;
        cp.start("cp", {"-a", "--", from, to});
        cp.waitForFinished(300000);
    }

    void pause(int ms) {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < ms) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            QThread::msleep(20);
        }
    }

    // The folder moved away, another made in its place (empty, or with files of some of the same
    // names), then put back; the client must write neither of them meanwhile.
    QString swap(bool sameNames) {
        waitForLogin();
        const int n = ++m_swaps;
        const QString aside = beside(QStringLiteral("aside-%1").arg(n));
        const int lost = lostLines();
        if (!QDir().rename(root.chopped(1), aside)) {
            return "could not move the folder aside";
        }
        const QMap<QString, QByteArray> asideBefore = everything(aside);
        QDir().mkdir(root.chopped(1));
        if (sameNames) {
            int i = 0;
            for (const QString& rel : userFiles(aside).keys()) {
                if (i++ % 2 == 0) {
                    writeFile(root + rel, QStringLiteral("another folder's %1 %2").arg(rel).arg(n).toUtf8());
                }
            }
        }
        const QMap<QString, QByteArray> other = everything(root.chopped(1));
        // A client that already waits for the folder (its marks lost) says nothing new.
        // Before its first quiet point the client may not have recorded the folder yet: a folder
        // made in its place then is as good as the first.
        const bool recorded = m_quiets > 0;
        if (isRunning() && recorded &&
            !waitFor([&]() { return lostLines() > lost || waitsForFolder(logText(), 0) || !isRunning(); })) {
            return "the client did not notice the folder replaced";
        }
        const QString otherAside = beside(QStringLiteral("other-%1").arg(n));
        if (!QDir().rename(root.chopped(1), otherAside)) {
            return "could not move the other folder away";
        }
        if (recorded || !isRunning()) {
            m_frozen.push_back(Frozen{otherAside, other});
        }
        const QString changedAside = differences(asideBefore, everything(aside));
        if (!QDir().rename(aside, root.chopped(1))) {
            return "could not put the folder back: " +
                   differences(QMap<QString, QByteArray>(), everything(root));
        }
        if (!changedAside.isEmpty()) {
            return "the folder moved aside was written: " + changedAside;
        }
        return checkFrozen();
    }

    // The folder replaced by the copy taken earlier (with the client's cache folder and marks).
    QString restore() {
        waitForLogin();
        saveMarks();
        const QString replaced = beside(QStringLiteral("replaced-%1").arg(++m_swaps));
        if (!QDir().rename(root.chopped(1), replaced)) {
            return "could not move the folder away";
        }
        // What had not reached the service is the user's own doing.
        const ServiceView view = service();
        for (const QByteArray& md5 : userFiles(replaced)) {
            if (!view.everyVersion.contains(md5)) {
                m_dropped.insert(md5);
            }
        }
        m_frozen.push_back(Frozen{replaced, everything(replaced)});
        copyFolder(m_snapshot, root.chopped(1));
        m_real.clear();  // a link to the folder is replaced by the copy itself
        for (const QByteArray& md5 : userFiles(m_snapshot)) {
            m_restored.insert(md5);
        }
        // A copy taken before the client marked the folder is not taken without its marks.
        m_copyUnmarked = !QFile::exists(root + ".tervio.cache/.root-mark");
        m_unmarked = m_unmarked || m_copyUnmarked;
        return QString();
    }

    QString stop() {
        if (!isRunning()) {
            return QString();
        }
        m_expectRunning = false;
        if (!signalAndWait(*m_host, SIGTERM)) {
            return "the client did not end on SIGTERM";
        }
        drain();
        if (m_host->exitStatus() != QProcess::NormalExit || m_host->exitCode() != 0) {
            return "the client ended with status " + QString::number(m_host->exitCode()) +
                   " on SIGTERM: " + tail();
        }
        return QString();
    }

    void start() {
        if (isRunning()) {
            return;
        }
        const QByteArray log = logText();
        const int states = log.count(kStateLine);
        m_startedAt = log.size();
        m_host = &startHost(QStringList(), QProcess::SeparateChannels);
        m_expectRunning = true;
        // Up to its state machine: a signal then ends it the way it ends a running client.
        waitFor([&]() { return !isRunning() || logText().count(kStateLine) > states; });
    }

    // A client started is done with its login before the folder is moved, replaced or
    // unmarked: a login makes the sync folder when none is there, and it would make it in the
    // moment a swap leaves the place empty (the user's folder could then not be put back).
    void waitForLogin() {
        if (isRunning()) {
            waitFor([&]() { return !isRunning() || logText().indexOf(kLoginLine, m_startedAt) >= 0; });
        }
    }

    // The folder's marks as the client wrote them, to be put back.
    void saveMarks() {
        char mark[256] = {};
        const ssize_t n =
            ::getxattr(QFile::encodeName(root.chopped(1)).constData(), kMarkAttribute, mark, sizeof(mark));
        if (n > 0) {
            m_markAttribute = QByteArray(mark, int(n));
        }
        const QByteArray file = readAll(root + ".tervio.cache/.root-mark");
        if (!file.isEmpty()) {
            m_markFile = file;
        }
    }

    // Removes held since the last answer (stderr says so again at each start while they are) get
    // an answer, drawn from the walk's own sequence of answers (a replay takes those of its steps
    // first); the answer becomes a step of the walk, before the quiet point that waited for it.
    // Held removes keep the client from "all synced": a quiet point needs the answer. Whether it
    // answered.
    bool answerHeldDeletions() {
        drain();
        if (m_errors.indexOf(kHeldLine, m_heldAnsweredAt) < 0) {
            return false;
        }
        const QString choice =
            m_replayAnswers.isEmpty() ? (m_answers() % 2 ? "remove" : "keep") : m_replayAnswers.takeFirst();
        const WalkStep step{"answer", {choice}};
        track(step);
        m_done.insert(m_done.end() - 1, step);
        m_answerFailure = answer(step.args.at(0));
        return true;
    }

    // `tervio --held-deletions=remove|keep` handed to the running client.
    QString answer(const QString& choice) {
        drain();
        m_conflictsExplained = true;
        m_heldAnsweredAt = m_errors.size();
        if (!isRunning()) {
            return QString();  // nobody to answer: the next start holds the removes again
        }
        // Looked at before the answer: the running client may bring kept files back before the
        // answering start has ended.
        const ServiceView view = service();
        const QMap<QString, QByteArray> local = userFiles(root);
        QProcess& second = startHost({"--held-deletions=" + choice}, QProcess::SeparateChannels);
        if (!second.waitForFinished(120000)) {
            return "the answer to the held deletions did not end";
        }
        const QByteArray said = second.readAllStandardError();
        if (second.exitCode() != 0 && isRunning()) {
            return "the answer to the held deletions was refused: " + QString::fromUtf8(said);
        }
        m_deletedSinceAnswer.clear();
        if (choice == "keep") {
            // The files kept on the service come back: their content is the user's again. Where
            // the user moved them before the client compared (a remove and an add), they come
            // back beside the moved ones: a duplicate the answer asked for.
            for (auto it = view.current.begin(); it != view.current.end(); ++it) {
                m_dropped.remove(it.value());
                m_mustStayGone.erase(it.value());
                if (!local.contains(it.key())) {
                    m_kept.insert(it.value());
                }
            }
        }
        return QString();
    }

    // ---- a file system mounted inside the folder --------------------------------------------------

    // |rel| or a path below it is left out of the sync: a mount point, now or before.
    bool leftOut(const QString& rel) const {
        for (const QString& top : m_excluded) {
            if (rel == top || rel.startsWith(top + "/")) {
                return true;
            }
        }
        return false;
    }

    // A tmpfs mounted at |rel| with |files| files of its own. What the folder held there is hidden
    // and left out from now on; what the service holds of it stays there.
    QString mount(const QString& rel, int files) {
        const QString at = root + rel;
        QDir().mkpath(at);
        const QMap<QString, QByteArray> hidden = userFiles(at);
        const QMap<QString, QByteArray> onService = serviceFiles();
        for (auto it = hidden.begin(); it != hidden.end(); ++it) {
            const QString path = rel + "/" + it.key();
            if (onService.value(path) == it.value()) {
                m_keptOnService.insert(path);
            } else {
                m_dropped.insert(it.value());  // not synced yet: left out with the mount
            }
        }
        QProcess mount;
        mount.start("mount", {"-t", "tmpfs", "-o", "size=4m", "tmpfs", at});
        if (!mount.waitForFinished(60000) || mount.exitCode() != 0) {
            return "could not mount a tmpfs at " + rel + ": " + QString::fromLocal8Bit(mount.readAll());
        }
        m_mounted = at;
        m_excluded.insert(rel);
        m_mountFiles.clear();
        for (int i = 0; i < files; ++i) {
            const QString name = QStringLiteral("on-mount-%1/n%2.txt").arg(m_writes + 1).arg(i);
            const QByteArray data =
                QStringLiteral("walk %1 mount %2 %3\n").arg(m_seed).arg(++m_writes).arg(name).toUtf8();
            writeFile(at + "/" + name, data);
            m_mountFiles.insert(name, md5Hex(data));
            m_mountContent.insert(md5Hex(data));
        }
        return QString();
    }

    QString unmount() {
        if (m_mounted.isEmpty()) {
            return QString();
        }
        const QString written = differences(m_mountFiles, userFiles(m_mounted));
        QProcess umount;
        umount.start("umount", {m_mounted});
        if (!umount.waitForFinished(60000) || umount.exitCode() != 0) {
            QProcess::execute("umount", {"-l", m_mounted});
        }
        m_mounted.clear();
        if (!written.isEmpty()) {
            return "the mount inside the folder was written: " + written;
        }
        return QString();
    }

    // ---- the folder on a small disk that fills --------------------------------------------------

    // A path beside the folder, on its file system (the folder's own disk, where it has one).
    QString beside(const QString& name) const {
        return QFileInfo(root.chopped(1)).absolutePath() + "/" + name;
    }

    // The folder, before the client first starts and before anything is in it, made on a tmpfs of
    // its own (the folders the walk puts beside it are made there too), with room to spare.
    QString onDisk() {
        if (!m_canMount || !m_disk.isEmpty() || m_host || !userFiles(root).isEmpty()) {
            return QString();  // not as root, or a shortened list of steps
        }
        const QString at = dir.path() + "disk";
        QDir().mkpath(at);
        if (QProcess::execute(
                "mount", {"-t", "tmpfs", "-o", QStringLiteral("size=%1m").arg(kDiskMb), "tmpfs", at}) != 0) {
            return "could not mount the folder's disk";
        }
        m_disk = at;
        root = at + "/sync/";
        QDir().mkpath(root);
        env.insert("TERVIO_SYNC_ROOT", root);
        return QString();
    }

    // The disk made |headroomMb| MiB larger than what it holds and filled by `dd`, in the folder
    // (a file of the user's, "in") or beside it. Until it is freed, the user's writes that do not
    // fit fail part-way (what the walk meant to write was not written).
    QString fill(bool inFolder, int headroomMb) {
        if (m_disk.isEmpty()) {
            return QString();
        }
        const QString filler =
            inFolder ? root + QStringLiteral("filler-%1.bin").arg(++m_fills) : beside("filler.bin");
        bool resized = false;
        for (int tries = 0; !resized && tries < 10; ++tries) {
            struct statvfs fs = {};
            if (::statvfs(QFile::encodeName(m_disk).constData(), &fs) != 0) {
                return "could not read the folder's disk";
            }
            const qint64 used = qint64(fs.f_blocks - fs.f_bfree) * qint64(fs.f_frsize);
            const qint64 size = used + qint64(headroomMb) * 1024 * 1024;
            // The client may write meanwhile: a size below what the disk holds is refused.
            resized = QProcess::execute(
                          "mount", {"-o", QStringLiteral("remount,size=%1k").arg(size / 1024), m_disk}) == 0;
        }
        if (!resized) {
            return "could not shrink the folder's disk";
        }
        const qint64 from = logText().size();
        QProcess dd;
        dd.start("dd", {"if=/dev/urandom", "of=" + filler, "bs=64k"});
        if (!dd.waitForFinished(300000)) {
            return "dd did not end";
        }
        m_filler = filler;
        // The client takes the new file in and settles with its disk full before the user goes on.
        if (inFolder && isRunning() && !waitFor([&]() {
                const QByteArray log = logText();
                const int last = log.lastIndexOf(kStateLine);
                return !isRunning() || (last >= from && !log.mid(last).startsWith(kSyncingLine));
            })) {
            return "the client did not settle with its disk full: " + tail();
        }
        return QString();
    }

    // The filler removed (the user's delete where it is the user's file) and the disk as large as
    // before.
    QString free() {
        if (m_filler.isEmpty()) {
            return QString();
        }
        if (m_filler.startsWith(root)) {
            removeLocal(m_filler.mid(root.size()));
        } else {
            QFile::remove(m_filler);
        }
        m_filler.clear();
        if (QProcess::execute("mount", {"-o", QStringLiteral("remount,size=%1m").arg(kDiskMb), m_disk}) !=
            0) {
            return "could not grow the folder's disk again";
        }
        return QString();
    }

    // ---- the folder reached through a link --------------------------------------------------------

    // The link at the folder's path re-pointed at |target| in one step.
    void pointLink(const QString& target) {
        const QString link = root.chopped(1);
        const QString fresh = link + ".relink";
        QFile::remove(fresh);
        QFile::link(target, fresh);
        ::rename(QFile::encodeName(fresh).constData(), QFile::encodeName(link).constData());
    }

    // The link pointed at another folder (empty, or with files of some of the same names) until
    // it is pointed back; the client must write nothing there.
    QString pointAway(bool sameNames) {
        if (m_real.isEmpty() || !m_away.isEmpty()) {
            return QString();
        }
        waitForLogin();
        const int n = ++m_swaps;
        const QString other = dir.path() + QStringLiteral("pointed-%1").arg(n);
        QDir().mkpath(other);
        if (sameNames) {
            int i = 0;
            for (const QString& rel : userFiles(m_real).keys()) {
                if (i++ % 2 == 0 && !leftOut(rel)) {
                    writeFile(other + "/" + rel,
                              QStringLiteral("another folder's %1 %2").arg(rel).arg(n).toUtf8());
                }
            }
        }
        m_frozen.push_back(Frozen{other, everything(other)});
        const int lost = lostLines();
        pointLink(other);
        m_away = other;
        if (isRunning() &&
            !waitFor([&]() { return lostLines() > lost || waitsForFolder(logText(), 0) || !isRunning(); })) {
            return "the client did not notice the link pointed at another folder";
        }
        return QString();
    }

    // ---- quiet points ---------------------------------------------------------------------------

    QString quiet() {
        if (!m_away.isEmpty()) {
            m_done.insert(m_done.end() - 1, WalkStep{"pointback", {}});
            apply(m_done[m_done.size() - 2]);
        }
        if (!m_filler.isEmpty()) {
            // No probe can be written to a full disk: the user makes room first.
            m_done.insert(m_done.end() - 1, WalkStep{"free", {}});
            const QString failure = apply(m_done[m_done.size() - 2]);
            if (!failure.isEmpty()) {
                return failure;
            }
        }
        if (!isRunning()) {
            m_done.insert(m_done.end() - 1, WalkStep{"start", {}});
            start();
        }
        const int n = ++m_quiets;
        int mergedProbes = 0;
        int answers = 0;
        for (int again = 0;; ++again) {
            const qint64 from = logText().size();
            const QByteArray localProbe =
                QStringLiteral("quiet %1 local %2.%3\n").arg(m_seed).arg(n).arg(again).toUtf8();
            const QByteArray remoteProbe =
                QStringLiteral("quiet %1 remote %2.%3\n").arg(m_seed).arg(n).arg(again).toUtf8();
            writeFile(root + kLocalProbe, localProbe);
            putRemote(kRemoteProbe, remoteProbe);
            bool refused = false;
            bool answered = false;
            bool merged = false;
            QElapsedTimer waiting;
            const bool ok = waitFor(
                [&]() {
                    if (answerHeldDeletions()) {
                        answered = true;
                        return true;
                    }
                    if (!isRunning()) {
                        return true;
                    }
                    const QByteArray log = logText();
                    // The folder not taken since this start of the client, and not taken again
                    // since: the client waits for it (and says so once).
                    if (!waitsForFolder(log, m_startedAt)) {
                        waiting.invalidate();
                    } else if (!waiting.isValid()) {
                        waiting.start();
                    } else if (waiting.elapsed() > kTakenAgainMs) {
                        refused = true;
                        return true;
                    }
                    const int last = log.lastIndexOf(kStateLine);
                    if (last < 0 || !log.mid(last).startsWith(QByteArray(kDone)) ||
                        log.indexOf(kDone, from) < 0) {
                        return false;
                    }
                    if (readAll(root + kLocalProbe) != localProbe) {
                        // An older copy merged: the probe written meanwhile was kept as a conflict
                        // copy beside the service's version.
                        merged = true;
                        return true;
                    }
                    const auto tree = cloud.spaceTree(kAlice);
                    return tree.files.count(kLocalProbe) &&
                           tree.files.at(kLocalProbe).md5 == md5Hex(localProbe) &&
                           readAll(root + kRemoteProbe) == remoteProbe;
                },
                600000);
            if (!isRunning()) {
                return "the client ended by itself: " + ended();
            }
            if (!ok) {
                return "no quiet point within 10 minutes: " + tail();
            }
            if (merged) {
                // Once per older copy taken: a client that sets the user's writes aside at every
                // pass never merges.
                if (++mergedProbes > kMergesPerQuiet) {
                    return "the probe written here is set aside as older content at every pass: " + tail();
                }
                continue;
            }
            if (answered) {
                if (!m_answerFailure.isEmpty()) {
                    return m_answerFailure;
                }
                if (++answers > kAnswersPerQuiet) {
                    return "the client asks about held deletions again and again: " + tail();
                }
                continue;  // quiet again after what the answer does
            }
            if (!refused) {
                break;
            }
            if (!m_unmarked) {
                return "the client does not take the recorded folder: " + tail();
            }
            // Without its marks the folder is not taken (a new login on a desktop would confirm
            // it): the user puts the marks back.
            // A client that took the folder for another keeps to that until it starts again.
            for (const char* op : {"remark", "stop", "start"}) {
                m_done.insert(m_done.end() - 1, WalkStep{op, {}});
                const QString failure = apply(m_done[m_done.size() - 2]);
                if (!failure.isEmpty()) {
                    return failure;
                }
            }
        }
        m_unmarked = false;
        return check();
    }

    ServiceView service() {
        ServiceView view;
        view.current = serviceFiles();
        const QJsonObject space =
            cloud.control("GET", QStringLiteral("/_control/model/space?id=%1").arg(kAlice)).object();
        for (const QJsonValue& v : space.value("files").toArray()) {
            const QJsonObject f = v.toObject();
            const qint64 current = f.value("current").toVariant().toLongLong();
            ServiceView::History h;
            h.path = f.value("fileName").toString();
            for (const QJsonValue& ver : f.value("versions").toArray()) {
                const QJsonObject o = ver.toObject();
                if (!o.value("committed").toBool()) {
                    continue;
                }
                const QByteArray md5 = o.value("md5").toString().toLatin1();
                view.everyVersion.insert(md5);
                const qint64 number = o.value("version").toVariant().toLongLong();
                if (number == current) {
                    h.current = md5;
                } else if (number < current) {
                    h.earlier.push_back(md5);
                }
            }
            if (current > 0) {
                view.histories.push_back(h);
            }
        }
        return view;
    }

    // The content of the file versions committed by requests after |since| (devcloud's request log).
    QSet<QByteArray> committedSince(qint64 since) {
        QMap<QPair<qint64, qint64>, QByteArray> registered;  // (file, version) -> MD5
        QSet<QByteArray> committed;
        for (const QJsonValue& v : cloud.requests()) {
            const QJsonObject entry = v.toObject();
            const int command = entry.value("command").toInt();
            bool refused = entry.value("status").toInt() != 200;
            for (const QJsonValue& header : entry.value("replyHeaders").toArray()) {
                const QJsonArray pair = header.toArray();
                refused = refused || (pair.at(0).toString() == "e" && pair.at(1).toString() != "0");
            }
            if (refused) {
                continue;
            }
            const QJsonArray files = entry.value("json").toObject().value("files").toArray();
            const QJsonArray replies = QJsonDocument::fromJson(entry.value("replyBody").toString().toUtf8())
                                           .object()
                                           .value("files")
                                           .toArray();
            if ((command == 100 || command == 500) && !files.isEmpty() && !replies.isEmpty()) {
                const QJsonObject file = files.at(0).toObject();
                const QJsonObject reply = replies.at(0).toObject();
                const QJsonValue id = command == 100 ? reply.value("id") : file.value("id");
                registered[{id.toVariant().toLongLong(),
                            reply.value("updateVersion").toVariant().toLongLong()}] =
                    file.value("md5").toString().toLatin1();
            } else if (command == 700 && entry.value("seq").toVariant().toLongLong() > since) {
                for (const QJsonValue& f : files) {
                    const QJsonObject commit = f.toObject();
                    if (commit.contains("updateVersion")) {
                        committed.insert(
                            registered.value({commit.value("id").toVariant().toLongLong(),
                                              commit.value("updateVersion").toVariant().toLongLong()}));
                    }
                }
            }
        }
        committed.remove(QByteArray());
        return committed;
    }

    QString check() {
        const ServiceView view = service();
        QStringList faults;
        const QSet<QByteArray> current(view.current.begin(), view.current.end());
        for (auto it = m_written.begin(); it != m_written.end(); ++it) {
            if (!m_dropped.contains(it->first) && !view.everyVersion.contains(it->first)) {
                faults << QStringLiteral("lost: %1 (write %2)").arg(it->second.path).arg(it->second.n);
            }
        }
        for (const ServiceView::History& h : view.histories) {
            const auto now = m_written.find(h.current);
            if (now == m_written.end()) {
                continue;
            }
            for (const QByteArray& older : h.earlier) {
                const auto was = m_written.find(older);
                if (was != m_written.end() && was->second.n > now->second.n && !m_dropped.contains(older) &&
                    !current.contains(older)) {
                    faults << QStringLiteral("reverted: %1 from write %2 back to write %3")
                                  .arg(h.path)
                                  .arg(was->second.n)
                                  .arg(now->second.n);
                }
            }
        }
        for (const QByteArray& md5 : m_mountContent) {
            if (view.everyVersion.contains(md5)) {
                faults << "a file of the mount inside the folder reached the service";
            }
        }
        for (const QString& path : m_keptOnService) {
            if (!view.current.contains(path)) {
                faults << "removed on the service below a mount point: " + path;
            }
        }
        const QString frozen = checkFrozen();
        if (!frozen.isEmpty()) {
            faults << frozen;
        }
        for (auto it = view.current.begin(); it != view.current.end(); ++it) {
            const auto gone = m_mustStayGone.find(it.value());
            if (gone != m_mustStayGone.end()) {
                faults << "deleted and back: " + gone->second + " as " + it.key();
            }
            // Nothing happened that could conflict with the user's own writes since the last
            // quiet point: none of them is set aside as a conflict copy.
            const auto written = m_written.find(it.value());
            if (!m_conflictsExplained && it.key().contains(kConflictTag) && written != m_written.end() &&
                written->second.local && written->second.n > m_writesAtQuiet) {
                faults << "the user's own write set aside as a conflict copy with nothing to conflict: " +
                              it.key();
            }
        }
        // What is synced now (the same in the folder and on the service) is recorded: deleted in the
        // folder, it is deleted on the service for good.
        const QMap<QString, QByteArray> local = userFiles(root);
        m_syncedAtQuiet.clear();
        for (auto it = local.begin(); it != local.end(); ++it) {
            if (!leftOut(it.key()) && view.current.value(it.key()) == it.value() &&
                m_written.count(it.value())) {
                m_syncedAtQuiet.insert(it.value());
            }
        }
        m_conflictsExplained = false;
        m_writesAtQuiet = m_writes;
        return faults.join("; ");
    }

    QString checkFrozen() {
        QStringList faults;
        for (const Frozen& f : m_frozen) {
            const QString diff = differences(f.content, everything(f.path));
            if (!diff.isEmpty()) {
                faults << "a folder that is not the sync folder was written (" + f.path + "): " + diff;
            }
        }
        return faults.join("; ");
    }

    // After the last quiet point: the folder and the service hold the same files.
    QString converged() {
        drain();
        // Removes held and not answered leave those files on the service.
        const bool held = m_errors.indexOf(kHeldLine, m_heldAnsweredAt) >= 0;
        const QMap<QString, QByteArray> local = userFiles(root);
        const ServiceView view = service();
        QStringList faults;
        for (auto it = local.begin(); it != local.end(); ++it) {
            if (leftOut(it.key())) {
                continue;
            }
            if (view.current.value(it.key()) != it.value()) {
                faults << (view.current.contains(it.key()) ? "differs: " : "only in the folder: ") + it.key();
            }
        }
        for (auto it = view.current.begin(); it != view.current.end(); ++it) {
            if (!local.contains(it.key()) && !leftOut(it.key()) &&
                !(held && m_deletedSinceAnswer.contains(it.value()))) {
                faults << "only on the service: " + it.key();
            }
        }
        // A restored copy is merged: what it holds may come back beside where it went since. What
        // the service holds below a mount point stays there unseen, also a file moved out of it.
        QMap<QByteArray, QStringList> byContent;
        for (auto it = view.current.begin(); it != view.current.end(); ++it) {
            if (!it.key().contains(kConflictTag) && !leftOut(it.key()) && !m_partial.contains(it.value())) {
                byContent[it.value()] << it.key();
            }
        }
        for (auto it = byContent.begin(); it != byContent.end(); ++it) {
            const QStringList& paths = it.value();
            if (paths.size() > 1 && !m_kept.contains(it.key()) && !m_restored.contains(it.key())) {
                faults << "duplicate: " + paths.join(" = ");
            }
        }
        return faults.join("; ");
    }

    // ---- the client -----------------------------------------------------------------------------

    bool isRunning() const { return m_host && m_host->state() != QProcess::NotRunning; }

    void drain() {
        if (m_host) {
            m_errors += m_host->readAllStandardError();
            m_output += m_host->readAllStandardOutput();
        }
    }

    QString tail() {
        drain();
        return QString::fromUtf8(m_errors.right(1500));
    }

    QString ended() {
        drain();
        return QStringLiteral("status %1, %2").arg(m_host ? m_host->exitCode() : -1).arg(tail());
    }

    QByteArray logText() const { return readAll(logFile); }

    // The client's last word on the folder, said after |from|, is that it is not the recorded one.
    static bool waitsForFolder(const QByteArray& log, qint64 from) {
        int lost = -1;
        for (const char* line : kLostLines) {
            lost = std::max(lost, log.lastIndexOf(QByteArray(line)));
        }
        return lost >= from && lost > log.lastIndexOf(kFolderBack);
    }

    int lostLines() const {
        const QByteArray log = logText();
        int n = 0;
        for (const char* line : kLostLines) {
            n += log.count(QByteArray(line));
        }
        return n;
    }

    bool waitFor(const std::function<bool()>& ready, int limitMs = 300000) {
        QElapsedTimer clock;
        clock.start();
        while (!ready()) {
            if (clock.elapsed() > limitMs) {
                return false;
            }
            drain();
            pause(200);
        }
        return true;
    }

    static QMap<QString, QByteArray> userFilesNoProbes(const QString& folder) {
        QMap<QString, QByteArray> files = userFiles(folder);
        files.remove(kLocalProbe);
        files.remove(kRemoteProbe);
        return files;
    }

    struct Written {
        int n = 0;
        QString path;
        bool local = true;  // written in the folder, not by another device
    };
    struct Frozen {
        QString path;
        QMap<QString, QByteArray> content;
    };

    quint64 m_seed;
    int m_steps;
    std::mt19937_64 m_rng;
    std::mt19937_64 m_answers;  // the answers to held deletions, apart from the steps
    bool m_replaying = false;
    QStringList m_replayAnswers;
    std::vector<WalkStep> m_done;
    QStringList m_applied;                         // each step applied, with the time it began
    std::map<QByteArray, Written> m_written;       // MD5 -> the walk's write of that content
    QSet<QByteArray> m_dropped;                    // content the walk deleted or overwrote itself
    QSet<QByteArray> m_partial;                    // what writes that failed part-way left
    QSet<QByteArray> m_syncedAtQuiet;              // content in the folder and on the service alike then
    std::map<QByteArray, QString> m_mustStayGone;  // such content the user deleted since -> its path
    bool m_conflictsExplained = false;  // something since the last quiet point may leave conflict copies
    int m_writesAtQuiet = 0;            // the walk's writes up to the last quiet point
    std::vector<Frozen> m_frozen;
    QSet<QString> m_files, m_dirs;          // the names the walk expects
    QSet<QString> m_snapFiles, m_snapDirs;  // the same when the copy was taken
    bool m_running = false;
    // The same account of the folder for drawing steps (what a seed's steps rely on).
    bool m_tSnapped = false;
    bool m_tLinked = false;
    bool m_tAway = false;
    bool m_tQuieted = false;
    QString m_tMount;
    QSet<QString> m_tExcluded;
    QSet<QString> m_tHeld;  // names whose removes may be held
    bool m_tDisk = false;
    bool m_tFull = false;
    const bool m_canMount = ::geteuid() == 0;
    QString m_disk;    // the tmpfs the folder lives on, if it has one of its own
    QString m_filler;  // the file that fills that disk now
    QString m_snapshot;
    QString m_mounted;                       // the tmpfs mounted inside the folder now
    QSet<QString> m_excluded;                // mount points, now or before: left out of the sync
    QMap<QString, QByteArray> m_mountFiles;  // what the walk wrote on the mount
    QSet<QByteArray> m_mountContent;         // content never to reach the service
    QSet<QString> m_keptOnService;           // synced files hidden by a mount: never removed there
    QString m_real;                          // the folder behind the link at the folder's path
    QString m_away;                          // the folder the link points at instead
    qint64 m_heldAnsweredAt = 0;             // stderr up to the last answer
    QString m_answerFailure;
    qint64 m_startedAt = 0;  // the log's size at the client's last start
    QProcess* m_host = nullptr;
    bool m_expectRunning = false;
    bool m_unmarked = false;
    bool m_copyUnmarked = false;  // the folder is a restored copy that never had the marks
    QByteArray m_markAttribute;
    QByteArray m_markFile;
    QSet<QByteArray> m_restored;  // content of the restored copies
    QSet<QByteArray> m_kept;      // content of files kept on the service by a "keep" answer
    // Content the walk deleted in the folder since the last answer to held deletions: its removes
    // may be held.
    QSet<QByteArray> m_deletedSinceAnswer;
    QByteArray m_errors;
    QByteArray m_output;
    int m_writes = 0;
    int m_names = 0;
    int m_quiets = 0;
    int m_swaps = 0;
    int m_fills = 0;
};

// One walk; on failure the seed, the steps and a replay line.
bool runWalk(quint64 seed, int steps, const std::vector<WalkStep>* replay, QString* report) {
    QElapsedTimer clock;
    clock.start();
    Walk walk(seed, steps);
    const QString failure = walk.run(replay);
    std::cout << "[ walk     ] seed " << seed << ": " << walk.done().size() << " steps, " << clock.elapsed()
              << " ms" << (failure.isEmpty() ? "" : ", FAILED") << std::endl;
    if (qEnvironmentVariableIntValue("TERVIO_WALK_VERBOSE") != 0) {
        std::cout << "[ walk     ] " << walkText(walk.done()).toStdString() << std::endl;
    }
    if (failure.isEmpty()) {
        return true;
    }
    const QString logs = walk.keepLogs();
    *report =
        QStringLiteral(
            "seed %1 failed after step %2: %3\nlogs: %5\nreplay: TERVIO_WALK_SEED=%1 TERVIO_WALK_REPLAY='%4'")
            .arg(seed)
            .arg(walk.done().size())
            .arg(failure, walkText(walk.done()), logs);
    return false;
}

// A shorter list of steps that still fails: drops runs of steps, halving their length.
std::vector<WalkStep> shrink(quint64 seed, std::vector<WalkStep> steps, QString* report) {
    for (size_t chunk = steps.size() / 2; chunk >= 1; chunk /= 2) {
        for (size_t at = 0; at + chunk < steps.size();) {
            std::vector<WalkStep> shorter(steps.begin(), steps.begin() + long(at));
            shorter.insert(shorter.end(), steps.begin() + long(at + chunk), steps.end());
            QString again;
            if (!runWalk(seed, 0, &shorter, &again)) {
                steps = shorter;
                *report = again;
            } else {
                at += chunk;
            }
        }
    }
    return steps;
}

// Each of the CI seeds is a test of its own (they run side by side); a run chosen through the
// environment runs in the first.
class RandomWalkTest : public ::testing::TestWithParam<size_t> {};

TEST_P(RandomWalkTest, NoUserFileIsLostWhateverHappensToTheFolder) {
    const int steps = envInt("TERVIO_WALK_STEPS", kDefaultSteps);
    const bool chosen =
        qEnvironmentVariableIsSet("TERVIO_WALK_SEED") || qEnvironmentVariableIsSet("TERVIO_WALK_SEEDS");
    if (chosen && GetParam() != 0) {
        GTEST_SKIP() << "the seeds chosen through the environment run in the first walk";
    }
    std::vector<quint64> seeds;
    if (qEnvironmentVariableIsSet("TERVIO_WALK_SEED")) {
        seeds.push_back(quint64(envInt("TERVIO_WALK_SEED", 1)));
    } else if (qEnvironmentVariableIsSet("TERVIO_WALK_SEEDS")) {
        const int first = envInt("TERVIO_WALK_FIRST", 1);
        for (int i = 0; i < envInt("TERVIO_WALK_SEEDS", 1); ++i) {
            seeds.push_back(quint64(first + i));
        }
    } else {
        seeds.push_back(kDefaultSeeds[GetParam()]);
    }
    std::vector<WalkStep> replay;
    if (qEnvironmentVariableIsSet("TERVIO_WALK_REPLAY")) {
        replay = parseWalk(qEnvironmentVariable("TERVIO_WALK_REPLAY"));
    }
    QStringList failures;
    for (quint64 seed : seeds) {
        QString report;
        if (runWalk(seed, steps, replay.empty() ? nullptr : &replay, &report)) {
            continue;
        }
        if (qEnvironmentVariableIntValue("TERVIO_WALK_SHRINK") != 0) {
            const QString marker = "TERVIO_WALK_REPLAY='";
            const int at = report.indexOf(marker) + marker.size();
            shrink(seed, parseWalk(report.mid(at, report.size() - at - 1)), &report);
        }
        std::cout << report.toStdString() << std::endl;
        failures << report;
    }
    EXPECT_TRUE(failures.isEmpty()) << failures.join("\n\n").toStdString();
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomWalkTest,
                         ::testing::Range(size_t(0), sizeof(kDefaultSeeds) / sizeof(kDefaultSeeds[0])));

}  // namespace
}  // namespace kdtest
