#pragma once

// The command line of the host program: its options, the usage text and the exit statuses.

#include <QString>
#include <QStringList>

#include "kdsync/core/login/PlainLoginUi.h"

namespace tervio {

// Exit statuses of the program (the usage text lists them).
enum ExitStatus {
    kExitOk = 0,           // ended normally, or handed over to the running instance
    kExitCannotStart = 1,  // data folder, configuration or instance socket unusable
    kExitUsage = 2,        // unusable command line
    kExitLoginFailed = 3,  // the login without a desktop failed; the reason went to stderr
};

struct Options {
    int delayMs = 0;
    QString dataDir;
    QString address;
    // "remove" or "keep": the answer to held deletions, handed to the running instance.
    QString heldDeletions;
    PlainLoginUi::Settings login;
};

enum class ParseResult { Run, Help, Version, Error };

// Parses |args| (the program's name first, as main() received them, before the application takes
// Qt's own options out); the environment gives the defaults of the login settings and the data
// folder. The one parse of the command line: it answers the usage text, the version and an
// unusable command line without a display. Error: |error| tells why.
ParseResult parseArguments(const QStringList& args, Options& options, QString* error);

QString usageText();
// The message that hands the answer |answer| ("remove" or "keep") to the running instance.
QString heldDeletionsMessage(const QString& answer);
QString versionText();

}  // namespace tervio
