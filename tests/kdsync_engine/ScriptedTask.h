/*
 * Lets a test play the task side of the processor: a step logs itself, notes the scripted errno
 * and answers from the list set for that step. The setters return the task, so a script can be
 * chained onto its construction. Each of the three answer lists has its own position. The log is
 * held by reference and must outlive the tasks, because the destructor writes to it as well. The
 * folder variant adds the record needed for batching.
 */
#pragma once

// A task whose answers the test scripts, recording every call of the processor in a shared log
// ("name:call"), its deletion included.

#include <QString>
#include <QStringList>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "kdsync/sync/model/ITask.h"
#include "kdsync/sync/model/LocalFailure.h"
#include "kdsync/sync/run/UpAddDirsTask.h"
#include "kdutils/ThreadHandoff.h"

namespace kdtest {

// Can be filled from several threads. The queries work on the snapshot from entries(), so the
// mutex is held only for the copy and is not taken twice by one thread, which std::mutex does not
// allow.
class CallLog {
public:
    void add(const QString& entry) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_entries << entry;
    }
    QStringList entries() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_entries;
    }
    int count(const QString& entry) const { return entries().count(entry); }
    // The entries of one task, without its name.
    QStringList of(const QString& name) const {
        QStringList out;
        for (const QString& e : entries()) {
            // The colon belongs to the prefix: without it, asking for "a" would also return the
            // entries of a task named "ab". The mid() below skips the name and the colon, so
            // "a:OnFailed" becomes "OnFailed".
            if (e.startsWith(name + ":")) {
                out << e.mid(name.size() + 1);
            }
        }
        return out;
    }
    // The names in the order of their processTask calls.
    QStringList processed() const {
        QStringList out;
        for (const QString& e : entries()) {
            if (e.endsWith(":processTask")) {
                // Cuts at the first colon, so task names must not contain one: "x:y:processTask"
                // would be listed as "x".
                out << e.left(e.indexOf(':'));
            }
        }
        return out;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_entries.clear();
    }

private:
    mutable std::mutex m_mutex;
    QStringList m_entries;
};

class ScriptedTask : public ITask {
public:
    // An empty process list is allowed; processTask then answers -5. The path is built from the
    // name, so "a" gets "/sync/a".
    ScriptedTask(CallLog& log, const QString& name, std::vector<int> process, TaskType type = UpAddFile,
                 qint64 space = 1)
        : ITask(type, space), m_log(log), m_name(name), m_process(std::move(process)) {
        m_path = (L"/sync/" + name.toStdWString());
    }
    ~ScriptedTask() override { m_log.add(m_name + ":deleted"); }

    // Answers of the later calls; the last one repeats.
    ScriptedTask* todo(std::vector<int> answers) {
        m_todo = std::move(answers);
        return this;
    }
    ScriptedTask* finished(std::vector<int> answers) {
        m_finished = std::move(answers);
        return this;
    }
    // The function runs inside degradeTask and fills the two queues itself. Without one,
    // degradeTask leaves both queues as they are and still returns 0.
    ScriptedTask* split(std::function<void(std::deque<ITask*>&, std::deque<ITask*>&)> fn) {
        m_split = std::move(fn);
        return this;
    }
    // Sets what getRequiredSpace() reports, 0 by default. It is unrelated to the constructor's
    // space argument, which goes to ITask.
    ScriptedTask* space(qint64 bytes) {
        m_required = bytes;
        return this;
    }
    // Every step notes the local failure |err| (an errno) before it answers.
    ScriptedTask* noting(int err) {
        m_noted = err;
        return this;
    }
    // processTodoTask waits, after it is logged, until |gate| is finished.
    ScriptedTask* holdTodo(kdthread::Completion* gate) {
        // Only the pointer is kept: the gate must stay alive until the last processTodoTask call
        // has returned. Null means no wait.
        m_todoGate = gate;
        return this;
    }

    int processTask() override { return next("processTask", m_process, m_processCalls); }
    int processTodoTask() override {
        // The entry is logged and the answer picked before the wait, so a test can watch for the
        // entry, act while the task hangs, and then finish the gate.
        const int r = next("processTodoTask", m_todo, m_todoCalls);
        if (m_todoGate) {
            m_todoGate->wait();
        }
        return r;
    }
    int onFileTransferFinished() override {
        return next("onFileTransferFinished", m_finished, m_finishedCalls);
    }
    void OnSucceed() override { m_log.add(m_name + ":OnSucceed"); }
    void OnFailed() override { m_log.add(m_name + ":OnFailed"); }
    void OnCancel() override { m_log.add(m_name + ":OnCancel"); }
    void OnCancelTodo() override { m_log.add(m_name + ":OnCancelTodo"); }
    int degradeTask(std::deque<ITask*>& front, std::deque<ITask*>& back) override {
        m_log.add(m_name + ":degradeTask");
        if (m_split) {
            m_split(front, back);
        }
        return 0;
    }
    std::wstring getBriefName() const override { return m_name.toStdWString(); }
    int preprocessTask() override {
        m_log.add(m_name + ":preprocessTask");
        return 0;
    }
    const std::wstring& getAddPartPath() const override { return m_path; }
    qint64 getRequiredSpace() const override { return m_required; }

    const QString& name() const { return m_name; }

private:
    // Shared by the three scripted steps; the caller passes the counter that belongs to its list.
    int next(const char* call, const std::vector<int>& answers, size_t& calls) {
        m_log.add(m_name + ":" + call);
        localfailure::note(m_noted);
        // A step without a script answers -5 and leaves its counter alone. The check also protects
        // the index below: with an empty list, size() - 1 would wrap round to a huge size_t.
        if (answers.empty()) {
            return -5;
        }
        // With answers {1, 0} the calls give 1, 0, 0, 0: the third call has calls = 2, which min()
        // holds at index 1.
        const int r = answers[std::min(calls, answers.size() - 1)];
        ++calls;
        return r;
    }

    CallLog& m_log;
    QString m_name;
    std::vector<int> m_process;
    std::vector<int> m_todo;
    std::vector<int> m_finished;
    size_t m_processCalls = 0;
    size_t m_todoCalls = 0;
    size_t m_finishedCalls = 0;
    std::function<void(std::deque<ITask*>&, std::deque<ITask*>&)> m_split;
    std::wstring m_path;
    qint64 m_required = 0;
    int m_noted = 0;
    kdthread::Completion* m_todoGate = nullptr;
};

// A new-folder task as the processor folds it into batches.
class ScriptedDirTask : public ScriptedTask, public IFolderBatchSource {
public:
    ScriptedDirTask(CallLog& log, const QString& name, qint64 space, qint64 tempId)
        : ScriptedTask(log, name, {0}, UpAddDir, space), m_tempId(tempId) {}
    // The folder path ends in a slash, "/sync/a/", while getAddPartPath() of the same task gives
    // "/sync/a".
    FolderMetaInfo batchRecord() const override {
        FolderMetaInfo f;
        f.id = m_tempId;
        f.name = name().toStdWString();
        f.absPath = L"/sync/" + name().toStdWString() + L"/";
        return f;
    }

private:
    qint64 m_tempId;
};

}  // namespace kdtest
