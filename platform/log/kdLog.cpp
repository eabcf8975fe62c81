/*
 * Formats log lines, clears them of secrets and hands them to log4cpp, whose root category passes
 * them to a rolling file, to in-memory captures, or to both. The text helpers all end in log(),
 * which drops disabled priorities first and redacts before any appender sees the text. Changes to
 * the root category's appenders and threshold are serialized by one mutex, which logging itself
 * does not take. Until initialize() has run, this code attaches no file.
 */
#include "platform/log/kdLog.h"

#include <sys/stat.h>
#include <unistd.h>
#include <log4cpp/AppenderSkeleton.hh>
#include <log4cpp/Category.hh>
#include <log4cpp/Layout.hh>
#include <log4cpp/Priority.hh>
#include <log4cpp/RollingFileAppender.hh>

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <string>

#include "platform/log/kdSecrets.h"

namespace kdLog {

namespace {

constexpr size_t kMaxFileSize = 10 * 1024 * 1024;

// A function-local static is built on first use, so the mutex is also ready for callers that run
// during static initialization.
std::mutex& setupMutex() {
    static std::mutex m;
    return m;
}

// The lines of the log file as log4cpp's pattern "%d{%Y-%m-%d %H:%M:%S,%l} [%t] %-5p %c: %m%n"
// writes them ("2026-01-02 03:04:05,006 [139…] INFO  kdsync: …"), without that pattern's general
// machinery on every line: the date is formatted once a second per thread.
class LineLayout : public log4cpp::Layout {
public:
    std::string format(const log4cpp::LoggingEvent& event) override {
        struct Date {
            time_t second = -1;
            char text[32] = {};
        };
        // One cache per thread needs no lock. The start value -1 differs from the second of any
        // current event, so the first line formats the date.
        thread_local Date date;
        const time_t second = event.timeStamp.getSeconds();
        if (second != date.second) {
            struct tm local {};
            localtime_r(&second, &local);
            if (strftime(date.text, sizeof date.text, "%Y-%m-%d %H:%M:%S", &local) == 0)
                date.text[0] = '\0';
            date.second = second;
        }
        char millis[8];
        // The remainder keeps the number to three digits, so the text (",006 [") fits the buffer
        // with its terminator.
        std::snprintf(millis, sizeof millis, ",%03d [", event.timeStamp.getMilliSeconds() % 1000);
        const std::string& priority = log4cpp::Priority::getPriorityName(event.priority);
        std::string line;
        line.reserve(64 + event.threadName.size() + event.categoryName.size() + event.message.size());
        line.append(date.text).append(millis).append(event.threadName).append("] ").append(priority);
        // Pads to five characters, as %-5p does: "INFO" gets one blank here and the separating one
        // below.
        if (priority.size() < 5)
            line.append(5 - priority.size(), ' ');
        line.append(" ").append(event.categoryName).append(": ").append(event.message).append("\n");
        return line;
    }
};

// log4cpp's rolling file asks the system for the file's size after every line; this one counts
// what it wrote and asks only when the count reaches the limit, so that a file another writer
// grew or that was cut meanwhile still rolls over at its real size.
class RollingLogFile : public log4cpp::RollingFileAppender {
public:
    using log4cpp::RollingFileAppender::RollingFileAppender;

