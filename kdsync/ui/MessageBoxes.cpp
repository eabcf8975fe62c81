#include "kdsync/ui/MessageBoxes.h"

#include <QPushButton>

#include "kdsync/core/tray/TrayArtwork.h"

int showQuestionBox(const QString& title, const QString& text, const QString& firstButton,
                    const QString& secondButton) {
    QMessageBox box;
    box.setWindowTitle(title);
    box.setText(text);
    box.setWindowIcon(TrayArtwork::icon(QStringLiteral("logo.png")));
    QPushButton* first = box.addButton(firstButton, QMessageBox::AcceptRole);
    box.addButton(secondButton, QMessageBox::RejectRole);
    box.exec();
    // Escape and the close button choose the reject-role button.
    return box.clickedButton() == first ? 0 : 1;
}

bool showMessageBox(const QString& title, const QString& text, QMessageBox::Icon icon, const QString& yesText,
                    const QString& noText) {
    QMessageBox box;
    box.setWindowTitle(title);
    box.setText(text);
    box.setIcon(icon);
    box.setWindowIcon(TrayArtwork::icon(QStringLiteral("logo.png")));
    QPushButton* yes = box.addButton(yesText, QMessageBox::YesRole);
    box.addButton(noText, QMessageBox::NoRole);
    box.exec();
    return box.clickedButton() == yes;
}
