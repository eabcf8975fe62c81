#pragma once

// A service stand-in for the incremental transfers: it holds one content of a file as a chain of
// chunks, answers the chunk table and applies a delta list (new content registration) the way
// the service does, so that a test can rebuild the content that the service would hold.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QPair>
#include <random>

#include "NormalTransferPeer.h"
#include "common/support/TempDir.h"
#include "kdtransfer/TransferAssistant.h"
#include "kdtransfer/testing/TestNormalTransfer.h"
#include "kdutils/FileMetaInfo.h"

namespace deltatest {

const qint64 C = kdchunk::kChunkSize;

inline QByteArray randomBytes(qint64 n, unsigned seed) {
    QByteArray b(int(n), '\0');
    std::mt19937 gen(seed);
    quint32* words = reinterpret_cast<quint32*>(b.data());
    for (qint64 i = 0; i < n / 4; ++i)
        words[i] = gen();
    for (qint64 i = n / 4 * 4; i < n; ++i)
        b[int(i)] = char(gen());
    return b;
}

// The chunk table of |content| cut into chunks of C bytes, ids from |firstId| on.
inline ChunkStatusList tableOf(const QByteArray& content, qint64 firstId) {
    ChunkStatusList out;
    const qint64 n = kdchunk::chunkCount(content.size());
    for (qint64 i = 0; i < n; ++i) {
        boost::shared_ptr<ChunkStatus> c(new ChunkStatus);
        c->id = firstId + i;
        c->pre = i == 0 ? -1 : firstId + i - 1;
        c->next = i + 1 == n ? -1 : firstId + i + 1;
        c->offset = i * C;
        c->size = std::min(C, qint64(content.size()) - i * C);
        c->checkSum = chunktest::naiveWeak(content.constData() + c->offset, c->size);
        c->md5 = QByteArray::fromStdString(
            chunktest::opensslMd5(content.constData() + c->offset, size_t(c->size)));
        c->state = 0;
        out.append(c);
    }
    return out;
}

inline ChunkStatusList deepCopy(const ChunkStatusList& in) {
    ChunkStatusList out;
    for (const auto& c : in)
        out.append(boost::shared_ptr<ChunkStatus>(new ChunkStatus(*c)));
    return out;
}

// Sets the file's last-write time (ms since 1970).
inline bool setMtime(const QString& path, qint64 ms) {
    struct timespec times[2];
    times[0].tv_sec = ms / 1000;
    times[0].tv_nsec = long(ms % 1000) * 1000000L;
    times[1] = times[0];
    return ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0) == 0;
}

inline qint64 mtimeOf(const QString& path) {
    return kdQFileInfoWinT(path).lastModified().toMSecsSinceEpoch();
}

inline QByteArray readFile(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray();
    return f.readAll();
}

inline bool writeFile(const QString& path, const QByteArray& data) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return f.write(data) == data.size();
}

class DeltaService : public ITransferApi {
public:
    // The service's current content of file 55, version 2.
    void hold(const QByteArray& content) {
        m_content = content;
        m_table = tableOf(content, 100);
        m_bytes.clear();
        for (const auto& c : m_table)
            m_bytes.insert(c->id, content.mid(int(c->offset), int(c->size)));
    }
    // The table served for every request (for downloads: the new content's).
    void serve(const ChunkStatusList& table) { m_served = deepCopy(table); }

    int addFile(qint64, FileMetaInfo&, ChunkDeltaList&) override { return -1; }

