/*
 * Provides the certificate files for a TLS server on the local machine: a self-signed CA and a
 * server certificate signed by it, each with its own P-256 key. prepareTls fills in the paths and
 * stops there if all three files exist; otherwise it makes both certificates in memory, the CA
 * first, and then writes them. The CA key is never written, so one lost file cannot be replaced
 * alone: the whole set is made anew, and clients must then load the new CA.
 */
#include "Tls.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <sys/stat.h>

#include <cstdio>
#include <memory>

namespace devcloud {

namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
    void operator()(X509* p) const { X509_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

bool fileExists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

bool addExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The context tells OpenSSL whose keys to use: "hash" is computed from the key of cert,
    // "keyid" is taken from issuer.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext)
        return false;
    bool ok = X509_add_ext(cert, ext, -1) == 1;
    // X509_add_ext stores a copy, so this one is freed whether or not adding worked.
    X509_EXTENSION_free(ext);
    return ok;
}

// Without issuer and issuerKey the certificate is self-signed; pass both or neither. Any failed
// extension or signature gives null.
X509Ptr makeCert(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey, bool ca) {
    X509Ptr cert(X509_new());
    if (!cert)
        return nullptr;
    // The field counts from zero: 2 means X.509 version 3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    // Clearing the top bit keeps the number positive in DER without an extra zero byte: 0x9C
    // becomes 0x1C.
    serial[0] &= 0x7F;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    // Starting an hour in the past tolerates a client whose clock is slightly behind.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
    // Must precede the extensions, as the subject key identifier is a hash of this key.
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("devcloud test"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName),
                               -1, -1, 0);
    // Must equal the CA's subject, or clients cannot build the chain. For a self-signed
    // certificate it is its own name, so the entries have to be added first.
    X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
    X509* iss = issuer ? issuer : cert.get();
    bool ok = true;
    if (ca) {
        ok = ok && addExtension(cert.get(), iss, NID_basic_constraints, "critical,CA:TRUE");
        ok = ok && addExtension(cert.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign");
        ok = ok && addExtension(cert.get(), iss, NID_subject_key_identifier, "hash");
    } else {
        ok = ok && addExtension(cert.get(), iss, NID_basic_constraints, "critical,CA:FALSE");
        ok = ok && addExtension(cert.get(), iss, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        ok = ok && addExtension(cert.get(), iss, NID_ext_key_usage, "serverAuth");
        // Clients match the address or name they connect to against this list, so another host
        // name needs its own entry here.
        ok = ok && addExtension(cert.get(), iss, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
        ok = ok && addExtension(cert.get(), iss, NID_subject_key_identifier, "hash");
        // Needs the subject key identifier of the issuer, which the CA branch adds.
        ok = ok && addExtension(cert.get(), iss, NID_authority_key_identifier, "keyid:always");
    }
    // Signing comes last because the signature covers all fields set above.
    if (!ok || X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) == 0)
        return nullptr;
    return cert;
}

bool writeCert(const std::string& path, X509* cert) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f)
        return false;
    bool ok = PEM_write_X509(f, cert) == 1;
    // fclose stands first so that it runs even after a failed write; it also reports errors in
    // flushing the buffer.
    return std::fclose(f) == 0 && ok;
}

bool writeKey(const std::string& path, EVP_PKEY* key) {
    // Creates a new key file with mode 0600 (0666 without 077). The mask belongs to the whole
    // process, so it is put back right after the open.
    mode_t old = ::umask(077);
    FILE* f = std::fopen(path.c_str(), "w");
    ::umask(old);
    if (!f)
        return false;
    bool ok = PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    return std::fclose(f) == 0 && ok;
}

}  // namespace

bool prepareTls(const std::string& dir, TlsFiles& files, std::string& err) {
    files.caPem = dir + "/ca.pem";
    files.serverPem = dir + "/server.pem";
    files.serverKey = dir + "/server.key";
    if (fileExists(files.caPem) && fileExists(files.serverPem) && fileExists(files.serverKey))
        return true;

    PkeyPtr caKey(EVP_EC_gen("P-256"));
    PkeyPtr serverKey(EVP_EC_gen("P-256"));
    if (!caKey || !serverKey) {
        err = "cannot generate keys";
        return false;
    }
    X509Ptr ca = makeCert(caKey.get(), "devcloud test CA", nullptr, nullptr, true);
    if (!ca) {
        err = "cannot make the CA certificate";
        return false;
    }
    X509Ptr server = makeCert(serverKey.get(), "127.0.0.1", ca.get(), caKey.get(), false);
    if (!server) {
        err = "cannot make the server certificate";
        return false;
    }
    if (!writeCert(files.caPem, ca.get()) || !writeCert(files.serverPem, server.get()) ||
        !writeKey(files.serverKey, serverKey.get())) {
        err = "cannot write the certificates to " + dir;
        return false;
    }
    return true;
}

}  // namespace devcloud
