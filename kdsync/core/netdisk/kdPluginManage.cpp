/*
 * Keeps two network shares mapped to drive letters through a cycle of two asynchronous service
 * requests. onGetPluginSlot asks for the plug-in record, getPluginComeBackSlot stores it and asks
 * for the password, and getSinglePluginfoComeBackSlot connects or removes drives to match both
 * answers. The outcome goes to retryAfterFailure, which starts the cycle again by a queued signal
 * or a timer. A reachability probe disconnects the drives when the server goes away and restarts
 * the cycle when it returns. Pauses may run a local event loop, so slots can be entered meanwhile;
 * request pointers and flags hold off overlapping runs.
 */
#include "kdsync/core/netdisk/kdPluginManage.h"

#include <QProcess>
#include <QTcpSocket>
#include <QThread>
#include <QUrl>
#include <vector>

#include "kddb/IDBAccessor.h"
#include "kdsync/core/addresses/ServiceAddressTable.h"
#include "kdsync/core/kdMomentLoop.h"
#include "kdsync/sync/SyncDatabase.h"
#include "kdtvsdk/CmdPlugins.h"
#include "kdtvsdk/TervioAPI.h"
#include "kdutils/Conversions.h"
#include "kdutils/NetDrives.h"
#include "kdutils/ThreadHandoff.h"
#include "platform/log/kdLog.h"
#include "platform/netdrive/NetConnections.h"

namespace {

const char* const kCategory = "kdsync";

void logInfo(const QString& text) {
    kdLog::logText(kCategory, 600, text);
}
void logError(const QString& text) {
    kdLog::logText(kCategory, 300, text);
}

}  // namespace

// info has to stay declared before handler, which is constructed on it. It starts as a copy, so
// the manager's own record changes only when a successful answer is taken over.
struct kdPluginManage::PluginRequest {
    explicit PluginRequest(const PlugInfo& current) : info(current), handler(info) {}
    PlugInfo info;
    CGetPluginInfoAsyncHandler handler;
};

struct kdPluginManage::PasswordRequest {
    PasswordRequest() : handler(value) {}
    ~PasswordRequest() { value.fill(QLatin1Char('\0')); }
    QString value;
    CGetSinglePluginfoAsyncHandler handler;
};

namespace {

// Ends a request after its answer.
template <typename Request>
void release(std::unique_ptr<Request>& request) {
    request.reset();
}

// Ends a request on its way: its answer finds the handler gone and is dropped (the API client
// checks that a handler lives before it calls it back).
template <typename Request>
void abandon(std::unique_ptr<Request>& request) {
    if (request) {
        TervioAPI::getInstance().abortAsyncHandler(&request->handler);
        request.reset();
    }
}

}  // namespace

// An empty share option falls back to the service table's address. The timer is a child of this
// object and therefore moves with it to another thread.
kdPluginManage::kdPluginManage(const PluginManageOptions& options, QObject* parent)
    : QObject(parent),
      m_options(options),
      m_personalShare(
          uncPath(options.personalShare.isEmpty() ? g_strSmbPersonalShare() : options.personalShare)),
      m_groupShare(uncPath(options.groupShare.isEmpty() ? g_strSmbGroupShare() : options.groupShare)),
      m_retryTimer(this) {
    qRegisterMetaType<StatusMsgType>("StatusMsgType");
    qRegisterMetaType<traySubMenuUpdate>("traySubMenuUpdate");
    m_plugInfo.userId = 0;
    m_plugInfo.spaceId = -1;
    m_plugInfo.pluginType = -1;
    m_plugInfo.status = -1;
    adoptConnectedDrives();
    m_retryTimer.setInterval(m_options.retryTimerMs);
    m_retryTimer.setSingleShot(true);
    connect(&m_retryTimer, &QTimer::timeout, this, &kdPluginManage::onGetPluginSlot, Qt::QueuedConnection);
    connect(this, &kdPluginManage::retryAtOnceSignal, this, &kdPluginManage::onGetPluginSlot,
            Qt::QueuedConnection);
}

kdPluginManage::~kdPluginManage() {
    abandon(m_spPluginHandler);
    abandon(m_spSinglePluginHandler);
    m_smbPassword.fill(QLatin1Char('\0'));
    m_rememberedPassword.fill(QLatin1Char('\0'));
}

