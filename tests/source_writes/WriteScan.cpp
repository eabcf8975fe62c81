#include "WriteScan.h"

#include <QHash>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>
#include <iterator>

namespace kdwrites {

namespace {

// The system's calls that change the disk (a file's data, name, existence, mode, owner, times or
// attributes), and those that make a temporary file.
const char* const kSystemCalls[] = {
    "unlink", "unlinkat", "rename", "renameat", "renameat2", "rmdir", "mkdir", "mkdirat", "mkfifo",
    "mkfifoat", "mknod", "mknodat", "creat", "truncate", "ftruncate", "symlink", "symlinkat", "link",
    "linkat", "remove", "chmod", "fchmod", "fchmodat", "chown", "fchown", "lchown", "fchownat", "utime",
    "utimes", "futimes", "lutimes", "utimensat", "futimens", "setxattr", "lsetxattr", "fsetxattr",
    "removexattr", "lremovexattr", "fremovexattr", "fallocate", "posix_fallocate", "mkstemp", "mkostemp",
    "mkstemps", "mkdtemp", "tmpfile", "fopen", "freopen",
    // The client's own helpers below the write gate (kdutils/FolderOps.h, SyncRootFolders.h):
    // only the gate calls them.
    "EmptyFolder", "DeleteFolder", "mkpath", "moveFolder", "moveFolderTo", "createRootFolder",
    "createSysHidenFolder", "removeSystemFiles", "writeTeamFolderIcon", "mrSysFolderRegister"};

// The platform layer's helpers that change the disk, called as kdfs::name, through an alias of
// kdfs, or without their namespace where it is brought in: those below the write gate
// (platform/base/gate/FsWrites.h), those for files outside the sync folder (OutsideWrites.h) and
// the private files' writers (PrivateFiles.h).
const char* const kPlatformCalls[] = {"renameNoReplace",
                                      "removeTree",
                                      "removeContents",
                                      "removeFile",
                                      "copyFileNoReplace",
                                      "renameOutsideSyncRoot",
                                      "removeFileOutsideSyncRoot",
                                      "copyFileOutsideSyncRoot",
                                      "writePrivateFile",
                                      "ensurePrivateFolder"};

// std::filesystem's functions that change the disk.
const char* const kFilesystemCalls[] = {"remove",
                                        "remove_all",
                                        "rename",
                                        "create_directory",
                                        "create_directories",
                                        "create_symlink",
                                        "create_directory_symlink",
                                        "create_hard_link",
                                        "copy",
                                        "copy_file",
                                        "copy_symlink",
                                        "resize_file",
                                        "permissions",
                                        "last_write_time"};

// Programs that change files (or run a command line that may), as a QProcess starts them.
const QSet<QString> kChangingPrograms = {"rm",    "rmdir", "unlink", "mv",       "cp",    "ln", "mkdir",
                                         "touch", "chmod", "chown",  "truncate", "shred", "dd", "install",
                                         "rsync", "tee",   "sh",     "bash",     "dash",  "zsh"};

// The opens that take the flags of open(2).
const char* const kOpenCalls[] = {"open", "openat", "open64", "openat64", "shm_open", "openNoFollow"};

// The namespaces whose functions count as the free ones.
const QSet<QString> kFreeQualifiers = {"std", "kdfs", "kdplatform"};

// Words before a name that make it a call rather than a declaration.
const QSet<QString> kCallKeywords = {"return",    "else",     "do",  "throw", "case",
                                     "co_return", "co_await", "not", "and",   "or"};

QString alternation(const char* const* names, size_t count) {
    QStringList list;
    for (size_t i = 0; i < count; ++i)
        list << QRegularExpression::escape(QString::fromLatin1(names[i]));
    return list.join('|');
}

int lineAt(const QString& text, int offset) {
    return int(std::count(text.cbegin(), text.cbegin() + offset, QLatin1Char('\n'))) + 1;
}

// The text between the parenthesis at |open| and its partner (the rest of the text when it has
// none).
QString argumentsAt(const QString& text, int open) {
    int depth = 0;
    for (int i = open; i < text.size(); ++i) {
        if (text[i] == '(') {
            ++depth;
        } else if (text[i] == ')' && --depth == 0) {
            return text.mid(open + 1, i - open - 1);
        }
    }
    return text.mid(open + 1);
}

bool isWordChar(QChar c) {
    return c.isLetterOrNumber() || c == '_';
}

// The arguments of a call's argument text, split at the commas outside parentheses and braces.
QStringList splitArguments(const QString& args) {
    QStringList out;
    int depth = 0;
    int start = 0;
    for (int i = 0; i < args.size(); ++i) {
        const QChar c = args[i];
        if (c == '(' || c == '{' || c == '[') {
            ++depth;
        } else if (c == ')' || c == '}' || c == ']') {
            --depth;
        } else if (c == ',' && depth == 0) {
            out << args.mid(start, i - start);
            start = i + 1;
        }
    }
    out << args.mid(start);
    return out;
}

// What stands right before |at| (spaces skipped): an identifier, or one character ("" at the start).
QString tokenBefore(const QString& text, int at) {
    int i = at - 1;
    while (i >= 0 && text[i].isSpace())
        --i;
    if (i < 0)
        return QString();
    if (!isWordChar(text[i]))
        return text.mid(i, 1);
    const int end = i + 1;
    while (i >= 0 && isWordChar(text[i]))
        --i;
    return text.mid(i + 1, end - i - 1);
}

// Whether the name at |at| is called as a free function (unqualified, or with a leading "::" or
// "std::"), and not declared, defined or called as a member.
bool isFreeCall(const QString& text, int at) {
    const QString before = tokenBefore(text, at);
    if (before == ".")
        return false;
    if (before == ">")  // "->": a member
        return tokenBefore(text, text.lastIndexOf('>', at - 1)) != "-";
    if (before == ":") {
        const int colon = text.lastIndexOf(':', at - 1);
        if (colon < 1 || text[colon - 1] != ':')
            return true;  // "cond ? a : name(" and the like
        // "::name", "std::name" and the platform layer's "kdfs::name" are the free functions;
        // another qualifier names a class's member or another namespace's function.
        const QString qualifier = tokenBefore(text, colon - 1);
        return qualifier.isEmpty() || !isWordChar(qualifier[0]) || kFreeQualifiers.contains(qualifier) ||
               kCallKeywords.contains(qualifier);
    }
    if (before == "*" || before == "&" || before == "~")
        return false;  // a declaration returning a pointer or reference, a destructor
    if (!before.isEmpty() && isWordChar(before[0]))
        return kCallKeywords.contains(before);  // otherwise a type: a declaration
    return true;
}

const QRegularExpression& writeFlags() {
    static const QRegularExpression re(
        QStringLiteral("\\b(O_WRONLY|O_RDWR|O_CREAT|O_TRUNC|O_APPEND|O_TMPFILE|AccessWrite|AccessReadWrite|"
                       "WriteOnly|ReadWrite|"
                       "Append|Truncate|NewOnly|OpenAlways|CreateAlways)\\b"));
    return re;
}

struct Scanner {
    QString file;
    QString raw;   // the source as it is
    QString text;  // stripped: the same offsets
    std::vector<Finding> out;