    int incSendChunkDeltaList(qint64, FileMetaInfo& file, const ChunkDeltaList& in,
                              ChunkDeltaList& out) override {
        ++incCalls;
        sent.clear();
        for (const auto& d : in)
            sent.append(boost::shared_ptr<ChunkDeltaInfo>(new ChunkDeltaInfo(*d)));
        sentMd5 = file.md5;
        out.clear();
        // One entry per new chunk in request order (or every entry when |echoAll|), with ids of
        // the service and links resolved to them.
        QMap<qint64, qint64> newIds;  // local number -> service id
        qint64 nextId = 5000;
        for (const auto& d : in)
            if (d->operation == 1)
                newIds.insert(d->id, nextId++);
        auto resolve = [&](qint64 link, bool gener) {
            return link == -1 ? -1 : gener ? newIds.value(link, -7) : link;
        };
        for (const auto& d : in) {
            if (d->operation != 1 && !(echoAll && d->operation != 2))
                continue;
            boost::shared_ptr<ChunkDeltaInfo> r(new ChunkDeltaInfo(*d));
            r->id = d->operation == 1 ? newIds.value(d->id) : d->id;
            r->pre = resolve(d->pre, d->generPre);
            r->next = resolve(d->next, d->generNext);
            r->generPre = r->generNext = false;
            out.append(r);
        }
        if (echoAll) {
            for (const auto& d : in)
                if (d->operation == 2) {
                    out.append(boost::shared_ptr<ChunkDeltaInfo>(new ChunkDeltaInfo(*d)));
                }
        }
        file.version += 1;
        return 0;
    }

    int getServerFileChunkInfo(qint64, qint64, qint64 version, ChunkStatusList& chunks) override {
        ++tableCalls;
        askedVersion = version;
        chunks = deepCopy(m_served.isEmpty() ? m_table : m_served);
        return 0;
    }

    // The content the service builds from the last delta list: the chain of the held content,
    // with dropped chunks removed, relinked ones linked anew and new chunks taken from |local|
    // (the uploaded file) at the places that the progress list gives them. Empty on an
    // inconsistent list; |why| tells the reason.
    QByteArray rebuild(const QByteArray& local, const ChunkStatusList& progress, QString& why) const {
        typedef QPair<bool, qint64> Key;  // (new chunk, number or id)
        QMap<Key, Key> nextOf;
        QMap<Key, QByteArray> data;
        QMap<qint64, QByteArray> newMd5;
        for (const auto& c : m_table) {
            nextOf.insert(Key(false, c->id), Key(false, c->next));
            data.insert(Key(false, c->id), m_bytes.value(c->id));
        }
        Key head(false, m_table.isEmpty() ? -1 : m_table.first()->id);
        bool headSet = false;
        for (const auto& d : sent) {
            const Key self(d->operation == 1, d->id);
            if (d->operation == 2) {
                if (!nextOf.contains(self)) {
                    why = QStringLiteral("drop of unknown chunk %1").arg(d->id);
                    return QByteArray();
                }
                nextOf.remove(self);
                data.remove(self);
                continue;
            }
            if (d->operation == 3 && !nextOf.contains(self)) {
                why = QStringLiteral("relink of unknown chunk %1").arg(d->id);
                return QByteArray();
            }
            nextOf.insert(self, Key(d->generNext, d->next));
            if (d->operation == 1)
                newMd5.insert(d->id, d->md5);
            if (d->pre == -1) {
                if (headSet) {
                    why = QStringLiteral("two heads");
                    return QByteArray();
                }
                head = self;
                headSet = true;
            }
        }
        // The bytes of the new chunks: their entries in the merged progress list.
        QMap<qint64, QByteArray> newBytes;  // by local number, in request order
        int k = 0;
        QList<qint64> newNumbers;
        for (const auto& d : sent)
            if (d->operation == 1)
                newNumbers.append(d->id);
        for (const auto& c : progress) {
            if (c->state != 1)
                continue;
            if (k >= newNumbers.size()) {
                why = QStringLiteral("more new entries than new chunks");
                return QByteArray();
            }
            newBytes.insert(newNumbers.at(k++), local.mid(int(c->offset), int(c->size)));
        }
        QByteArray out;
        Key at = head;
        int guard = 0;
        while (at.second != -1) {
            if (++guard > 100000 || !nextOf.contains(at)) {
                why = QStringLiteral("broken chain at %1").arg(at.second);
                return QByteArray();
            }
            if (at.first) {
                const QByteArray bytes = newBytes.value(at.second);
                if (QByteArray::fromStdString(chunktest::opensslMd5(
                        bytes.constData(), size_t(bytes.size()))) != newMd5.value(at.second)) {
                    why = QStringLiteral("new chunk %1 has other bytes than announced").arg(at.second);
                    return QByteArray();
                }
                out += bytes;
            } else {
                out += data.value(at);
            }
            at = nextOf.value(at);
        }
        return out;
    }