QString kdPluginManage::uncPath(const QString& address) {
    if (address.startsWith(QLatin1String("\\\\"))) {
        return address;
    }
    const QUrl url(address, QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != QLatin1String("smb") || url.host().isEmpty()) {
        return QString();
    }
    QString path = url.path();
    while (path.endsWith(QLatin1Char('/'))) {
        path.chop(1);
    }
    return QStringLiteral("\\\\") + url.host() + path.replace(QLatin1Char('/'), QLatin1Char('\\'));
}

IDBAccessor* kdPluginManage::db() const {
    return m_options.db ? m_options.db : syncDB();
}

void kdPluginManage::pause(int ms) {
    if (m_options.wait) {
        m_options.wait(ms);
        return;
    }
    // The loop keeps delivering queued slots while it waits, so callers must expect the drive
    // letters, the password and m_hostReachable to have changed on return.
    kdMomentLoop loop(ms);
    loop.exec();
}

void kdPluginManage::onOwnThread(const std::function<void()>& fn) {
    QThread* own = thread();
    // Also calls directly when the thread is not running: nothing would take up the handed-over
    // call then, and the caller would wait without end.
    if (QThread::currentThread() == own || !own || !own->isRunning()) {
        fn();
        return;
    }
    kdthread::runAndWait(this, fn);
}

// ---- the GUI thread's calls ----

void kdPluginManage::setSmbAccount(const QString& account) {
    onOwnThread([this, account]() {
        m_smbUser = account;
        if (IDBAccessor* d = db()) {
            d->savePluginValue(m_plugInfo);
        }
    });
}

// Only the check of the letter is handed to the manager's thread; the file manager is started from
// the calling thread, with the share's path rather than the letter.
bool kdPluginManage::openPersonalDrive() {
    bool mapped = false;
    onOwnThread([this, &mapped]() { mapped = !m_personalDrive.isEmpty(); });
    return mapped && openShare(m_personalShare);
}

bool kdPluginManage::openGroupDrive() {
    bool mapped = false;
    onOwnThread([this, &mapped]() { mapped = !m_groupDrive.isEmpty(); });
    return mapped && openShare(m_groupShare);
}

bool kdPluginManage::openShare(const QString& share) {
    if (m_options.openShare) {
        return m_options.openShare(share);
    }
    const QString uri = kdnet::GioNetConnections::smbUri(share);
    return !uri.isEmpty() && QProcess::startDetached(QStringLiteral("xdg-open"), QStringList{uri});
}

void kdPluginManage::disconnectAllDrives() {
    onOwnThread([this]() { cancleAllPreSmbConnected(); });
}

void kdPluginManage::stop() {
    onOwnThread([this]() { m_retryTimer.stop(); });
}

QString kdPluginManage::personalDrive() {
    QString out;
    onOwnThread([this, &out]() { out = m_personalDrive; });
    return out;
}

QString kdPluginManage::groupDrive() {
    QString out;
    onOwnThread([this, &out]() { out = m_groupDrive; });
    return out;
}

bool kdPluginManage::isHostReachable() {
    bool out = false;
    onOwnThread([this, &out]() { out = m_hostReachable; });
    return out;
}

// ---- mappings ----

void kdPluginManage::adoptConnectedDrives() {
    std::vector<smbConnectedInfo> found;
    getAllPreSmbConnected_QVR(found, {m_groupShare.toStdWString(), m_personalShare.toStdWString()});
    // The first mapping found for a share is adopted: with Y: and then Z: on the personal share,
    // Y: is kept and Z: disconnected.
    for (const smbConnectedInfo& c : found) {
        const QString local = QString::fromStdWString(c.localName);
        const QString remote = QString::fromStdWString(c.remoteName);
        if (m_personalDrive.isEmpty() && remote == m_personalShare) {
            m_personalDrive = local;
        } else if (m_groupDrive.isEmpty() && remote == m_groupShare) {
            m_groupDrive = local;
        } else {
            // A second mapping of one of our shares.
            cancleSmbDriver(c.localName);
            pause(kSecondMappingPauseMs);
        }
    }
}

bool kdPluginManage::chooseDriveLetter(QString& letter) {
    std::vector<std::wstring> free;
    if (!getUnusedLetters(free) || free.empty()) {
        return false;
    }
    // The last free letter is the fallback and Y: wins when it is free: from X:, Y:, Z: the choice
    // is Y:, and from X:, Z: it is Z:.
    letter = QString::fromStdWString(free.back());
    for (const std::wstring& l : free) {
        if (l == L"Y:") {
            letter = QStringLiteral("Y:");
        }
    }
    return true;
}

