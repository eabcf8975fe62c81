// What the core does when a local pass holds removes that would empty a space: a person at the
// desktop is asked whether to remove the files on the service too or to keep them there and
// bring them back; without one, the removes stay held and the log and stderr say why and how to
// answer: a later start with --held-deletions=remove|keep hands the answer over. More deletes
// while the removes are held are told with the new count (asked again); once nothing is held any
// more (the files are back) the question and the tray's warning go.

#include <cstdio>

#include "kdsync/core/CKdCore.h"
#include "kdsync/core/tray/CoreTray.h"
#include "kdsync/ui/UiPrompter.h"
#include "kdutils/ThreadHandoff.h"
#include "platform/log/kdLog.h"

void CKdCore::onRemovalsHeld(qlonglong spaceId, qlonglong removedFiles, qlonglong recordedFiles,
                             QString folder) {
    const QString shown = kdLog::escapeControls(folder);
    kdLog::logText("kdsync", kdLog::KD_WARN,
                   QStringLiteral("同步目录%1中已同步的%2个文件有%3个在本地被删除，为防误删暂不在云端删除，"
                                  "云端文件保持不变")
                       .arg(shown)
                       .arg(recordedFiles)
                       .arg(removedFiles));
    HeldRemovalsShown& held = m_heldRemovals[spaceId];
    held.folder = shown;
    // Not "all synced": the tray warns, with the count as it is now, for as long as the removes
    // wait for an answer.
    if (m_tray) {
        emit m_tray->syncWarnDetected(
            QStringLiteral("%1个文件在本地被删除，为防误删暂不在云端删除，等待确认").arg(removedFiles));
    }
    if (!m_options.attended) {
        // Nobody is there to answer now: the removes stay held (across restarts too) until an
        // answer is handed over or the files are back.
        kdLog::logText("kdsync", kdLog::KD_WARN,
                       QStringLiteral("请运行 tervio --held-deletions=remove 在云端也删除这些文件，或运行 "
                                      "tervio --held-deletions=keep 将它们从云端恢复到同步目录"));
        std::fprintf(stderr,
                     "tervio: %lld of the %lld synced files in %s were deleted from the folder; these "
                     "deletions are held and nothing is removed on the service, which keeps every file. Run "
                     "\"tervio --held-deletions=remove\" to remove them on the service too, or \"tervio "
                     "--held-deletions=keep\" to bring them back into the folder (or put the files back "
                     "yourself).\n",
                     removedFiles, recordedFiles, qPrintable(shown));
        std::fflush(stderr);
        return;
    }
    // A question asked about fewer files is taken back: the user answers what is held now.
    delete held.question;
    auto* question = new QObject(this);
    held.question = question;
    const QString text = QStringLiteral(
                             "同步目录“%1”中已同步的%2个文件，有%3个刚在本地被删除。\n\n"
                             "为防止误删，Tervio还没有在云端删除这些文件。\n\n"
                             "如果是您有意删除的，请选择“在云端也删除”；否则请选择“保留并恢复”，"
                             "这些文件会保留在云端，并重新下载到同步目录中。")
                             .arg(folder)
                             .arg(recordedFiles)
                             .arg(removedFiles);
    // Reached from the sync worker's report: the question does not wait here. The safe answer
    // comes first, as the default (Enter) choice; closed unanswered the question counts as
    // "keep" as well: nothing is removed.
    prompter().ask(QStringLiteral("确认删除"), text, QStringLiteral("保留并恢复(&K)"),
                   QStringLiteral("在云端也删除(&D)"), question, [this, spaceId, question](int answer) {
                       question->deleteLater();
                       if (m_quitting) {
                           return;  // the removes stay held; the next start asks again
                       }
                       const bool remove = answer == 1;
                       m_heldRemovals.erase(spaceId);
                       kdLog::logText("kdsync", kdLog::KD_INFO,
                                      remove ? QStringLiteral("用户选择在云端也删除")
                                             : QStringLiteral("用户选择保留云端文件并恢复到本地"));
                       if (m_tray && m_heldRemovals.empty()) {
                           emit m_tray->syncWarnResolved();
                       }
                       kdthread::post(&m_syncWorker, [this, spaceId, remove]() {
                           m_syncWorker.answerHeldRemovals(spaceId, remove);
                       });
                   });
}

void CKdCore::onRemovalsHeldEnded(qlonglong spaceId) {
    const auto held = m_heldRemovals.find(spaceId);
    if (held == m_heldRemovals.end()) {
        return;  // answered already
    }
    kdLog::logText("kdsync", kdLog::KD_INFO,
                   QStringLiteral("同步目录%1中暂缓删除的文件已放回，不再等待确认").arg(held->second.folder));
    // Nothing is left to answer: the question goes.
    delete held->second.question;
    if (!m_options.attended) {
        std::fprintf(
            stderr, "tervio: the deletions held in %s are no longer held: the files are back in the folder\n",
            qPrintable(held->second.folder));
        std::fflush(stderr);
    }
    m_heldRemovals.erase(held);
    if (m_tray && m_heldRemovals.empty()) {
        emit m_tray->syncWarnResolved();
    }
}

bool CKdCore::takeHeldDeletionsAnswer(const QString& text) {
    const QString prefix = QStringLiteral("held-deletions=");
    if (!text.startsWith(prefix)) {
        return false;
    }
    const QString answer = text.mid(prefix.size());
    if (answer != QLatin1String("remove") && answer != QLatin1String("keep")) {
        kdLog::logText("kdsync", kdLog::KD_WARN,
                       QStringLiteral("无法识别的删除确认：%1").arg(kdLog::escapeControls(answer)));
        return true;
    }
    const bool remove = answer == QLatin1String("remove");
    if (m_heldRemovals.empty()) {
        kdLog::logText("kdsync", kdLog::KD_INFO, QStringLiteral("收到删除确认，但没有暂缓的删除"));
        std::fprintf(stderr, "tervio: no deletions are held; the answer \"%s\" changes nothing\n",
                     qPrintable(answer));
        std::fflush(stderr);
        return true;
    }
    for (const auto& held : m_heldRemovals) {
        const qlonglong spaceId = held.first;
        const QString& folder = held.second.folder;
        kdLog::logText("kdsync", kdLog::KD_INFO,
                       remove ? QStringLiteral("命令行确认在云端也删除%1中暂缓的文件").arg(folder)
                              : QStringLiteral("命令行选择保留云端文件并恢复到%1").arg(folder));
        std::fprintf(stderr,
                     remove ? "tervio: the held deletions in %s are carried out on the service\n"
                            : "tervio: the files of the held deletions in %s stay on the service and come "
                              "back into the folder\n",
                     qPrintable(folder));
        // Answered here: a question open about them goes.
        delete held.second.question;
        kdthread::post(&m_syncWorker,
                       [this, spaceId, remove]() { m_syncWorker.answerHeldRemovals(spaceId, remove); });
    }
    std::fflush(stderr);
    m_heldRemovals.clear();
    // Answered: nothing waits for the user any more, the tray leaves its warning and the pass
    // that carries the answer out ends in "all synced".
    if (m_tray) {
        emit m_tray->syncWarnResolved();
    }
    return true;
}
