#include "kdtransfer/SyncSourcer.h"

#include "kdtransfer/PushChannelBase.h"

SyncSourcerManager::SyncSourcerManager() = default;

SyncSourcerManager::~SyncSourcerManager() = default;

SyncSourcer* SyncSourcerManager::addSpace(qint64 id) {
    auto found = m_records.find(id);
    if (found != m_records.end()) {
        return found->second.get();
    }
    auto record = std::make_unique<SyncSourcer>();
    record->id = id;
    SyncSourcer* raw = record.get();
    m_records.emplace(id, std::move(record));
    m_spaces[id] = raw;
    return raw;
}

bool SyncSourcerManager::removeSpace(qint64 id) {
    m_spaces.erase(id);
    return m_records.erase(id) != 0;
}

void SyncSourcerManager::clearPushStamps() {
    for (auto& entry : m_spaces) {
        entry.second->timestamp = 0;
    }
}

void SyncSourcerManager::initAtLogin(CPushChannelBase& push, qint64 userId) {
    push.init(userId);
    for (const auto& entry : m_spaces) {
        push.addConn(entry.first, false);
    }
    push.startListen();
}
