#include "kdsync/sync/model/TaskLog.h"

#include "kdutils/Conversions.h"

namespace {

const char kCategory[] = "kdsync";

bool needsEscape(QChar c) {
    const QChar::Category cat = c.category();
    return cat == QChar::Other_Control || cat == QChar::Separator_Line || cat == QChar::Separator_Paragraph;
}

}  // namespace

QString int64ToQString(const qint64& value) {
    return QStringLiteral("%1").arg(value);
}

QString logSafePath(const QString& path) {
    QString out;
    out.reserve(path.size());
    for (const QChar c : path) {
        if (!needsEscape(c)) {
            out.append(c);
            continue;
        }
        switch (c.unicode()) {
            case '\n':
                out.append(QLatin1String("\\n"));
                break;
            case '\r':
                out.append(QLatin1String("\\r"));
                break;
            case '\t':
                out.append(QLatin1String("\\t"));
                break;
            default:
                out.append(c.unicode() < 0x100
                               ? QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'))
                               : QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0')));
                break;
        }
    }
    return out;
}

std::string formatTaskLogText(const std::string& text, const std::wstring& path, const qint64& id) {
    return QString::fromStdString(text).arg(logSafePath(ToQstr(path)), int64ToQString(id)).toStdString();
}

std::string formatTaskLogText2(const std::string& text, const std::wstring& path, const qint64& id,
                               const std::wstring& path2) {
    return QString::fromStdString(text)
        .arg(logSafePath(ToQstr(path)), int64ToQString(id), logSafePath(ToQstr(path2)))
        .toStdString();
}

void logTask(const TaskLogLine& line, const std::wstring& path, const qint64& id) {
    kdLog::sLog(kCategory, line.priority, formatTaskLogText(line.text, path, id));
}

void logTask2(const TaskLogLine& line, const std::wstring& path, const qint64& id,
              const std::wstring& path2) {
    kdLog::sLog(kCategory, line.priority, formatTaskLogText2(line.text, path, id, path2));
}