    void add(int offset, const QString& call) { out.push_back(Finding{file, lineAt(text, offset), call}); }

    // The names that "namespace <name> = <target>;" makes aliases of |target| (a pattern), and
    // |target|'s own last word.
    QStringList namesFor(const QString& target, const QString& own) const {
        QStringList names{own};
        const QRegularExpression re(
            QStringLiteral("\\bnamespace\\s+([A-Za-z_]\\w*)\\s*=\\s*(::\\s*)?%1\\s*;").arg(target));
        for (auto it = re.globalMatch(text); it.hasNext();)
            names << it.next().captured(1);
        return names;
    }

    // Whether |name|, called without a namespace, may be the function of |ns| (a pattern): the file
    // brings it in ("using ns::name;", "using namespace ns;") or is inside that namespace, and
    // declares no function of that name of its own.
    bool inScope(const QString& ns, const QString& name) const {
        const QRegularExpression brought(
            QStringLiteral("\\busing\\s+(namespace\\s+(::\\s*)?%1\\s*;|(::\\s*)?%1\\s*::\\s*%2\\s*;)|"
                           "\\bnamespace\\s+%1\\s*\\{")
                .arg(ns, name));
        if (!text.contains(brought))
            return false;
        const QRegularExpression named(QStringLiteral("\\b%1\\s*\\(").arg(name));
        for (auto it = named.globalMatch(text); it.hasNext();) {
            const int at = int(it.next().capturedStart(0));
            const QString before = tokenBefore(text, at);
            if (before == "*" || before == "&" ||
                (!before.isEmpty() && isWordChar(before[0]) && !kCallKeywords.contains(before)))
                return false;  // a declaration of its own
        }
        return true;
    }