// Makes one attempt; the repeating is done by retryAfterFailure. A call during a running attempt
// gets kBusy, which the caller passes to the retry schedule as a failure.
int kdPluginManage::connectSmbLoop(const QString& share, const QString& letter) {
    if (m_connecting) {
        return kBusy;
    }
    m_connecting = true;
    const DWORD result =
        connectSmbDriver(letter.toStdWString(), share.toStdWString(), m_smbPassword.toStdWString(),
                         m_smbUser.toStdWString(), share == m_personalShare);
    if (result != 0) {
        logError(QStringLiteral("connectSmbLoop失败：账号：%1；盘符：%2；返回值：%3；描述：%4")
                     .arg(kdLog::escapeControls(m_smbUser), letter)
                     .arg(result)
                     .arg(getSysErrorMessageFromCode(result)));
    }
    m_connecting = false;
    return static_cast<int>(result);
}

void kdPluginManage::disconnectShares(const QString& personalShare, const QString& groupShare) {
    // Only the connections of our two shares; other connections to the server are the user's.
    std::vector<kdnet::NetConnection> all;
    if (kdnet::netConnections()->enumerate(all)) {
        for (const kdnet::NetConnection& c : all) {
            if (c.remoteName.compare(personalShare, Qt::CaseInsensitive) != 0 &&
                c.remoteName.compare(groupShare, Qt::CaseInsensitive) != 0) {
                continue;
            }
            cancleSmbDriver((c.localName.isEmpty() ? c.remoteName : c.localName).toStdWString());
        }
    }
}

void kdPluginManage::disconnectLeftDrives(const PluginManageOptions& options) {
    disconnectShares(
        uncPath(options.personalShare.isEmpty() ? g_strSmbPersonalShare() : options.personalShare),
        uncPath(options.groupShare.isEmpty() ? g_strSmbGroupShare() : options.groupShare));
}

void kdPluginManage::cancleAllPreSmbConnected() {
    disconnectShares(m_personalShare, m_groupShare);
    m_groupDrive.clear();
    m_personalDrive.clear();
    logError(QStringLiteral("触发断开所有连接cancleAllPreSmbConnected"));
}

void kdPluginManage::updateTraySubMenu() {
    // The order of the tests decides, and an unreachable server hides the rest. A group drive
    // alone counts as group-only if status is not 1; with status 1 the personal drive is still
    // expected and the state stays at preparing. Without drives, a known password also means
    // preparing.
    traySubMenuUpdate state = TraySmbPreparing;
    if (!m_hostReachable) {
        state = TraySmbUnreachable;
    } else if (!m_personalDrive.isEmpty() && !m_groupDrive.isEmpty()) {
        state = TraySmbBoth;
    } else if (!m_groupDrive.isEmpty() && m_plugInfo.status != 1) {
        state = TraySmbGroupOnly;
    } else if (m_personalDrive.isEmpty() && m_groupDrive.isEmpty() && m_smbPassword.isEmpty()) {
        state = TraySmbNoAccess;
    }
    emit UpdateTraySubMenuSignal(state);
}

void kdPluginManage::checkMappedDrives() {
    std::vector<kdnet::NetConnection> all;
    // A failed listing proves no loss, so the letters are kept.
    if (!kdnet::netConnections()->enumerate(all)) {
        return;
    }
    auto stillMapped = [&all](const QString& letter, const QString& share) {
        for (const kdnet::NetConnection& c : all) {
            if (c.disk && c.localName == letter && c.remoteName.compare(share, Qt::CaseInsensitive) == 0) {
                return true;
            }
        }
        return false;
    };
    bool lost = false;
    if (!m_personalDrive.isEmpty() && !stillMapped(m_personalDrive, m_personalShare)) {
        m_personalDrive.clear();
        lost = true;
    }
    if (!m_groupDrive.isEmpty() && !stillMapped(m_groupDrive, m_groupShare)) {
        m_groupDrive.clear();
        lost = true;
    }
    if (lost) {
        emit retryAtOnceSignal();
    }
}

