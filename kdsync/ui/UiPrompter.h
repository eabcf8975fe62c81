#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include "kdsync/kdsync_global.h"

class QWidget;

// The questions the client asks the user, so that windows can be driven without a person in
// tests.
class KDSYNC_EXPORT UiPrompter {
public:
    virtual ~UiPrompter();
    virtual void info(const QString& title, const QString& text) = 0;
    virtual void warning(const QString& title, const QString& text) = 0;
    // 0: firstButton, 1: secondButton (also Escape and the close button).
    virtual int question(const QString& title, const QString& text, const QString& firstButton,
                         const QString& secondButton) = 0;
    // A folder chosen by the user; empty when cancelled.
    virtual QString chooseFolder(const QString& title, const QString& startFolder) = 0;
};

// Qt's message boxes and Qt's own folder dialog (not the platform's).
class KDSYNC_EXPORT QtUiPrompter : public UiPrompter {
public:
    explicit QtUiPrompter(QWidget* parent = nullptr) : m_parent(parent) {}
    void info(const QString& title, const QString& text) override;
    void warning(const QString& title, const QString& text) override;
    int question(const QString& title, const QString& text, const QString& firstButton,
                 const QString& secondButton) override;
    QString chooseFolder(const QString& title, const QString& startFolder) override;

private:
    QWidget* m_parent;
};

// Answers from a script and records what was asked. For tests.
class KDSYNC_EXPORT ScriptedUiPrompter : public UiPrompter {
public:
    struct Prompt {
        QString kind;  // "info", "warning", "question", "chooseFolder"
        QString title;
        QString text;
    };

    void info(const QString& title, const QString& text) override;
    void warning(const QString& title, const QString& text) override;
    // The next scripted answer; 1 (the second button) when the script is used up.
    int question(const QString& title, const QString& text, const QString& firstButton,
                 const QString& secondButton) override;
    // The next scripted folder; empty (cancelled) when the script is used up.
    QString chooseFolder(const QString& title, const QString& startFolder) override;

    void addAnswer(int answer) { m_answers.append(answer); }
    void addFolder(const QString& folder) { m_folders.append(folder); }
    QList<Prompt> prompts() const { return m_prompts; }

private:
    QList<int> m_answers;
    QStringList m_folders;
    QList<Prompt> m_prompts;
};