    // Whether |name| at |at| is called without any qualifier, as a free function.
    bool unqualifiedCall(int at) const {
        if (tokenBefore(text, at) == ":") {
            const int colon = text.lastIndexOf(':', at - 1);
            if (colon > 0 && text[colon - 1] == ':')
                return false;  // qualified
        }
        return isFreeCall(text, at);
    }

    // The calls of |name| without a qualifier where it is the function of |ns| (see inScope), named
    // |prefix| + name; last_write_time only where it sets the time.
    void bareCalls(const QString& ns, const QString& name, const QString& prefix) {
        if (!inScope(ns, name))
            return;
        const QRegularExpression bare(QStringLiteral("\\b%1\\s*\\(").arg(name));
        for (auto it = bare.globalMatch(text); it.hasNext();) {
            const auto m = it.next();
            const int at = int(m.capturedStart(0));
            if (unqualifiedCall(at) &&
                (name != "last_write_time" || argumentsAt(text, int(m.capturedEnd(0)) - 1).contains(',')))
                add(at, prefix + name);
        }
    }

    // The right-hand sides given to the variable |name| in the file ("name = ...", "name |= ...",
    // "name{...}"), up to the end of their statements.
    QStringList valuesOf(const QString& name) const {
        QStringList values;
        const QRegularExpression re(
            QStringLiteral("\\b%1\\s*(\\|=|=(?!=)|\\{)([^;]*)").arg(QRegularExpression::escape(name)));
        for (auto it = re.globalMatch(text); it.hasNext();) {
            const auto m = it.next();
            if (tokenBefore(text, int(m.capturedStart(0))) != ".")
                values << m.captured(2);
        }
        return values;
    }

    // Whether the flags |expr| of an open may ask to write: they name a write flag, or a variable
    // given one; with |unseenWrites|, also a variable given no value in the file (a parameter).
    // A variable tested for a choice ("follow ? a : b") is not a flag.
    bool mayWrite(const QString& expr, bool unseenWrites) const {
        if (expr.contains(writeFlags()))
            return true;
        static const QRegularExpression ident(
            QStringLiteral("(::\\s*)?\\b([A-Za-z_]\\w*)\\b(?!\\s*(::|\\(|\\?))"));
        for (auto it = ident.globalMatch(expr); it.hasNext();) {
            const auto m = it.next();
            const QString name = m.captured(2);
            if (!m.captured(1).isEmpty() || name.startsWith(QLatin1String("O_")) ||
                name.startsWith(QLatin1String("S_I")))
                continue;
            const QStringList values = valuesOf(name);
            if (values.isEmpty() ? unseenWrites
                                 : std::any_of(values.begin(), values.end(),
                                               [](const QString& v) { return v.contains(writeFlags()); }))
                return true;
        }
        return false;
    }

    void freeCalls() {
        static const QRegularExpression re(
            QStringLiteral("\\b(%1)\\s*\\(").arg(alternation(kSystemCalls, std::size(kSystemCalls))));
        for (auto it = re.globalMatch(text); it.hasNext();) {
            const auto m = it.next();
            const QString name = m.captured(1);
            if (!isFreeCall(text, int(m.capturedStart(1))))
                continue;
            // std::remove is also the algorithm: only the one-argument form removes a file.
            if (name == "remove" && argumentsAt(text, int(m.capturedEnd(0)) - 1).contains(','))
                continue;
            add(int(m.capturedStart(1)), name);
        }
    }

    void platformCalls() {
        const QStringList names = namesFor(QStringLiteral("kdfs"), QStringLiteral("kdfs"));
        const QRegularExpression re(
            QStringLiteral("\\b(%1)\\s*::\\s*(%2)\\s*\\(")
                .arg(names.join('|'), alternation(kPlatformCalls, std::size(kPlatformCalls))));
        for (auto it = re.globalMatch(text); it.hasNext();) {
            const auto m = it.next();
            add(int(m.capturedStart(0)), "kdfs::" + m.captured(2));
        }
        for (const char* call : kPlatformCalls)
            bareCalls(QStringLiteral("kdfs"), QString::fromLatin1(call), QStringLiteral("kdfs::"));
    }

