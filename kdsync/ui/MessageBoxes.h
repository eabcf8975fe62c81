#pragma once

#include <QMessageBox>
#include <QString>

#include "kdsync/kdsync_global.h"

// A two-button question: 0 when |firstButton| was chosen, 1 for |secondButton|, Escape and the
// close button.
KDSYNC_EXPORT int showQuestionBox(const QString& title, const QString& text, const QString& firstButton,
                                  const QString& secondButton);

// A yes/no message box with the given icon: true when |yesText| was clicked.
KDSYNC_EXPORT bool showMessageBox(const QString& title, const QString& text, QMessageBox::Icon icon,
                                  const QString& yesText, const QString& noText);