void kdPluginManage::retryAfterFailure(int code) {
    if (code == 0) {
        m_failures = 0;
        return;
    }
    // The count starts over after 100000 failures: the call that finds 100000 sets it to 0, then
    // 1, and the short pauses begin again.
    if (m_failures > 99999) {
        m_failures = 0;
    }
    ++m_failures;
    // Failures 1 to 60 each wait 5 seconds and retry, about five minutes of pausing in total, and
    // every fifth of them drops the mappings first. From number 61 on the timer takes over, ten
    // minutes by default, and the disconnect below is no longer reached.
    if (m_failures > kRetriesBeforeTimer) {
        m_retryTimer.start();
        return;
    }
    if (m_failures % 5 == 0) {
        cancleAllPreSmbConnected();
    }
    pause(kRetryPauseMs);
    emit retryAtOnceSignal();
}

// ---- the cycle ----

void kdPluginManage::onGetPluginSlot() {
    // A request still on its way serves this call too, so triggers from the timer, the probe and
    // the retry signal do not pile up.
    if (m_spPluginHandler) {
        return;
    }
    logInfo(QStringLiteral("kdPluginManage::onGetPluginSlot开始获取smb信息"));
    m_spPluginHandler = std::make_unique<PluginRequest>(m_plugInfo);
    // Queued, because the slot destroys the handler; a direct call would do so while the handler
    // is still emitting.
    connect(&m_spPluginHandler->handler, &CGetPluginInfoAsyncHandler::getPluginComeBackSingnal, this,
            &kdPluginManage::getPluginComeBackSlot, Qt::QueuedConnection);
    const int started = TervioAPI::getInstance().getPlugin_NewAPI(&m_spPluginHandler->handler);
    if (started != 0) {
        // A request that did not start is dropped and its result posted to the answer slot, so
        // start failures take the same path as failed answers.
        m_spPluginHandler.reset();
        QMetaObject::invokeMethod(this, "getPluginComeBackSlot", Qt::QueuedConnection, Q_ARG(int, started));
    }
}

void kdPluginManage::getPluginComeBackSlot(int result) {
    logInfo(QStringLiteral("kdPluginManage::getPluginComeBackSlot，返回值nRetValue：%1").arg(result));
    // After a failed start there is no request left, hence the pointer test. The record has to be
    // copied before release destroys it.
    if (result == 0 && m_spPluginHandler) {
        m_plugInfo = m_spPluginHandler->info;
    }
    release(m_spPluginHandler);
    if (result == KD_API_LOGIN_REQUIRED) {
        emit reloginSignal(773);
        return;
    }
    if (result != 0) {
        emit statusMessageReport(QStringLiteral("无法获取云硬盘信息"), StatusMsgInformation);
        retryAfterFailure(result);
        return;
    }
    if (IDBAccessor* d = db()) {
        d->savePluginInfo(m_plugInfo);
    }
    // The earlier password request continues with the record just stored. Its pointer stays set
    // while its answer slot sits in a pause, which keeps a second mapping run from starting inside
    // the first.
    if (m_spSinglePluginHandler) {
        return;
    }
    m_spSinglePluginHandler = std::make_unique<PasswordRequest>();
    m_spSinglePluginHandler->value = m_smbPassword;
    connect(&m_spSinglePluginHandler->handler,
            &CGetSinglePluginfoAsyncHandler::getSinglePluginfoComeBackSingnal, this,
            &kdPluginManage::getSinglePluginfoComeBackSlot, Qt::QueuedConnection);
    const int started = TervioAPI::getInstance().getSinalPluginfo_NewAPI(&m_spSinglePluginHandler->handler);
    if (started != 0) {
        m_spSinglePluginHandler.reset();
        QMetaObject::invokeMethod(this, "getSinglePluginfoComeBackSlot", Qt::QueuedConnection,
                                  Q_ARG(int, started));
    }
}