    void opens() {
        static const QRegularExpression re(
            QStringLiteral("\\b(%1)\\s*\\(").arg(alternation(kOpenCalls, std::size(kOpenCalls))));
        for (auto it = re.globalMatch(text); it.hasNext();) {
            const auto m = it.next();
            const int at = int(m.capturedStart(1));
            const QString args = argumentsAt(text, int(m.capturedEnd(0)) - 1);
            const QString before = tokenBefore(text, at);
            const bool member = before == "." || before == ">";
            if (!member && !isFreeCall(text, at))
                continue;
            if (member) {
                if (!mayWrite(args, false))
                    continue;
            } else {
                // The flags: the third argument of the *at forms, else the second.
                const QStringList list = splitArguments(args);
                const int index = m.captured(1).startsWith(QLatin1String("openat")) ? 2 : 1;
                if (list.size() <= index || !mayWrite(list[index], true))
                    continue;
            }
            // A FileHandle below the sync root asks the write gate right before it opens.
            if (member && args.contains(QStringLiteral("OpenUnderSyncRoot")))
                continue;
            add(at, QStringLiteral("open for writing"));
        }
        static const QRegularExpression folders(QStringLiteral("\\bopenParentNoFollow\\s*\\("));
        for (auto it = folders.globalMatch(text); it.hasNext();) {
            const auto m = it.next();
            const int at = int(m.capturedStart(0));
            if (isFreeCall(text, at) &&
                argumentsAt(text, int(m.capturedEnd(0)) - 1).contains(QRegularExpression("\\btrue\\b")))
                add(at, QStringLiteral("openParentNoFollow creating folders"));
        }
    }

    void qtCalls() {
        static const QRegularExpression statics(
            QStringLiteral("\\b(QFile|QDir|QFileDevice)\\s*::\\s*(remove|rename|copy|link|resize|"
                           "setPermissions|moveToTrash)\\s*\\("));
        for (auto it = statics.globalMatch(text); it.hasNext();) {
            const auto m = it.next();
            add(int(m.capturedStart(0)), m.captured(1) + "::" + m.captured(2));
        }
        static const QRegularExpression iniWrite(QStringLiteral("\\bIniFile\\s*::\\s*write\\s*\\("));
        for (auto it = iniWrite.globalMatch(text); it.hasNext();)
            add(int(it.next().capturedStart(0)), QStringLiteral("IniFile::write"));
        // Members that only the file and folder classes have.
        static const QRegularExpression members(
            QStringLiteral("(\\.|->)\\s*(mkpath|mkdir|rmdir|rmpath|removeRecursively|setPermissions|"
                           "setFileTime|moveToTrash)\\s*\\("));
        for (auto it = members.globalMatch(text); it.hasNext();) {
            const auto m = it.next();
            const QString method = m.captured(2);
            const bool ofFiles =
                method == "setPermissions" || method == "setFileTime" || method == "moveToTrash";
            add(int(m.capturedStart(2)), (ofFiles ? "QFile::" : "QDir::") + method);
        }
        // Temporaries and variables of those classes.
        static const QRegularExpression temporaries(QStringLiteral(
            "\\b(QFile|QDir|QSaveFile)\\s*\\(([^()]|\\([^()]*\\))*\\)\\s*\\.\\s*(remove|rename|copy|"
            "link|resize|open)\\s*\\("));
        for (auto it = temporaries.globalMatch(text); it.hasNext();) {
            const auto m = it.next();
            if (m.captured(3) == "open" &&
                !argumentsAt(text, int(m.capturedEnd(0)) - 1).contains(writeFlags()))
                continue;
            add(int(m.capturedStart(0)), m.captured(1) + "::" + m.captured(3));
        }
        static const QRegularExpression declared(
            QStringLiteral("\\b(QFile|QDir|QSaveFile|QTemporaryFile|QFileDevice|IniFile)\\b\\s*[*&]?\\s*([A-"
                           "Za-z_]\\w*)\\s*[({;=]"));
        QSet<QString> names;
        QHash<QString, QString> typeOf;
        for (auto it = declared.globalMatch(text); it.hasNext();) {
            const auto m = it.next();
            names.insert(m.captured(2));
            typeOf.insert(m.captured(2), m.captured(1));
        }
        if (names.isEmpty())
            return;
        QStringList escaped;
        for (const QString& n : names)
            escaped << QRegularExpression::escape(n);
        const QRegularExpression uses(
            QStringLiteral("\\b(%1)\\s*(\\.|->)\\s*(remove|rename|copy|link|resize|open|save)"
                           "\\s*\\(")
                .arg(escaped.join('|')));
        for (auto it = uses.globalMatch(text); it.hasNext();) {
            const auto m = it.next();
            const QString method = m.captured(3);
            const QString type = typeOf.value(m.captured(1));
            if (method == "open" || (method == "save") != (type == "IniFile"))
                continue;  // opens are judged by their flags above; only an IniFile saves
            if (tokenBefore(text, int(m.capturedStart(1))) == ".")
                continue;  // a member of another object
            add(int(m.capturedStart(0)), type + "::" + method);
        }
    }

