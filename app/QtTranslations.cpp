/*
 * Loads Qt's Chinese base translation from Qt's own translations folder and installs it in the
 * application, or logs a warning and returns false when none loads.
 */
#include "QtTranslations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

#include "platform/log/kdLog.h"

namespace tervio {

bool installQtTranslations(QCoreApplication& app) {
    // Owned by the application: it stays installed for the application's whole life.
    auto* translator = new QTranslator(&app);
    const QString folder = QLibraryInfo::location(QLibraryInfo::TranslationsPath);
    // The locale is fixed, whatever the system's; load() also tries less specific file names.
    if (!translator->load(QLocale(QLocale::Chinese, QLocale::China), QStringLiteral("qtbase"),
                          QStringLiteral("_"), folder)) {
        kdLog::logText("kdsync", kdLog::KD_WARN, QStringLiteral("未找到Qt的中文翻译：%1").arg(folder));
        delete translator;
        return false;
    }
    return app.installTranslator(translator);
}

}  // namespace tervio
