#include "kdsync/ui/MessageBoxes.h"

#include <QPushButton>

#include "kdsync/core/tray/TrayArtwork.h"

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
