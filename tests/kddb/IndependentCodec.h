#pragma once

// The page codec's file formats written out here from their published description, independently
// of the layer: the key, the page cipher, and the rollback journal as SQLite built with the codec
// writes it and plays it back after a crash. Stock SQLite reads what these functions decrypt.

#include <openssl/evp.h>
#include <sqlite3.h>

#include <QByteArray>
#include <QString>

#include <functional>
#include <utility>

namespace kddbtest {
namespace independent {

inline void md5(const QByteArray& in, unsigned char out[16]) {
    unsigned int n = 0;
    EVP_Digest(in.constData(), size_t(in.size()), out, &n, EVP_md5(), nullptr);
}
inline QByteArray bytes(const unsigned char* p, int n) {
    return QByteArray(reinterpret_cast<const char*>(p), n);
}
inline QByteArray md5Rounds(QByteArray data, int extraRounds) {
    unsigned char d[16];
    md5(data, d);
    for (int i = 0; i < extraRounds; ++i)
        md5(bytes(d, 16), d);
    return bytes(d, 16);
}
inline QByteArray rc4(const QByteArray& key, QByteArray data) {
    int s[256];
    for (int i = 0; i < 256; ++i)
        s[i] = i;
    int j = 0;
    for (int i = 0; i < 256; ++i) {
        j = (j + s[i] + quint8(key[i % key.size()])) % 256;
        std::swap(s[i], s[j]);
    }
    int a = 0, b = 0;
    for (int k = 0; k < data.size(); ++k) {
        a = (a + 1) % 256;
        b = (b + s[a]) % 256;
        std::swap(s[a], s[b]);
        data[k] = char(quint8(data[k]) ^ s[(s[a] + s[b]) % 256]);
    }
    return data;
}
inline QByteArray le32(quint32 v) {
    QByteArray out(4, 0);
    for (int i = 0; i < 4; ++i)
        out[i] = char((v >> (8 * i)) & 0xFF);
    return out;
}
inline quint32 be32(const QByteArray& data, qint64 at) {
    quint32 v = 0;
    for (int i = 0; i < 4; ++i)
        v = (v << 8) | quint8(data[int(at) + i]);
    return v;
}
inline void putBe32(QByteArray& data, qint64 at, quint32 v) {
    for (int i = 0; i < 4; ++i)
        data[int(at) + i] = char((v >> (24 - 8 * i)) & 0xFF);
}

inline QByteArray deriveKey(const QByteArray& phrase) {
    const QByteArray pad =
        QByteArray::fromHex("28BF4E5E4E758A4164004E56FFFA01082E2E00B6D0683E802F0CA9FE6453697A");
    const QByteArray padded = (phrase.left(32) + pad).left(32);
    const QByteArray owner = md5Rounds(pad, 50);
    QByteArray enc = padded;
    for (int i = 0; i < 20; ++i) {
        QByteArray k = owner;
        for (char& c : k)
            c = char(quint8(c) ^ i);
        enc = rc4(k, enc);
    }
    return md5Rounds(padded + enc, 50);
}

// AES-128-CBC of one page under its page key and initial vector.
inline QByteArray cipherPage(const QByteArray& key, quint32 pageNo, const QByteArray& page, bool encrypt) {
    unsigned char pageKey[16], iv[16];
    md5(key + le32(pageNo) + QByteArray("sAlT"), pageKey);
    QByteArray seq;
    quint64 x = quint64(pageNo) + 1;
    for (int i = 0; i < 4; ++i) {
        x = (40692 * x) % 2147483399ULL;
        seq += le32(quint32(x));
    }
    md5(seq, iv);
    QByteArray out(page.size(), 0);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n1 = 0, n2 = 0;
    EVP_CipherInit_ex(ctx, EVP_aes_128_cbc(), nullptr, pageKey, iv, encrypt ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n1,
                     reinterpret_cast<const unsigned char*>(page.constData()), page.size());
    EVP_CipherFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n1, &n2);
    EVP_CIPHER_CTX_free(ctx);
    return out;
}
inline QByteArray decryptPage(const QByteArray& key, quint32 pageNo, const QByteArray& page) {
    return cipherPage(key, pageNo, page, false);
}
inline QByteArray encryptPage(const QByteArray& key, quint32 pageNo, const QByteArray& page) {
    return cipherPage(key, pageNo, page, true);
}

// Every page of a database file through |cipher| (page numbers from 1).
inline QByteArray mapPages(const QByteArray& file, int pageSize,
                           const std::function<QByteArray(quint32, const QByteArray&)>& cipher) {
    QByteArray out;
    for (int off = 0; off < file.size(); off += pageSize)
        out += cipher(quint32(off / pageSize + 1), file.mid(off, pageSize));
    return out;
}

// ---- the rollback journal ----

const QByteArray kJournalMagic = QByteArray::fromHex("d9d505f920a163d7");

// SQLite's record checksum: the nonce plus every 200th byte of the image, counted back from its
// end, the first byte excluded.
inline quint32 recordChecksum(quint32 nonce, const QByteArray& image) {
    quint32 sum = nonce;
    for (int i = image.size() - 200; i > 0; i -= 200)
        sum += quint8(image[i]);
    return sum;
}

struct Playback {
    int segments = 0;     // journal headers read
    int records = 0;      // page images written back
    int badChecksum = 0;  // records of a synced part whose checksum did not match
    quint32 originalPages = 0;
};

// Plays a hot journal back into |db| as SQLite built with the codec does after a crash: each
// synced part of the journal (a header with the magic; its record count, or the rest of the file
// for 0xffffffff) gives records of page number, encrypted image and checksum over the encrypted
// image; a record whose checksum does not match ends the playback; the images are written to the
// file as they are; at the end the file is cut to the size the first header recorded.
inline Playback playBackHotJournal(const QByteArray& journal, QByteArray& db) {
    Playback p;
    if (journal.size() < 28 || journal.left(8) != kJournalMagic)
        return p;
    const quint32 sector = be32(journal, 20);
    const quint32 pageSize = be32(journal, 24);
    p.originalPages = be32(journal, 16);
    const qint64 recordSize = qint64(pageSize) + 8;
    bool done = false;
    for (qint64 header = 0; !done && header + 28 <= journal.size();) {
        if (journal.mid(int(header), 8) != kJournalMagic)
            break;
        ++p.segments;
        qint64 count = be32(journal, header + 8);
        const quint32 nonce = be32(journal, header + 12);
        const qint64 first = header + sector;
        if (count == 0xffffffffLL)
            count = (journal.size() - first) / recordSize;
        for (qint64 i = 0; i < count; ++i) {
            const qint64 at = first + i * recordSize;
            if (at + recordSize > journal.size()) {
                done = true;
                break;
            }
            const quint32 pageNo = be32(journal, at);
            const QByteArray image = journal.mid(int(at + 4), int(pageSize));
            if (pageNo == 0 || be32(journal, at + 4 + pageSize) != recordChecksum(nonce, image)) {
                ++p.badChecksum;
                done = true;
                break;
            }
            const qint64 dbAt = qint64(pageNo - 1) * pageSize;
            if (db.size() < dbAt + pageSize)
                db.append(QByteArray(int(dbAt + pageSize - db.size()), 0));
            db.replace(int(dbAt), int(pageSize), image);
            ++p.records;
        }
        const qint64 end = first + count * recordSize;
        header = ((end - 1) / sector + 1) * sector;
    }
    db.truncate(int(qint64(p.originalPages) * pageSize));
    return p;
}

// Rewrites every record of a journal in the parts that its headers describe (synced parts by
// their count, a part not synced yet to the end of the file) with |image| (page number, image ->
// new image), each checksum moved by the change of the sampled bytes, so that a matching checksum
// still matches and a broken one stays broken. Headers and everything else stay as they are.
inline QByteArray mapJournalImages(QByteArray journal,
                                   const std::function<QByteArray(quint32, const QByteArray&)>& image) {
    const quint32 sector = be32(journal, 20);
    const quint32 pageSize = be32(journal, 24);
    const qint64 recordSize = qint64(pageSize) + 8;
    for (qint64 header = 0; header + 28 <= journal.size();) {
        const QByteArray magic = journal.mid(int(header), 8);
        const bool synced = magic == kJournalMagic;
        if (!synced && magic != QByteArray(8, 0))
            break;
        qint64 count = be32(journal, header + 8);
        const qint64 first = header + sector;
        const bool open = !synced || count == 0xffffffffLL;
        if (open)
            count = (journal.size() - first) / recordSize;
        for (qint64 i = 0; i < count; ++i) {
            const qint64 at = first + i * recordSize;
            const quint32 pageNo = be32(journal, at);
            const QByteArray before = journal.mid(int(at + 4), int(pageSize));
            const QByteArray after = image(pageNo, before);
            const quint32 sum = be32(journal, at + 4 + pageSize);
            journal.replace(int(at + 4), int(pageSize), after);
            putBe32(journal, at + 4 + pageSize, sum - recordChecksum(0, before) + recordChecksum(0, after));
        }
        if (open)
            break;
        const qint64 end = first + count * recordSize;
        header = ((end - 1) / sector + 1) * sector;
    }
    return journal;
}

// A plain SQLite query of one integer or text.
inline QString queryPlain(const QString& path, const char* sql) {
    sqlite3* db = nullptr;
    QString out = "<error>";
    if (sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
            out = QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
        sqlite3_finalize(s);
    }
    sqlite3_close(db);
    return out;
}

}  // namespace independent
}  // namespace kddbtest
