#pragma once

class QCoreApplication;

namespace tervio {

// Qt's own texts (the buttons of message boxes, the folder dialog, the wizard's buttons) in the
// client's language, Simplified Chinese, from Qt's translations (Debian: qttranslations5-l10n).
// False when they are not installed: Qt's texts then stay English.
bool installQtTranslations(QCoreApplication& app);

}  // namespace tervio