    // The reopened file may be another one or have another length, so the old count no longer
    // holds.
    bool reopen() override {
        m_size = -1;
        return log4cpp::RollingFileAppender::reopen();
    }

protected:
    void _append(const log4cpp::LoggingEvent& event) override {
        const std::string line = _getLayout().format(event);
        // Seeking to the end returns the file's size. If that fails, m_size stays negative and the
        // next line asks again.
        if (m_size < 0)
            m_size = ::lseek(_fd, 0, SEEK_END);
        const ssize_t written = ::write(_fd, line.data(), line.size());
        if (written > 0 && m_size >= 0)
            m_size += written;
        // With the limit at 10485760, a count of 10485750 plus a line of 80 bytes goes on to the
        // check of the real size; an unknown size does so too.
        if (m_size >= 0 && static_cast<size_t>(m_size) < _maxFileSize)
            return;
        // The real size replaces the count. If the file was cut meanwhile, it is below the limit
        // and counting goes on from there without a rollover.
        m_size = ::lseek(_fd, 0, SEEK_END);
        if (m_size >= 0 && static_cast<size_t>(m_size) >= _maxFileSize) {
            rollOver();
            m_size = -1;
        }
    }

private:
    off_t m_size = -1;  // bytes in the file as far as this appender knows; -1: ask the system
};

// Lower numbers are more severe. A value in between goes to the next less severe level: 500
// becomes INFO.
int toLog4cppPriority(int priority) {
    // 300/400/600/700 are log4cpp's ERROR/WARN/INFO/DEBUG; anything else is clamped.
    if (priority <= 300)
        return log4cpp::Priority::ERROR;
    if (priority <= 400)
        return log4cpp::Priority::WARN;
    if (priority <= 600)
        return log4cpp::Priority::INFO;
    return log4cpp::Priority::DEBUG;
}

}  // namespace

// Formats in two passes, one to measure and one to write, so a message has no fixed length limit.
// A null category logs to the root category. If formatting fails, the message is empty but still
// logged.
void log(const char* category, int priority, const char* format, ...) {
    log4cpp::Category& cat = log4cpp::Category::getInstance(category ? category : "");
    const int p = toLog4cppPriority(priority);
    if (!cat.isPriorityEnabled(p))
        return;
    va_list args;
    va_start(args, format);
    // The measuring pass uses up args, so the second pass needs its own copy, taken before the
    // first.
    va_list again;
    va_copy(again, args);
    const int size = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string text(size > 0 ? static_cast<size_t>(size) : 0, '\0');
    if (size > 0) {
        // The extra byte is the terminating null, which lands on the string's own terminator.
        std::vsnprintf(&text[0], text.size() + 1, format, again);
    }
    va_end(again);
    // No secret the client holds, and no value of a pair whose key names one, reaches a line.
    const QByteArray clean = redactSecrets(QByteArray::fromStdString(text));
    cat.log(p, clean.toStdString());
}

void sLog(const char* category, int priority, const std::string& text) {
    // The text is an argument and not the format, so percent signs in it stay as they are. Texts
    // under 40 bytes are padded with blanks on the right; longer ones are not cut.
    log(category, priority, "%s%s%-40s", "", "", text.c_str());
}

void logText(const char* category, int priority, const QString& text) {
    sLog(category, priority, text.toStdString());
}

// Works on UTF-16 units; surrogate halves are not control characters, so characters outside the
// basic plane pass intact. A backslash already in the text is not escaped.
QString escapeControls(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        const QChar::Category cat = c.category();
        if (cat != QChar::Other_Control && cat != QChar::Separator_Line &&
            cat != QChar::Separator_Paragraph) {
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

QString defaultLogDir() {
    QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (base.isEmpty())
        base = QDir::homePath() + "/.local/share";
    return base + "/tervio/logs";
}

// The mode is set by chmod after mkpath, so a folder that already existed is narrowed to 0700 as
// well.
bool initialize(const QString& dirIn) {
    const QString dir = dirIn.isEmpty() ? defaultLogDir() : dirIn;
    if (!QDir().mkpath(dir))
        return false;
    ::chmod(QFile::encodeName(dir).constData(), 0700);
    const std::string file = QFile::encodeName(dir + "/tervio.log").toStdString();

    std::lock_guard<std::mutex> lock(setupMutex());
    log4cpp::Category& root = log4cpp::Category::getRoot();
    auto* appender = new RollingLogFile("file", file, kMaxFileSize, 5, true, 0600);
    appender->setLayout(new LineLayout());
    // The appender is looked up by name, so a repeated call replaces the earlier file instead of
    // writing each line twice.
    root.removeAppender(root.getAppender("file"));
    root.addAppender(appender);  // the category owns the appender
    // Only a looser threshold is brought to INFO; a stricter one such as WARN stays. To get debug
    // lines, call setThreshold(700) after initialize, since an earlier call is undone here.
    if (root.getPriority() == log4cpp::Priority::NOTSET || root.getPriority() > log4cpp::Priority::INFO)
        root.setPriority(log4cpp::Priority::INFO);
    return true;
}

void setThreshold(int priority) {
    std::lock_guard<std::mutex> lock(setupMutex());
    log4cpp::Category::getRoot().setPriority(toLog4cppPriority(priority));
}

class MemoryCapture::Appender : public log4cpp::AppenderSkeleton {
public:
    explicit Appender(const std::string& name) : AppenderSkeleton(name) {}
    void close() override {}
    bool requiresLayout() const override { return false; }
    // The appender is handed ownership of the layout but has no use for it, so it deletes it at
    // once.
    void setLayout(log4cpp::Layout* layout) override { delete layout; }

    std::vector<Line> lines() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.clear();
    }

protected:
    // Lines may arrive from several threads while a test reads, hence the appender's own mutex.
    // Lines from log() are stored already redacted and with the clamped priority.
    void _append(const log4cpp::LoggingEvent& event) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.push_back(Line{event.categoryName, event.priority, event.message});
    }

private:
    mutable std::mutex m_mutex;
    std::vector<Line> m_lines;
};

MemoryCapture::MemoryCapture() {
    static std::atomic<int> counter{0};
    // The counter gives each capture a name of its own, so several can be attached at once.
    m_appender = new Appender("memory-capture-" + std::to_string(counter++));
    std::lock_guard<std::mutex> lock(setupMutex());
    log4cpp::Category& root = log4cpp::Category::getRoot();
    root.setPriority(log4cpp::Priority::DEBUG);
    root.addAppender(m_appender);
}

// The capture must not be used from another thread at this point: m_appender is gone after the
// removal.
MemoryCapture::~MemoryCapture() {
    std::lock_guard<std::mutex> lock(setupMutex());
    log4cpp::Category::getRoot().removeAppender(m_appender);  // deletes it
}

std::vector<Line> MemoryCapture::lines() const {
    return m_appender->lines();
}

// Searches a copy, so logging is not held up meanwhile. The category must match exactly, the
// needle anywhere in the message and case-sensitively; blanks padded on by sLog therefore do not
// matter.
bool MemoryCapture::contains(const std::string& needle, const std::string& category) const {
    const auto all = lines();
    return std::any_of(all.begin(), all.end(), [&](const Line& l) {
        return (category.empty() || l.category == category) && l.message.find(needle) != std::string::npos;
    });
}

void MemoryCapture::clear() {
    m_appender->clear();
}

}  // namespace kdLog
