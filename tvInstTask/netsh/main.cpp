// netsh advfirewall firewall add rule name=<name> <key=value>...
// netsh advfirewall firewall delete rule name=<name>
// The firewall tool of this platform: it records the rules it is given, one per line of its state
// file ($XDG_STATE_HOME/tervio/firewall.rules, else ~/.local/state/...; mode 0600), fields
// separated by tabs. Adding a rule replaces one of the same name. Exit 0 on success, 1 otherwise.

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStringList>

#include <cstdio>

namespace {

QString stateFile() {
    QString base = QString::fromLocal8Bit(qgetenv("XDG_STATE_HOME"));
    if (base.isEmpty() || !QDir::isAbsolutePath(base))
        base = QDir::homePath() + QLatin1String("/.local/state");
    return base + QLatin1String("/tervio/firewall.rules");
}

QString nameOf(const QStringList& fields) {
    for (const QString& f : fields) {
        if (f.startsWith(QLatin1String("name=")))
            return f.mid(5);
    }
    return QString();
}

int usage() {
    std::fprintf(stderr, "usage: netsh advfirewall firewall add|delete rule name=<name> [key=value...]\n");
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    if (args.size() < 5 || args[0] != QLatin1String("advfirewall") || args[1] != QLatin1String("firewall") ||
        args[3] != QLatin1String("rule"))
        return usage();
    const QString verb = args[2];
    const QStringList fields = args.mid(4);
    const QString name = nameOf(fields);
    if (name.isEmpty() || (verb != QLatin1String("add") && verb != QLatin1String("delete")))
        return usage();
    for (const QString& f : fields) {
        if (f.contains(QLatin1Char('\t')) || f.contains(QLatin1Char('\n')) || !f.contains(QLatin1Char('=')))
            return usage();
    }

    const QString path = stateFile();
    QStringList lines;
    QFile in(path);
    if (in.open(QIODevice::ReadOnly)) {
        for (const QString& line :
             QString::fromUtf8(in.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            if (nameOf(line.split(QLatin1Char('\t'))) != name)
                lines << line;
        }
    } else if (in.exists()) {
        return 1;
    }
    if (verb == QLatin1String("add"))
        lines << fields.join(QLatin1Char('\t'));
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return 1;
    QFile::setPermissions(QFileInfo(path).absolutePath(),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QSaveFile out(path);
    if (!out.open(QIODevice::WriteOnly))
        return 1;
    out.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    out.write((lines.join(QLatin1Char('\n')) + (lines.isEmpty() ? "" : "\n")).toUtf8());
    return out.commit() ? 0 : 1;
}
