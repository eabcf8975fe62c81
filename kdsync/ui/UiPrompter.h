#pragma once

#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <functional>

#include "kdsync/kdsync_global.h"

class QObject;
class QWidget;

// The questions the client asks the user, so that windows can be driven without a person in
// tests.
class KDSYNC_EXPORT UiPrompter {
public:
    // The answer of ask() to a question closed without a choice (Escape, the close button,
    // closeQuestions): neither button was chosen.
    static constexpr int kClosed = 2;

    virtual ~UiPrompter();
    virtual void info(const QString& title, const QString& text) = 0;
    virtual void warning(const QString& title, const QString& text) = 0;
    // 0: firstButton, 1: secondButton (also Escape and the close button).
    virtual int question(const QString& title, const QString& text, const QString& firstButton,
                         const QString& secondButton) = 0;
    // A folder chosen by the user; empty when cancelled.
    virtual QString chooseFolder(const QString& title, const QString& startFolder) = 0;

    // The question of question(), asked without waiting: no nested event loop runs inside the
    // call, so that it may be asked from a slot of a socket, a timer or a worker. |firstButton|
    // is the default one (Enter chooses it): the safe answer goes there. |answered| gets
    // 0 or 1 later, from the event loop (kClosed when the question is closed without a choice,
    // or by closeQuestions), and not at all when |context| has gone by then; a question still
    // open when |context| goes is closed.
    virtual void ask(const QString& title, const QString& text, const QString& firstButton,
                     const QString& secondButton, QObject* context, std::function<void(int)> answered) = 0;
    // A warning shown without waiting.
    virtual void notice(const QString& title, const QString& text) = 0;
    // Closes the questions of ask() still open (each answered with kClosed). The client's end
    // calls it.
    virtual void closeQuestions() = 0;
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
    void ask(const QString& title, const QString& text, const QString& firstButton,
             const QString& secondButton, QObject* context, std::function<void(int)> answered) override;
    void notice(const QString& title, const QString& text) override;
    void closeQuestions() override;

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
        QStringList buttons;  // of ask(): the first one is the default
    };

    void info(const QString& title, const QString& text) override;
    void warning(const QString& title, const QString& text) override;
    // The next scripted answer; 1 (the second button) when the script is used up.
    int question(const QString& title, const QString& text, const QString& firstButton,
                 const QString& secondButton) override;
    // The next scripted folder; empty (cancelled) when the script is used up.
    QString chooseFolder(const QString& title, const QString& startFolder) override;
    // Recorded as "question"; answered with the next scripted answer from the event loop, or,
    // while questions are held, kept open until answerOpen or closeQuestions.
    void ask(const QString& title, const QString& text, const QString& firstButton,
             const QString& secondButton, QObject* context, std::function<void(int)> answered) override;
    // Recorded as "notice".
    void notice(const QString& title, const QString& text) override;
    void closeQuestions() override;

    void addAnswer(int answer) { m_answers.append(answer); }
    void addFolder(const QString& folder) { m_folders.append(folder); }
    QList<Prompt> prompts() const { return m_prompts; }
    // Questions of ask() stay open (as a person who has not answered yet).
    void holdQuestions(bool hold) { m_hold = hold; }
    int openQuestions() const { return m_open.size(); }
    // Answers the oldest open question; false when none is open.
    bool answerOpen(int answer);
    // How many questions closeQuestions closed.
    int closedQuestions() const { return m_closed; }

private:
    struct Open {
        QPointer<QObject> context;
        std::function<void(int)> answered;
    };
    static void deliver(const Open& question, int answer);

    QList<int> m_answers;
    QStringList m_folders;
    QList<Prompt> m_prompts;
    bool m_hold = false;
    QList<Open> m_open;
    int m_closed = 0;
};
