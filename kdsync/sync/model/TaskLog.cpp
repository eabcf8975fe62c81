/*
 * Turns a fixed task text into a finished log line and writes it. logTask and logTask2 have the
 * text formatted first, then pass it on with the line's own priority.
 */
#include "kdsync/sync/model/TaskLog.h"

#include "kdutils/Conversions.h"

namespace {

const char kCategory[] = "kdsync";

}  // namespace

QString int64ToQString(const qint64& value) {
    return QStringLiteral("%1").arg(value);
}

std::string formatTaskLogText(const std::string& text, const std::wstring& path, const qint64& id) {
    // The arg() with several strings fills all places at once: path "a%2" and id 7 turn "%1( %2 )"
    // into "a%2( 7 )", where chained calls would give "a7( 7 )".
    return QString::fromStdString(text)
        .arg(kdLog::escapeControls(ToQstr(path)), int64ToQString(id))
        .toStdString();
}

std::string formatTaskLogText2(const std::string& text, const std::wstring& path, const qint64& id,
                               const std::wstring& path2) {
    return QString::fromStdString(text)
        .arg(kdLog::escapeControls(ToQstr(path)), int64ToQString(id), kdLog::escapeControls(ToQstr(path2)))
        .toStdString();
}

void logTask(const TaskLogLine& line, const std::wstring& path, const qint64& id) {
    kdLog::sLog(kCategory, line.priority, formatTaskLogText(line.text, path, id));
}

void logTask2(const TaskLogLine& line, const std::wstring& path, const qint64& id,
              const std::wstring& path2) {
    kdLog::sLog(kCategory, line.priority, formatTaskLogText2(line.text, path, id, path2));
}
