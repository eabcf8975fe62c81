#pragma once

#include <QMessageBox>
#include <QString>
#include <functional>

#include "kdsync/kdsync_global.h"

// A two-button question: 0 when |firstButton| was chosen, 1 for |secondButton|, Escape and the
// close button.
KDSYNC_EXPORT int showQuestionBox(const QString& title, const QString& text, const QString& firstButton,
                                  const QString& secondButton);

// The property that marks a question box opened without a modal loop (screen sharing's boxes
// carry it too): closeOpenQuestionBoxes finds them by it.
inline constexpr char kQuestionBoxProperty[] = "kdQuestionBox";

// The same question, shown without waiting: no nested event loop runs. |firstButton| is the
// default button (Enter). |answered| gets 0 for
// |firstButton|, 1 for |secondButton| and UiPrompter::kClosed when the box was closed without a
// choice (Escape, the close button, closeOpenQuestionBoxes), later, from the event loop (never
// inside this call), and not at all when |context| has gone by then; the box closes when
// |context| goes. The box deletes itself when closed. Returns the box (shown).
KDSYNC_EXPORT QMessageBox* openQuestionBox(const QString& title, const QString& text,
                                           const QString& firstButton, const QString& secondButton,
                                           QObject* context, std::function<void(int)> answered,
                                           QWidget* parent = nullptr);

// A notice with one OK button, shown without waiting.
KDSYNC_EXPORT QMessageBox* openNoticeBox(const QString& title, const QString& text, QMessageBox::Icon icon,
                                         QWidget* parent = nullptr);

// Closes every question box that is still open, each without a choice (as Escape does); the
// number closed. The client's end calls it, so that no open question keeps it alive.
KDSYNC_EXPORT int closeOpenQuestionBoxes();
