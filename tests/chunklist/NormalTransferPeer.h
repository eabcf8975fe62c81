/*
 * Forwards a test's calls to a DownloadPlan built from a normalTransfer's api(), so that the test
 * can lay out the input of one step, run that step and read what it left behind. The reference
 * accessors hand out the plan's own fields and the step wrappers run on the same plan, so calls on
 * one peer build on each other until clear() replaces its state. The chunktest functions stand
 * apart from the plan: they work out MD5 text and the weak checksum on their own, as expected
 * values for tests.
 */
#pragma once

// Test access to the steps of a transfer preparation, on a preparation state of its own.

#include <openssl/evp.h>

#include <QByteArray>
#include <string>

#include "kdtransfer/internal/ChunkListPass.h"
#include "kdtransfer/normalTransfer.h"

class normalTransferPeer {
public:
    // Keeps a reference to |t|, which must outlive the peer, and dereferences api() at once, so it
    // must not be null here.
    explicit normalTransferPeer(normalTransfer& t) : m_t(t), m_p(*t.api()) {}

    // Assigns a fresh plan over the old one: a list given to setProgress() has to be given again,
    // while references taken from the accessors still name the same fields.
    void clear() { m_p = kdchunk::DownloadPlan(*m_t.api()); }
    // Passes on the pointer, not a copy: the caller's list must live as long as steps use it.
    void setProgress(ChunkStatusList* p) { m_p.m_progress = p; }
    ChunkStatusList* progress() const { return m_p.m_progress; }
    QByteArray& states() { return m_p.m_chunkStates; }
    ChunkStatusList& serverChunks() { return m_p.m_serverChunks; }
    ChunkDeltaList& replyDeltas() { return m_p.m_replyDeltas; }
    ChunkDeltaList& sendDeltas() { return m_p.m_sendDeltas; }
    QByteArray& prefix() { return m_p.m_prefix; }
    QByteArray& chunkData() { return m_p.m_chunkData; }
    QByteArray& windowMd5() { return m_p.m_windowMd5; }
    quint32& checkSum() { return m_p.m_checkSum; }
    quint32& sumA() { return m_p.m_sumA; }
    quint32& sumB() { return m_p.m_sumB; }
    quint32 lastCheckSum() const { return m_p.m_lastCheckSum; }
    QByteArray lastMd5() const { return m_p.m_lastMd5; }
    const char*& cursor() { return m_p.m_cursor; }
    qint64& position() { return m_p.m_position; }
    qint64& expectedMtime() { return m_p.m_expectedMtime; }
    char& outByte() { return m_p.m_outByte; }
    qint64 windowCount() const { return m_p.m_windowCount; }
    qint64 tailBytes() const { return m_p.m_tailBytes; }

    void blockSums(QByteArray* data, unsigned long& a, unsigned long& b) {
        kdchunk::ChunkListPass::weakCheckSumCalculate(data, a, b);
    }
    // |out| is the byte that leaves the window at its front, |in| the one that enters at its end;
    // the sums live with the caller, not in the plan.
    void roll(unsigned long& a, unsigned long& b, char out, char in) {
        kdchunk::ChunkListPass::weakCheckSumCalculate(a, b, out, in);
    }

    boost::shared_ptr<ChunkStatus> createNew(QByteArray* data, int mode) {
        return m_p.createNewChunkInfo(data, mode);
    }
    boost::shared_ptr<ChunkStatus> createExisted(int index, bool insertBeforeLast) {
        return m_p.createExistedChunkInfo(index, insertBeforeLast);
    }
    void directCreate() { m_p.directCreateNewProgress(); }
    void fill(bool markRelinked) { m_p.fillProgress(markRelinked); }
    void complete(ChunkStatusList* p, int mode) { m_p.completeProgress(p, mode); }
    int calWeakHash(const FileMetaInfo& f, int mode) { return m_p.calWeakHash(f, mode); }
    int hashWholeFile(
        kdfs::FileHandle& file, const QString& path, qint64 size, std::string& md5,
        const kdchunk::ChunkListPass::ChunkBytesHook& hook = kdchunk::ChunkListPass::ChunkBytesHook()) {
        return m_p.hashWholeFile(file, path, size, md5, hook);
    }

    int increDownloadFile(qint64 tuid, const FileMetaInfo& local, qint64 version, qint64 size,
                          kdfs::FileHandle& oldFile, kdfs::FileHandle& newFile, ChunkStatusList* progress) {
        // The step has no parameter for the list, so it is set in the plan first; it stays set
        // after the call.
        m_p.m_progress = progress;
        return m_p.increDownloadFile(tuid, local, version, size, oldFile, newFile);
    }
    qint64 reusedChunks() const { return m_p.m_reusedChunks; }
    QString& targetPath() { return m_p.m_targetPath; }

private:
    normalTransfer& m_t;
    // The state of one preparation (a download plan holds every part of the chunk-list state).
    kdchunk::DownloadPlan m_p;
};

namespace chunktest {

// Lower-case hex text of |n| digest bytes.
inline std::string hexOf(const unsigned char* digest, unsigned int n) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < n; ++i) {
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 15];
    }
    return out;
}

// MD5 text through OpenSSL, independent of the library's digest helpers.
inline std::string opensslMd5(const char* data, size_t length) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data, length, digest, &n, EVP_md5(), nullptr);
    return hexOf(digest, n);
}

// The weak checksum computed straight from its definition.
inline quint32 naiveWeak(const char* data, qint64 n) {
    long long a = 0;
    long long b = 0;
    for (qint64 i = 0; i < n; ++i) {
        // Plain char may be unsigned on some platforms; the cast makes 0x80 count as -128 on all
        // of them.
        const long long s = static_cast<signed char>(data[i]);
        a += s;
        // The first byte weighs n and the last 1: "abc" gives 3*97 + 2*98 + 99 = 586.
        b += (n - i) * s;
    }
    // % keeps the sign of a negative sum, so 65536 is added before the second %: -1 becomes 65535.
    const unsigned long long am = static_cast<unsigned long long>(((a % 65536) + 65536) % 65536);
    const unsigned long long bm = static_cast<unsigned long long>(((b % 65536) + 65536) % 65536);
    return quint32(bm << 16 | am);
}

}  // namespace chunktest
