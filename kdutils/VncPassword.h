#pragma once

// The stored-password form of the VNC remote-framebuffer protocol: the password's first eight
// characters encrypted as one DES block with the protocol's published fixed key. This is the
// obfuscation that the protocol demands from its peers, not protection: anyone can reverse it.
// Never use it to store or send a secret of this program.

#include <cstddef>
#include <cstdint>

#include "kdutils/kdutils_global.h"

// Single DES (FIPS 46) in ECB mode. Keys are taken with the bits of each byte least significant
// first, as the VNC protocol does. The key schedule is cleared after every operation.
class KDUTILS_EXPORT DesCrypt {
public:
    DesCrypt();
    virtual ~DesCrypt();
    DesCrypt(const DesCrypt&) = delete;
    DesCrypt& operator=(const DesCrypt&) = delete;

    // |count| bytes from |in| to |out| in whole blocks of 8 from the start (a rest is left out).
    void encrypt(uint8_t* out, const uint8_t* in, size_t count, const uint8_t key[8]);
    void decrypt(uint8_t* out, const uint8_t* in, size_t count, const uint8_t key[8]);

private:
    void run(uint8_t* out, const uint8_t* in, size_t count, const uint8_t key[8], bool decrypt);
    void makeSchedule(const uint8_t key[8]);
    void clearSchedule();

    uint32_t m_schedule[32];  // 16 round keys of 48 bits, as two halves of 24 bits each
};

// The protocol's operations on one 8-byte password block.
class KDUTILS_EXPORT VncPassCrypt {
public:
    VncPassCrypt();
    virtual ~VncPassCrypt();
    VncPassCrypt(const VncPassCrypt&) = delete;
    VncPassCrypt& operator=(const VncPassCrypt&) = delete;

    // Encrypts or decrypts one block with the protocol's fixed key.
    static void getEncryptedPass(uint8_t encrypted[8], const uint8_t plain[8]);
    static void getPlainPass(uint8_t plain[8], const uint8_t encrypted[8]);

    // Keeps the plain form of an encrypted password in the object.
    void updatePlain(const uint8_t encrypted[8]);
    // True when |response| is the 16-byte |challenge| encrypted with the kept plain password as
    // the key (the protocol's authentication).
    bool challengeAndResponseIsValid(const uint8_t challenge[16], const uint8_t response[16]);
    void clearPlainPass();

private:
    uint8_t m_plainPassword[8];
};

// Writes the protocol's encrypted form of |password| (its first eight characters in the C-string
// code page, zero-padded; a character that does not fit whole is left out). Null counts as "".
KDUTILS_EXPORT void getVNCCryptedPassword(uint8_t out[8], const wchar_t* password);
