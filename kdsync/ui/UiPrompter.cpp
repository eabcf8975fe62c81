/*
 * Puts prompts to the user in two ways: through Qt's message boxes and folder dialog, or from
 * scripted lists that also record what was asked. In the scripted form question and ask draw on
 * the same list of answers, so the order of the calls decides which of them gets which answer.
 * Answers to a scripted ask pass through deliver, which queues them on the event loop, so a test
 * has to run the loop before it sees the callback.
 */
#include "kdsync/ui/UiPrompter.h"

#include <QCoreApplication>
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

void QtUiPrompter::ask(const QString& title, const QString& text, const QString& firstButton,
                       const QString& secondButton, QObject* context, std::function<void(int)> answered) {
    openQuestionBox(title, text, firstButton, secondButton, context, std::move(answered), m_parent);
}

void QtUiPrompter::notice(const QString& title, const QString& text) {
    openNoticeBox(title, text, QMessageBox::Warning, m_parent);
}

void QtUiPrompter::closeQuestions() {
    closeOpenQuestionBoxes();
}

QString QtUiPrompter::chooseFolder(const QString& title, const QString& startFolder) {
    return QFileDialog::getExistingDirectory(m_parent, title, startFolder,
                                             QFileDialog::ShowDirsOnly | QFileDialog::DontUseNativeDialog);
}

void ScriptedUiPrompter::info(const QString& title, const QString& text) {
    m_prompts.append(Prompt{QStringLiteral("info"), title, text, {}});
}

void ScriptedUiPrompter::warning(const QString& title, const QString& text) {
    m_prompts.append(Prompt{QStringLiteral("warning"), title, text, {}});
}

int ScriptedUiPrompter::question(const QString& title, const QString& text, const QString& /*firstButton*/,
                                 const QString& /*secondButton*/) {
    m_prompts.append(Prompt{QStringLiteral("question"), title, text, {}});
    // Takes the oldest scripted answer: with only 0 in the list, two questions get 0 and then 1.
    return m_answers.isEmpty() ? 1 : m_answers.takeFirst();
}

QString ScriptedUiPrompter::chooseFolder(const QString& title, const QString& startFolder) {
    m_prompts.append(Prompt{QStringLiteral("chooseFolder"), title, startFolder, {}});
    return m_folders.isEmpty() ? QString() : m_folders.takeFirst();
}

void ScriptedUiPrompter::ask(const QString& title, const QString& text, const QString& firstButton,
                             const QString& secondButton, QObject* context,
                             std::function<void(int)> answered) {
    m_prompts.append(Prompt{QStringLiteral("question"), title, text, {firstButton, secondButton}});
    // The application object stands in for a missing context, so that a null context in deliver
    // means one that has been destroyed, not one that was never given.
    Open question{QPointer<QObject>(context ? context : QCoreApplication::instance()), std::move(answered)};
    // A held question takes nothing from m_answers; its answer comes from answerOpen or
    // closeQuestions.
    if (m_hold) {
        m_open.append(question);
        return;
    }
    deliver(question, m_answers.isEmpty() ? 1 : m_answers.takeFirst());
}

void ScriptedUiPrompter::notice(const QString& title, const QString& text) {
    m_prompts.append(Prompt{QStringLiteral("notice"), title, text, {}});
}

void ScriptedUiPrompter::closeQuestions() {
    // Each question leaves the list before it is delivered, and its callback runs only later, so a
    // callback cannot disturb this loop. A question whose context has gone is counted too, though
    // nothing is delivered for it.
    while (!m_open.isEmpty()) {
        deliver(m_open.takeFirst(), kClosed);
        ++m_closed;
    }
}

bool ScriptedUiPrompter::answerOpen(int answer) {
    if (m_open.isEmpty()) {
        return false;
    }
    deliver(m_open.takeFirst(), answer);
    return true;
}

void ScriptedUiPrompter::deliver(const Open& question, int answer) {
    if (!question.context) {
        return;
    }
    // Like a person's answer: from the event loop, after the call that asked has returned.
    const QPointer<QObject> context = question.context;
    const std::function<void(int)> answered = question.answered;
    // The context is the receiver, so Qt drops the queued call if the context is destroyed first.
    QMetaObject::invokeMethod(
        context.data(),
        [context, answered, answer]() {
            // An empty std::function throws when called, so a question asked without a callback
            // ends here.
            if (context && answered) {
                answered(answer);
            }
        },
        Qt::QueuedConnection);
}