    QByteArray m_content;
    ChunkStatusList m_table;
    ChunkStatusList m_served;
    QMap<qint64, QByteArray> m_bytes;
    ChunkDeltaList sent;
    std::string sentMd5;
    bool echoAll = false;
    int incCalls = 0;
    int tableCalls = 0;
    qint64 askedVersion = 0;
};

inline FileMetaInfo recordOf(const QString& path) {
    FileMetaInfo f;
    f.absPath = path.toStdWString();
    f.mtime = mtimeOf(path);
    f.size = QFileInfo(path).size();
    f.id = 55;
    f.version = 2;
    return f;
}

// Links, offsets and sizes of a merged progress list describe the file chunk after chunk.
inline void expectChain(const ChunkStatusList& list, qint64 size) {
    qint64 offset = 0;
    for (int i = 0; i < list.size(); ++i) {
        const ChunkStatus& c = *list[i];
        EXPECT_EQ(c.offset, offset) << i;
        EXPECT_GE(c.size, 1) << i;
        EXPECT_LE(c.size, C) << i;
        EXPECT_EQ(c.pre, i == 0 ? -1 : list[i - 1]->id) << i;
        EXPECT_EQ(c.next, i + 1 == list.size() ? -1 : list[i + 1]->id) << i;
        EXPECT_TRUE(c.state == 0 || c.state == 1) << i;
        offset += c.size;
    }
    EXPECT_EQ(offset, size);
}

inline std::string md5Of(const QByteArray& b) {
    return chunktest::opensslMd5(b.constData(), size_t(b.size()));
}

// An upload of |edited| from a temp folder over the copy |base| the service holds; the record
// carries the digest of |base|. Adjust the service, record or assistant before run().
template <class Service = DeltaService>
struct BasicUpload {
    kdtest::TempDir dir;
    QString path;
    Service svc;
    kdtransfer::testing::TestNormalTransfer t;
    TransferAssistant assistant;
    FileMetaInfo rec;
    bool unchanged = false;

    BasicUpload(const QByteArray& base, const QByteArray& edited) {
        path = dir.write("big.bin", edited);
        svc.hold(base);
        t.setApi(&svc);
        rec = recordOf(path);
        rec.md5 = md5Of(base);
    }
    ~BasicUpload() {
        assistant.clear();
        assistant.releaseBuff();
    }
    int run() { return t.uploadModifiedFile(0, rec, assistant, unchanged); }
};
using Upload = BasicUpload<>;

enum class OldTable { Stored, None, StoredButTouched };

// A download of |fresh| over the local copy |old| in a sync folder of a temp folder.
struct Download {
    kdtest::TempDir dir;
    QString oldPath;
    QString savePath;
    DeltaService svc;
    kdtransfer::testing::TestNormalTransfer t;
    TransferAssistant assistant;
    FileMetaInfo rec;

    Download(const QByteArray& old, const QByteArray& fresh, OldTable table) {
        dir.mkdir("Sync/.tervio.cache");
        oldPath = dir.write("Sync/file.bin", old);
        savePath = dir.file("Sync/.tervio.cache/file.bin");
        svc.serve(tableOf(fresh, 9000));
        t.setApi(&svc);
        rec = recordOf(oldPath);
        if (table != OldTable::None)
            assistant.getProgress() = tableOf(old, 100);
        if (table == OldTable::StoredButTouched)
            rec.mtime -= 5000;
    }
    ~Download() {
        assistant.clear();
        assistant.releaseBuff();
    }

    // Plays the transfer assistant: writes the chunks still to download.
    QByteArray finish(const QByteArray& fresh, qint64& fetched) {
        fetched = 0;
        QFile f(savePath);
        const bool opened = f.open(QIODevice::ReadWrite);
        EXPECT_TRUE(opened) << savePath.toStdString();
        if (!opened)
            return QByteArray();
        for (const auto& c : assistant.getProgress()) {
            if (c->state != 1)
                continue;
            fetched += c->size;
            f.seek(c->offset);
            f.write(fresh.constData() + c->offset, c->size);
        }
        f.close();
        return readFile(savePath);
    }
};

}  // namespace deltatest