    void writerTypes() {
        static const QRegularExpression re(
            QStringLiteral("\\b(std\\s*::\\s*ofstream|std\\s*::\\s*fstream|std\\s*::\\s*basic_ofstream|"
                           "QSaveFile|QTemporaryFile|"
                           "QTemporaryDir|QLockFile|QSettings)\\b(?!\\s*::)"));
        for (auto it = re.globalMatch(text); it.hasNext();) {
            const auto m = it.next();
            add(int(m.capturedStart(0)), m.captured(1).remove(QRegularExpression("\\s")));
        }
        const QString fsNames = alternation(kFilesystemCalls, std::size(kFilesystemCalls));
        const QStringList aliases = namesFor(
            QStringLiteral("std\\s*::\\s*(experimental\\s*::\\s*)?filesystem"), QStringLiteral("filesystem"));
        const QRegularExpression fs(
            QStringLiteral("\\b(fs|%1)\\s*::\\s*(%2)\\s*\\(").arg(aliases.join('|'), fsNames));
        for (auto it = fs.globalMatch(text); it.hasNext();) {
            const auto m = it.next();
            if (m.captured(2) == "last_write_time" &&
                !argumentsAt(text, int(m.capturedEnd(0)) - 1).contains(','))
                continue;  // only read
            add(int(m.capturedStart(0)), "std::filesystem::" + m.captured(2));
        }
        // Without a namespace, where "using" brings it in ("remove" and "rename" are named as the
        // system's calls).
        for (const char* call : kFilesystemCalls) {
            const QString name = QString::fromLatin1(call);
            if (name != "remove" && name != "rename")
                bareCalls(QStringLiteral("std\\s*::\\s*filesystem"), name,
                          QStringLiteral("std::filesystem::"));
        }
    }

    // The program a QProcess is given, as the literal text of its first argument or of the
    // variable named there; empty when it cannot be told.
    QString programAt(int open) const {
        static const QRegularExpression literal(
            QStringLiteral("^\\s*(\\w+(\\s*::\\s*\\w+)?\\s*\\(\\s*)?\"([^\"]*)\""));
        const QString first = splitArguments(argumentsAt(raw, open)).value(0);
        auto m = literal.match(first);
        if (m.hasMatch())
            return m.captured(3);
        static const QRegularExpression name(QStringLiteral("^\\s*([A-Za-z_]\\w*)\\s*$"));
        m = name.match(first);
        if (!m.hasMatch())
            return QString();
        const QRegularExpression given(
            QStringLiteral("\\b%1\\s*(=|\\{|\\()\\s*(\\w+(\\s*::\\s*\\w+)?\\s*\\(\\s*)?\"([^\"]*)\"")
                .arg(m.captured(1)));
        return given.match(raw).captured(4);
    }

    void programs() {
        static const QRegularExpression re(
            QStringLiteral("(\\bQProcess\\s*::\\s*(execute|startDetached)|(\\.|->)\\s*(start|startDetached|"
                           "setProgram))\\s*\\("));
        for (auto it = re.globalMatch(text); it.hasNext();) {
            const auto m = it.next();
            const QString program = programAt(int(m.capturedEnd(0)) - 1).section('/', -1);
            if (kChangingPrograms.contains(program))
                add(int(m.capturedStart(0)), "QProcess running " + program);
        }
    }