void kdPluginManage::getSinglePluginfoComeBackSlot(int result) {
    int ret = 0;
    logInfo(QStringLiteral("kdPluginManage::getSinglePluginfoComeBackSlot，返回值nRetValue：%1").arg(result));
    if (result == 0 && m_spSinglePluginHandler) {
        m_smbPassword = m_spSinglePluginHandler->value;
        m_heldSmbPassword.set(m_smbPassword);
    }
    // A cancel that found nothing to cancel counts as done.
    auto unmap = [](QString& letter) {
        if (letter.isEmpty()) {
            return 0;
        }
        const int r = static_cast<int>(cancleSmbDriver(letter.toStdWString()));
        if (r == 0 || r == kNoSuchConnection) {
            letter.clear();
            return 0;
        }
        // The letter is kept after a real failure, so a later cycle tries to remove the mapping
        // again.
        return r;
    };
    // A return inside this block ends only the drive work; the code below still frees the request,
    // and ret carries the failed step's result to the retry schedule.
    [&]() {
        // ret stays 0 here, so no retry is scheduled: the probe restarts the cycle once the server
        // can be reached again.
        if (!m_hostReachable) {
            return;
        }
        if (result == 0) {
            // The first password received is just remembered, so adopted drives are not dropped.
            // The flag is needed because an empty m_rememberedPassword cannot tell "none yet" from
            // an empty password.
            if (!m_passwordKnown) {
                m_passwordKnown = true;
                m_rememberedPassword = m_smbPassword;
            }
            if (m_rememberedPassword != m_smbPassword) {
                m_rememberedPassword = m_smbPassword;
                // The mappings were made with the old password. Clearing both letters lets the
                // steps below connect again in this same run.
                cancleAllPreSmbConnected();
                logError(QStringLiteral("kdPluginManage::getSinglePluginfoComeBackSlot发现密码被修改"));
                pause(kPasswordChangePauseMs);
            }
            QString letter;
            if (m_personalDrive.isEmpty() && m_plugInfo.status == 1) {
                if (chooseDriveLetter(letter)) {
                    ret = connectSmbLoop(m_personalShare, letter);
                    if (ret != 0) {
                        return;
                    }
                    m_personalDrive = letter;
                }
            } else if (!m_personalDrive.isEmpty() && m_plugInfo.status != 1) {
                // The personal area was removed.
                ret = unmap(m_personalDrive);
                if (ret != 0) {
                    return;
                }
            }
            // The letter is chosen anew because the personal share may just have taken one. The
            // group share does not depend on status.
            if (m_groupDrive.isEmpty() && chooseDriveLetter(letter)) {
                ret = connectSmbLoop(m_groupShare, letter);
                if (ret != 0) {
                    return;
                }
                m_groupDrive = letter;
            }
        } else if (result == kNoSuchResource) {
            // Without the resource both drives go. This counts as a settled answer: if the
            // disconnects work, ret is 0 and the failure count is reset.
            ret = unmap(m_personalDrive);
            if (ret != 0) {
                return;
            }
            ret = unmap(m_groupDrive);
        } else if (result != KD_API_LOGIN_REQUIRED) {
            emit statusMessageReport(QStringLiteral("无法获取云硬盘信息"), StatusMsgInformation);
            ret = result;
        }
    }();
    if (result == KD_API_LOGIN_REQUIRED) {
        release(m_spSinglePluginHandler);
        emit reloginSignal(773);
        return;
    }
    updateTraySubMenu();
    // Must come before retryAfterFailure: its pause can run a whole new cycle, which
    // getPluginComeBackSlot would cut short if this pointer were still set.
    release(m_spSinglePluginHandler);
    retryAfterFailure(ret);
}

void kdPluginManage::onCheckSMBHostReachableSlot() {
    if (m_probing) {
        return;
    }
    m_probing = true;
    QString host = m_options.probeHost;
    if (host.isEmpty()) {
        host = kdaddr::serviceAddresses().hosts().smbHost;
    }
    QTcpSocket socket;
    socket.connectToHost(host, static_cast<quint16>(m_options.probePort));
    const bool reachable = socket.waitForConnected(m_options.probeTimeoutMs);
    socket.abort();
    // m_hostReachable starts as true, so a successful first probe leads to the check of the
    // mappings and not to a reconnect.
    const bool previous = m_hostReachable;
    m_hostReachable = reachable;
    if (!previous && reachable) {
        cancleAllPreSmbConnected();
        // Cycles that ran during the outage ended without a retry, so the return has to start one.
        emit retryAtOnceSignal();
    } else if (previous && reachable) {
        checkMappedDrives();
    } else if (previous && !reachable) {
        // A timed retry is pointless while the server is away. m_hostReachable is already false
        // here, which updateTraySubMenu relies on to report the outage.
        m_retryTimer.stop();
        cancleAllPreSmbConnected();
        updateTraySubMenu();
    }
    m_probing = false;
}
