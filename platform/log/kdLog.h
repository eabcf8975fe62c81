#pragma once

#include <QString>
#include <mutex>
#include <string>
#include <vector>

#include "platform/platform_global.h"

// Logging facade over log4cpp. Callers pass a category (the module's name), a priority and a
// printf format; the system's lines use the format "%s%s%-40s" with two empty strings and the
// message text. Every line is cleared of the secrets the client holds and of the values of pairs
// whose key names a secret before it is written (kdSecrets.h).
namespace kdLog {

enum Priority : int {
    KD_ERROR = 300,
    KD_WARN = 400,
    KD_INFO = 600,
    KD_DEBUG = 700,
};

KDPLATFORM_EXPORT void log(const char* category, int priority, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Logs one ready-made 8-bit text with the standard format.
KDPLATFORM_EXPORT void sLog(const char* category, int priority, const std::string& text);

// Convenience for the standard format with a QString message (UTF-8 in the log).
KDPLATFORM_EXPORT void logText(const char* category, int priority, const QString& text);

// |text| fit to be put into a log line: control characters and line and paragraph separators
// escaped ("\n", "\r", "\t", "\x01", "\u2028"), everything else unchanged. Names and other
// outside texts go through it, so that they cannot break or forge a line.
KDPLATFORM_EXPORT QString escapeControls(const QString& text);

// The per-user log folder: $XDG_DATA_HOME/tervio/logs (created with mode 0700).
KDPLATFORM_EXPORT QString defaultLogDir();

// Sends every line to a rolling file "tervio.log" in |dir| (default: defaultLogDir()).
// The file is created with mode 0600. Returns false when the folder cannot be made.
KDPLATFORM_EXPORT bool initialize(const QString& dir = QString());

// Lowest priority that still reaches the appenders (700 lets every line through).
KDPLATFORM_EXPORT void setThreshold(int priority);

struct Line {
    std::string category;
    int priority = 0;
    std::string message;
};

// Captures every line logged while it lives; for tests that assert on log lines.
class KDPLATFORM_EXPORT MemoryCapture {
public:
    MemoryCapture();
    ~MemoryCapture();
    MemoryCapture(const MemoryCapture&) = delete;
    MemoryCapture& operator=(const MemoryCapture&) = delete;

    std::vector<Line> lines() const;
    // True when some captured line of |category| (any when empty) contains |needle|.
    bool contains(const std::string& needle, const std::string& category = std::string()) const;
    void clear();

private:
    class Appender;
    Appender* m_appender;  // owned by log4cpp's root category while attached
};

}  // namespace kdLog