    // A header of a gate/ folder, by whatever path: the build lets only the gate's sources reach
    // these, but a path relative to the source would get past that.
    void gateIncludes() {
        static const QRegularExpression re(
            QStringLiteral(
                "^[ \\t]*#[ \\t]*include[ \\t]*[<\"]((\\.\\./|\\./)*)([^>\"]*\\bgate/[^>\"]*)[>\"]"),
            QRegularExpression::MultilineOption);
        for (auto it = re.globalMatch(raw); it.hasNext();) {
            const auto m = it.next();
            add(int(m.capturedStart(0)), "include " + m.captured(3));
        }
    }
};

}  // namespace

QString stripped(const QString& source) {
    QString out = source;
    enum class State { Code, LineComment, BlockComment, String, Char, Raw };
    State state = State::Code;
    QString rawEnd;          // ")delimiter\""
    bool lineStart = true;   // only spaces since the last line break (outside comments)
    bool directive = false;  // in a preprocessor line (continued with a backslash)
    const int n = source.size();
    auto blank = [&](int i) {
        if (out[i] != '\n')
            out[i] = ' ';
    };
    for (int i = 0; i < n; ++i) {
        const QChar c = source[i];
        const QChar next = i + 1 < n ? source[i + 1] : QChar();
        if (c == '\n') {
            if (state == State::LineComment)
                state = State::Code;
            if (directive && !(i > 0 && source[i - 1] == '\\'))
                directive = false;
            lineStart = true;
            continue;
        }
        switch (state) {
            case State::Code:
                if (c == '/' && next == '/') {
                    state = State::LineComment;
                    blank(i);
                } else if (c == '/' && next == '*') {
                    state = State::BlockComment;
                    blank(i);
                    blank(++i);
                } else if (lineStart && c == '#') {
                    directive = true;
                    blank(i);
                } else if (directive) {
                    blank(i);
                } else if (c == 'R' && next == '"' && (i == 0 || !isWordChar(source[i - 1]))) {
                    const int paren = source.indexOf('(', i + 2);
                    if (paren < 0)
                        break;
                    rawEnd = ')' + source.mid(i + 2, paren - i - 2) + '"';
                    state = State::Raw;
                    for (int k = i + 2; k <= paren; ++k)
                        blank(k);
                    i = paren;
                } else if (c == '"') {
                    state = State::String;
                } else if (c == '\'' && !(i > 0 && isWordChar(source[i - 1]) && source[i - 1].isDigit())) {
                    state = State::Char;
                }
                break;
            case State::LineComment:
                blank(i);
                break;
            case State::BlockComment:
                blank(i);
                if (c == '*' && next == '/') {
                    blank(++i);
                    state = State::Code;
                }
                break;
            case State::String:
            case State::Char:
                if (c == '\\' && i + 1 < n) {
                    blank(i);
                    if (source[i + 1] != '\n')
                        blank(++i);
                } else if ((state == State::String && c == '"') || (state == State::Char && c == '\'')) {
                    state = State::Code;
                } else {
                    blank(i);
                }
                break;
            case State::Raw:
                if (source.mid(i, rawEnd.size()) == rawEnd) {
                    for (int k = i; k < i + rawEnd.size() - 1; ++k)
                        blank(k);
                    i += rawEnd.size() - 1;
                    state = State::Code;
                } else {
                    blank(i);
                }
                break;
        }
        if (!c.isSpace())
            lineStart = false;
    }
    return out;
}

std::vector<Finding> scan(const QString& file, const QString& source) {
    Scanner s{file, source, stripped(source), {}};
    s.freeCalls();
    s.platformCalls();
    s.opens();
    s.qtCalls();
    s.writerTypes();
    s.programs();
    s.gateIncludes();
    std::stable_sort(s.out.begin(), s.out.end(),
                     [](const Finding& a, const Finding& b) { return a.line < b.line; });
    return s.out;
}

std::vector<Allowance> parseAllowances(const QString& text, QStringList* errors) {
    std::vector<Allowance> out;
    const QStringList lines = text.split('\n');
    for (int i = 0; i < lines.size(); ++i) {
        QString line = lines[i];
        const int hash = line.indexOf('#');
        if (hash >= 0)
            line.truncate(hash);
        line = line.trimmed();
        if (line.isEmpty())
            continue;
        const int space = line.indexOf(QRegularExpression("\\s"));
        Allowance a;
        a.line = i + 1;
        a.file = space < 0 ? line : line.left(space);
        for (const QString& call : (space < 0 ? QString() : line.mid(space)).split(',', Qt::SkipEmptyParts)) {
            if (!call.trimmed().isEmpty())
                a.calls << call.trimmed();
        }
        if (a.calls.isEmpty()) {
            if (errors)
                *errors << QStringLiteral("line %1: no calls named: %2").arg(a.line).arg(lines[i]);
            continue;
        }
        out.push_back(a);
    }
    return out;
}

bool allows(const Allowance& allowance, const Finding& finding) {
    return allowance.file == finding.file &&
           (allowance.calls.contains(QStringLiteral("*")) || allowance.calls.contains(finding.call));
}

}  // namespace kdwrites
