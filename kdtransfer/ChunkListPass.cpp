// The progress list of a preparation: new and reused chunk records, their links, the delta lists
// sent to the service and the ids its reply gives back.

#include <unistd.h>

#include <QFile>
#include <algorithm>

#include "kdtransfer/internal/ChunkListPass.h"
#include "kdtransfer/internal/DeltaSupport.h"
#include "kdutils/kdErrorCode.h"

using kddelta::logLine;
using kddelta::md5Of;
using kddelta::pathOf;

namespace kdchunk {

// Null data leaves both sums at 0, as an empty array does. The 32-bit locals are needed because
// unsigned long can be 64 bits wide while weakSums writes quint32.
void ChunkListPass::weakCheckSumCalculate(QByteArray* data, unsigned long& a, unsigned long& b) {
    quint32 sa = 0;
    quint32 sb = 0;
    if (data)
        kdchunk::weakSums(data->constData(), data->size(), sa, sb);
    a = sa;
    b = sb;
}

void ChunkListPass::weakCheckSumCalculate(unsigned long& a, unsigned long& b, char out, char in) {
    quint32 sa = quint32(a);
    quint32 sb = quint32(b);
    kdchunk::weakRoll(sa, sb, out, in);
    a = sa;
    b = sb;
}

// Builds the record of a new chunk, takes its links and offset from the current list and adds its
// '1' to m_chunkStates. The record itself is not put into the list: the caller must place it where
// the flag went (at the end, or before the last entry for mode 2) before the next call, or flags
// and list drift apart. Mode 0 computes the checksums, mode 1 leaves them to the caller, mode 2
// takes m_checkSum and m_windowMd5.
boost::shared_ptr<ChunkStatus> ChunkListPass::createNewChunkInfo(QByteArray* data, int mode) {
    boost::shared_ptr<ChunkStatus> rec(new ChunkStatus);
    ChunkStatusList empty;
    ChunkStatusList& list = m_progress ? *m_progress : empty;
    const int n = list.size();
    rec->state = 1;
    // Provisional: completeProgress overwrites it with the id from the matching reply entry.
    rec->id = n;
    rec->size = data ? data->size() : 0;

    if (mode == 0) {
        quint32 a = 0;
        quint32 b = 0;
        if (data)
            kdchunk::weakSums(data->constData(), data->size(), a, b);
        m_sumA = a;
        m_sumB = b;
        m_checkSum = kdchunk::weakValue(m_sumA, m_sumB);
        rec->checkSum = m_checkSum;
        rec->md5 = data ? md5Of(data->constData(), data->size()) : QByteArray(kdchunk::kEmptyMd5);
    }

    // Inserting before the last entry needs one; on an empty list the record is placed first.
    if (mode == 0 || mode == 1 || (mode == 2 && n == 0)) {
        if (n == 0) {
            rec->pre = -1;
            rec->offset = 0;
        } else {
            const ChunkStatus& last = *list.last();
            rec->pre = last.id;
            rec->offset = last.offset + last.size;
        }
        if (mode == 2) {
            rec->checkSum = m_checkSum;
            rec->md5 = m_windowMd5;
        }
        m_chunkStates.append('1');
    } else if (mode == 2) {
        rec->checkSum = m_checkSum;
        rec->md5 = m_windowMd5;
        ChunkStatus& last = *list.last();
        // The new chunk takes over the last entry's predecessor and pushes that entry back by its
        // own size. After a first chunk of 2097143 bytes, a new one of 500 bytes gets offset
        // 2097143 and the last entry moves to 2097643.
        if (n >= 2) {
            const ChunkStatus& prev = *list.at(n - 2);
            rec->pre = last.pre;
            rec->offset = prev.offset + prev.size;
        } else {
            rec->pre = -1;
            rec->offset = 0;
        }
        last.pre = rec->id;
        last.offset = rec->offset + rec->size;
        // This moves the last entry's flag from index n - 1 to n, which is why the update below
        // writes to n.
        m_chunkStates.insert(std::min(n - 1, m_chunkStates.size()), '1');
        if (last.state == 0) {
            last.state = 3;
            if (n < m_chunkStates.size())
                m_chunkStates[n] = '3';
        }
    }
    return rec;
}

// Builds the record of a chunk the service already holds and compares its links with the server's:
// state 0 for a kept chunk, 3 for a relinked one. The flag is stored here, while placing the
// record is again left to the caller. An index out of range gives a blank record and no flag.
boost::shared_ptr<ChunkStatus> ChunkListPass::createExistedChunkInfo(int serverIndex, bool insertBeforeLast) {
    boost::shared_ptr<ChunkStatus> rec(new ChunkStatus);
    if (serverIndex < 0 || serverIndex >= m_serverChunks.size())
        return rec;
    const ChunkStatus& s = *m_serverChunks.at(serverIndex);
    ChunkStatusList empty;
    ChunkStatusList& list = m_progress ? *m_progress : empty;
    const int n = list.size();
    rec->id = s.id;
    rec->checkSum = s.checkSum;
    rec->md5 = s.md5;
    rec->size = s.size;

    if (!insertBeforeLast || n == 0) {
        if (n == 0) {
            rec->offset = 0;
            rec->pre = -1;
        } else {
            const ChunkStatus& last = *list.last();
            rec->offset = last.offset + last.size;
            rec->pre = last.id;
        }
        // Only the predecessor is known at this point. The server's next is copied so that
        // fillProgress can compare it with the real successor and turn the flag to 3 if they
        // differ.
        if (rec->pre == s.pre) {
            rec->state = 0;
            rec->next = s.next;
            m_chunkStates.append('0');
        } else {
            rec->state = 3;
            m_chunkStates.append('3');
        }
        return rec;
    }

    ChunkStatus& last = *list.last();
    int at = 0;
    if (n < 2) {
        rec->pre = -1;
        rec->next = last.id;
        rec->offset = 0;
        last.pre = rec->id;
        last.offset = rec->size;
        rec->state = s.pre == -1 ? 0 : 3;
        at = 0;
    } else {
        const ChunkStatus& prev = *list.at(n - 2);
        rec->pre = last.pre;
        rec->next = last.id;
        rec->offset = prev.offset + prev.size;
        last.pre = rec->id;
        last.offset = rec->offset + rec->size;
        rec->state = (rec->pre == s.pre && rec->next == s.next) ? 0 : 3;
        at = n - 1;
    }
    m_chunkStates.insert(std::min(at, m_chunkStates.size()), rec->state == 0 ? '0' : '3');
    // The last entry has a new predecessor, so a kept one becomes relinked. The reverse happens
    // when the server also has it right after the inserted chunk: with server chunks 5 and 6 in a
    // row and 6 relinked, inserting 5 before 6 sets 6 back to 0.
    if (last.state == 0) {
        last.state = 3;
        if (n < m_chunkStates.size())
            m_chunkStates[n] = '3';
    } else if (last.state == 3 && s.next == last.id) {
        last.state = 0;
        if (n < m_chunkStates.size())
            m_chunkStates[n] = '0';
    }
    return rec;
}

// Takes over the server's list with every record marked new. The records are copies, so later
// changes to them do not reach m_serverChunks; m_chunkStates gets no flags here.
void ChunkListPass::directCreateNewProgress() {
    if (!m_progress)
        return;
    for (const boost::shared_ptr<ChunkStatus>& s : m_serverChunks) {
        boost::shared_ptr<ChunkStatus> rec(new ChunkStatus);
        rec->id = s->id;
        rec->pre = s->pre;
        rec->next = s->next;
        rec->offset = s->offset;
        rec->size = s->size;
        rec->checkSum = s->checkSum;
        rec->md5 = s->md5;
        rec->state = 1;
        m_progress->append(rec);
    }
}

// Sets every next from the final list order, so all records must be in place. With markRelinked, a
// kept chunk whose old next differs from the real one goes from 0 to 3; new chunks stay new.
void ChunkListPass::fillProgress(bool markRelinked) {
    if (!m_progress || m_progress->isEmpty())
        return;
    ChunkStatusList& list = *m_progress;
    const int n = list.size();
    auto relink = [&](int i) {
        if (markRelinked && i < m_chunkStates.size() && m_chunkStates.at(i) == '0') {
            m_chunkStates[i] = '3';
            list[i]->state = 3;
        }
    };
    // The old value has to be tested before it is overwritten, or no change would be found.
    if (list.at(n - 1)->next != -1)
        relink(n - 1);
    list[n - 1]->next = -1;
    for (int i = n - 2; i >= 0; --i) {
        if (list.at(i)->next != list.at(i + 1)->id)
            relink(i);
        list[i]->next = list.at(i + 1)->id;
    }
}

// Writes the ids and links of the reply into the list. Mode 1 serves a list that was sent whole,
// mode 5 an incremental one, where m_chunkStates tells which entries are concerned; other modes
// change nothing.
void ChunkListPass::completeProgress(ChunkStatusList* progress, int mode) {
    if (!progress)
        return;
    ChunkStatusList& list = *progress;
    const ChunkDeltaList& r = m_replyDeltas;
    const QByteArray& c = m_chunkStates;

    auto takeAll = [&](int i, int j) {
        list[i]->id = r.at(j)->id;
        list[i]->pre = r.at(j)->pre;
        list[i]->next = r.at(j)->next;
        if (!r.at(j)->needUpload)
            list[i]->state = 0;
    };

    if (mode == 1) {
        // The reply holds one entry per chunk in chunk order; extra entries are ignored.
        const int n = std::min(r.size(), list.size());
        for (int i = 0; i < n; ++i)
            takeAll(i, i);
        return;
    }
    if (mode != 5)
        return;

    const int states = std::min(c.size(), list.size());
    // A reply as long as the sent list is paired with it by position. Kept chunks were not sent,
    // so j moves only on '1' and '3'; for the flags 0130, reply entries 0 and 1 go to chunks 1 and
    // 2. Entries for deletions come last and are not reached.
    if (r.size() == m_sendDeltas.size()) {
        int j = 0;
        for (int i = 0; i < states && j < r.size(); ++i) {
            if (c.at(i) == '1') {
                takeAll(i, j);
                ++j;
            } else if (c.at(i) == '3') {
                list[i]->pre = r.at(j)->pre;
                list[i]->next = r.at(j)->next;
                list[i]->state = 0;
                ++j;
            }
        }
        return;
    }

    // The reply names only the new chunks: a kept chunk takes the ids of its new neighbours.
    // Every index into the reply is checked; an entry the reply does not cover stays unchanged.
    const int L = states;
    if (L == 0)
        return;
    auto has = [&](int j) { return j >= 0 && j < r.size(); };
    // b is the reply entry of the next new chunk, so b - 1 belongs to the one just passed. For the
    // flags 131, chunk 0 takes entry 0, chunk 1 gets its pre from entry 0 and its next from entry
    // 1, and chunk 2 takes entry 1.
    int b = 0;
    if (c.at(0) == '1') {
        if (has(0))
            takeAll(0, 0);
        b = 1;
    } else if (c.at(0) == '3' && L > 1 && c.at(1) == '1') {
        if (has(0)) {
            list[0]->next = r.at(0)->id;
            list[0]->state = 0;
        }
    }
    if (L < 2)
        return;
    for (int i = 1; i <= L - 2; ++i) {
        if (c.at(i) == '1') {
            if (has(b))
                takeAll(i, b);
            // Counted even if the reply has no such entry, so that later chunks keep their
            // pairing.
            ++b;
        } else if (c.at(i) == '3') {
            if (c.at(i - 1) == '1' && has(b - 1))
                list[i]->pre = r.at(b - 1)->id;
            if (c.at(i + 1) == '1' && has(b))
                list[i]->next = r.at(b)->id;
            list[i]->state = 0;
        }
    }
    const int last = L - 1;
    if (c.at(last) == '1') {
        if (has(b))
            takeAll(last, b);
    } else if (c.at(last) == '3' && c.at(L - 2) == '1') {
        if (has(b - 1))
            list[last]->pre = r.at(b - 1)->id;
        list[last]->state = 0;
    }
}

// Compares the modification time with m_expectedMtime. For a link the entry's own time is not
// used: access follows the link, so a dangling one counts as changed, and the time is then read
// through kdQFileInfoWinT.
bool ChunkListPass::fileUnchanged(const QString& path) const {
    kdQFileInfoWinT::Status entry;
    if (!kdQFileInfoWinT::entryStatus(path, entry))
        return false;
    if (!entry.isLink)
        return entry.mtimeMs == m_expectedMtime;
    if (::access(QFile::encodeName(path).constData(), F_OK) != 0)
        return false;
    const kdQFileInfoWinT info(path);
    return info.lastModifiedMs() == m_expectedMtime;
}

// Mode 1 takes the sums over all of m_chunkData and stores checksum and MD5 as the last ones; mode
// 2 takes them over as many leading bytes as m_prefix has; mode 0 rolls on by one byte. Other
// modes do nothing and return KD_OK.
int RollingPass::calWeakHash(const FileMetaInfo& file, int mode) {
    if (mode == 1) {
        quint32 a = 0;
        quint32 b = 0;
        kdchunk::weakSums(m_chunkData.constData(), m_chunkData.size(), a, b);
        m_sumA = a;
        m_sumB = b;
        m_checkSum = kdchunk::weakValue(m_sumA, m_sumB);
        m_lastCheckSum = m_checkSum;
        m_lastMd5 = md5Of(m_chunkData.constData(), m_chunkData.size());
        return KD_OK;
    }
    if (mode == 2) {
        quint32 a = 0;
        quint32 b = 0;
        const int n = std::min(m_prefix.size(), m_chunkData.size());
        kdchunk::weakSums(m_chunkData.constData(), n, a, b);
        m_sumA = a;
        m_sumB = b;
        m_checkSum = kdchunk::weakValue(m_sumA, m_sumB);
        return KD_OK;
    }
    if (mode != 0)
        return KD_OK;

    if (!m_cursor)
        return KD_CANCLE;
    m_inByte = *m_cursor;
    if (!m_prefix.isEmpty()) {
        // The leaving byte sits at the prefix length minus one: with a prefix of 5 bytes it is
        // byte 4. With an empty prefix m_outByte keeps its earlier value.
        const int out = m_prefix.size() - 1;
        if (out < m_chunkData.size())
            m_outByte = m_chunkData.at(out);
    }
    m_chunkData.append(*m_cursor);
    // Steps with an empty prefix also take an MD5 below, so the file is checked first. On
    // KD_CANCLE the byte is already in m_chunkData, but cursor, position and sums have not moved.
    if (m_prefix.isEmpty()) {
        const QString path = QString::fromStdWString(file.absPath);
        if (!fileUnchanged(path)) {
            kddelta::logError(QString::fromUtf8("%1 文件不存在或者被修改").arg(path));
            return KD_CANCLE;
        }
    }
    ++m_cursor;
    ++m_position;
    kdchunk::weakRoll(m_sumA, m_sumB, m_outByte, m_inByte);
    m_checkSum = kdchunk::weakValue(m_sumA, m_sumB);
    if (m_prefix.isEmpty()) {
        m_lastCheckSum = m_checkSum;
        m_lastMd5 = md5Of(m_chunkData.constData(), m_chunkData.size());
    }
    return KD_OK;
}

// Appends to m_sendDeltas. The links are copied as they stand, so fillProgress must have run
// before. A full list sends each chunk as new; an incremental one leaves out kept chunks.
void ChunkListPass::createNewChunkDeltaList(bool incremental) {
    if (!m_progress)
        return;
    const ChunkStatusList& list = *m_progress;
    const int n = list.size();
    for (int i = 0; i < n; ++i) {
        const ChunkStatus& c = *list.at(i);
        if (incremental && c.state == 0)
            continue;
        boost::shared_ptr<ChunkDeltaInfo> d(new ChunkDeltaInfo);
        d->checkSum = c.checkSum;
        d->md5 = c.md5;
        d->size = c.size;
        d->id = c.id;
        d->pre = c.pre;
        d->next = c.next;
        if (!incremental) {
            d->isNewChunk = d->generPre = d->generNext = d->needUpload = true;
            d->operation = 1;
        } else {
            const bool isNew = c.state == 1;
            d->isNewChunk = isNew;
            d->needUpload = isNew;
            d->operation = isNew ? 1 : 3;
            // A new neighbour has only a provisional id, and these flags mark the links that
            // depend on one. For the states 0, 3, 1 the relinked chunk has generNext set and
            // generPre clear.
            d->generPre = i > 0 && list.at(i - 1)->state == 1;
            d->generNext = i + 1 < n && list.at(i + 1)->state == 1;
        }
        m_sendDeltas.append(d);
    }
    if (!incremental)
        return;
    // Server chunks that were not reused follow as deletions (operation 2); an index beyond the
    // bit array counts as not reused. They must stay behind the other entries, because
    // completeProgress pairs by position.
    for (int j = 0; j < m_serverChunks.size(); ++j) {
        if (j < m_reusedServerChunks.size() && m_reusedServerChunks.testBit(j))
            continue;
        const ChunkStatus& s = *m_serverChunks.at(j);
        boost::shared_ptr<ChunkDeltaInfo> d(new ChunkDeltaInfo);
        d->id = s.id;
        d->checkSum = s.checkSum;
        d->md5 = s.md5;
        d->size = s.size;
        d->pre = d->next = -1;
        d->operation = 2;
        m_sendDeltas.append(d);
    }
}

void ChunkListPass::createChunkDelList(ChunkDeltaList& out) {
    if (!m_progress)
        return;
    for (const boost::shared_ptr<ChunkStatus>& c : *m_progress) {
        boost::shared_ptr<ChunkDeltaInfo> d(new ChunkDeltaInfo);
        d->id = c->id;
        d->size = c->size;
        d->md5 = c->md5;
        d->checkSum = c->checkSum;
        d->pre = d->next = -1;
        d->operation = 2;
        out.append(d);
    }
}

bool ChunkListPass::takeWholeReply() {
    if (!m_progress)
        return false;
    // A short reply is refused before any record is touched, so the list is not left partly
    // filled.
    if (m_replyDeltas.size() < m_progress->size()) {
        kdLog::log("kdtransfer", kdLog::KD_ERROR, "%s%s%-40s", "", "",
                   qPrintable(QStringLiteral("chunk list reply names %1 of %2 chunks")
                                  .arg(m_replyDeltas.size())
                                  .arg(m_progress->size())));
        return false;
    }
    completeProgress(m_progress, 1);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Uploads

int ChunkListPass::openSource(const FileMetaInfo& info, kdfs::FileHandle& file) {
    const QString path = pathOf(info);
    // A link is not a file to upload: its target may lie anywhere.
    if (file.open(path, kdfs::AccessRead, kdfs::Disposition::OpenExisting,
                  kdfs::OpenSequential | kdfs::OpenNoFollow))
        return KD_OK;
    // The caller can tell a missing file (KD_CANCLE) from any other failure to open it
    // (KD_FILEACCESSERR).
    if (file.openError() == kdfs::OpenError::NotFound) {
        logLine(kdLog::KD_WARN, QString::fromUtf8("%1( %2 ) 文件不存在").arg(path).arg(info.id));
        return KD_CANCLE;
    }
    logLine(kdLog::KD_ERROR, QString::fromUtf8("%1 文件不存在或者读锁，句柄创建失败").arg(path));
    return KD_FILEACCESSERR;
}

}  // namespace kdchunk
