/*
 * Builds message boxes with a shared title, text and window icon, in a blocking and a non-blocking
 * form. The blocking question runs its own event loop and returns the choice directly. The
 * non-blocking boxes return at once, delete themselves on close and carry a marker property, by
 * which one call can later find and close those still showing. A non-blocking question passes its
 * answer to a callback through the event queue.
 */
#include "kdsync/ui/MessageBoxes.h"

#include <QApplication>
#include <QPointer>
#include <QPushButton>

#include "kdsync/core/tray/TrayArtwork.h"
#include "kdsync/ui/UiPrompter.h"

namespace {

void prepare(QMessageBox& box, const QString& title, const QString& text) {
    box.setWindowTitle(title);
    box.setText(text);
    box.setWindowIcon(TrayArtwork::icon(QStringLiteral("logo.png")));
}

}  // namespace

int showQuestionBox(const QString& title, const QString& text, const QString& firstButton,
                    const QString& secondButton) {
    QMessageBox box;
    prepare(box, title, text);
    QPushButton* first = box.addButton(firstButton, QMessageBox::AcceptRole);
    box.addButton(secondButton, QMessageBox::RejectRole);
    box.exec();
    // Escape and the close button choose the reject-role button.
    return box.clickedButton() == first ? 0 : 1;
}

QMessageBox* openQuestionBox(const QString& title, const QString& text, const QString& firstButton,
                             const QString& secondButton, QObject* context, std::function<void(int)> answered,
                             QWidget* parent) {
    auto* box = new QMessageBox(parent);
    prepare(*box, title, text);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::NonModal);
    box->setProperty(kQuestionBoxProperty, true);
    QPushButton* first = box->addButton(firstButton, QMessageBox::AcceptRole);
    QPushButton* second = box->addButton(secondButton, QMessageBox::RejectRole);
    box->setDefaultButton(first);
    // Escape and the close button choose neither answer: they take a button nobody sees.
    QPushButton* none = box->addButton(QMessageBox::Cancel);
    // Without this explicit escape button Qt would take the only reject-role button, and Escape
    // would count as answer 1 instead of kClosed.
    none->hide();
    box->setEscapeButton(none);
    // With no context the application object receives the signal, so the answer still arrives.
    QObject* receiver = context ? context : QCoreApplication::instance();
    QPointer<QObject> guard(receiver);
    QObject::connect(box, &QDialog::finished, receiver, [box, first, second, guard, answered]() {
        const QAbstractButton* clicked = box->clickedButton();
        // After reject() no button was clicked, so the null pointer matches neither button and
        // gives kClosed.
        const int answer = clicked == first ? 0 : clicked == second ? 1 : UiPrompter::kClosed;
        // Answered once the box has closed, from the event loop.
        QMetaObject::invokeMethod(
            guard.data(),
            [guard, answered, answer]() {
                // The box may already be deleted here, so the lambda uses only the captured
                // answer.
                if (guard && answered) {
                    answered(answer);
                }
            },
            Qt::QueuedConnection);
    });
    if (context) {
        // Nobody is left to take the answer: the question goes.
        QObject::connect(context, &QObject::destroyed, box, &QWidget::close);
    }
    box->show();
    box->raise();
    box->activateWindow();
    return box;
}

QMessageBox* openNoticeBox(const QString& title, const QString& text, QMessageBox::Icon icon,
                           QWidget* parent) {
    auto* box = new QMessageBox(parent);
    prepare(*box, title, text);
    box->setIcon(icon);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::NonModal);
    // The marker makes closeOpenQuestionBoxes close and count notices too.
    box->setProperty(kQuestionBoxProperty, true);
    box->addButton(QMessageBox::Ok);
    box->show();
    box->raise();
    return box;
}

int closeOpenQuestionBoxes() {
    int closed = 0;
    const QWidgetList windows = QApplication::topLevelWidgets();
    for (QWidget* w : windows) {
        auto* box = qobject_cast<QMessageBox*>(w);
        // A box that has closed but still awaits deletion is hidden, so it is not counted again.
        if (box && box->property(kQuestionBoxProperty).toBool() && box->isVisible()) {
            box->reject();
            ++closed;
        }
    }
    return closed;
}
