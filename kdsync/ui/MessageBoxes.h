#pragma once

#include <QMessageBox>
#include <QString>

#include "kdsync/kdsync_global.h"

// A two-button question: 0 when |firstButton| was chosen, 1 for |secondButton|, Escape and the
// close button.
KDSYNC_EXPORT int showQuestionBox(const QString& title, const QString& text, const QString& firstButton,
                                  const QString& secondButton);
