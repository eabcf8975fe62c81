#include "kdsync/ui/UiPrompter.h"

#include <QFileDialog>
#include <QMessageBox>

#include "kdsync/ui/MessageBoxes.h"

UiPrompter::~UiPrompter() = default;

void QtUiPrompter::info(const QString& title, const QString& text) {
    QMessageBox::information(m_parent, title, text);
}

void QtUiPrompter::warning(const QString& title, const QString& text) {
    QMessageBox::warning(m_parent, title, text);
}

int QtUiPrompter::question(const QString& title, const QString& text, const QString& firstButton,
                           const QString& secondButton) {
    return showQuestionBox(title, text, firstButton, secondButton);
}

QString QtUiPrompter::chooseFolder(const QString& title, const QString& startFolder) {
    return QFileDialog::getExistingDirectory(m_parent, title, startFolder,
                                             QFileDialog::ShowDirsOnly | QFileDialog::DontUseNativeDialog);
}

void ScriptedUiPrompter::info(const QString& title, const QString& text) {
    m_prompts.append(Prompt{QStringLiteral("info"), title, text});
}

void ScriptedUiPrompter::warning(const QString& title, const QString& text) {
    m_prompts.append(Prompt{QStringLiteral("warning"), title, text});
}

int ScriptedUiPrompter::question(const QString& title, const QString& text, const QString& /*firstButton*/,
                                 const QString& /*secondButton*/) {
    m_prompts.append(Prompt{QStringLiteral("question"), title, text});
    return m_answers.isEmpty() ? 1 : m_answers.takeFirst();
}

QString ScriptedUiPrompter::chooseFolder(const QString& title, const QString& startFolder) {
    m_prompts.append(Prompt{QStringLiteral("chooseFolder"), title, startFolder});
    return m_folders.isEmpty() ? QString() : m_folders.takeFirst();
}
