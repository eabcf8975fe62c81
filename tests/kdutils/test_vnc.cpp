/*
 * Pins the exact bytes of the stored password form and of the DES code beneath it. Expected values
 * are written as hex, and two small helpers bring the results into that form. The tests go from
 * fixed passwords, through the cut at eight bytes, to a DES vector and finally the challenge
 * check, which uses the encrypted password to verify a response. No state is shared between the
 * tests.
 */
#include <gtest/gtest.h>

#include <QByteArray>

#include <cstring>

#include "kdutils/VncPassword.h"

namespace {

QByteArray hex(const uint8_t* b, int n = 8) {
    return QByteArray(reinterpret_cast<const char*>(b), n).toHex();
}

QByteArray crypted(const wchar_t* password) {
    uint8_t out[8];
    getVNCCryptedPassword(out, password);
    return hex(out);
}

TEST(VncPassword, StoredFormsOfKnownPasswords) {
    struct Case {
        const wchar_t* password;
        const char* expected;
    };
    // A null password gives the same form as an empty one, and "password123" the same as
    // "password".
    const Case cases[] = {
        {L"password", "db3fc3ef7dab6b03"},
        {L"", "5ab2cdc0badcaf13"},
        {nullptr, "5ab2cdc0badcaf13"},
        {L"12345678", "f0e43164f6c2e373"},
        {L"abc", "9c0a172d3482e122"},
        {L"password123", "db3fc3ef7dab6b03"},  // only the first eight characters count
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(QByteArray(c.expected), crypted(c.password));
    }
}

TEST(VncPassword, MultiByteCharactersThatDoNotFitAreLeftOut) {
    // Each of these takes two bytes in the C-string code page: four fill the block, the fifth
    // cannot, so the result equals that of the first four.
    EXPECT_EQ(crypted(L"密码密码"), crypted(L"密码密码密"));
    // Three characters fill six bytes and four fill eight, so the fourth still has to change the
    // result.
    EXPECT_NE(crypted(L"密码密"), crypted(L"密码密码"));
    // Seven letters leave one byte free. The two-byte character is dropped whole; half of it must
    // not get into the block.
    EXPECT_EQ(crypted(L"abcdefg"), crypted(L"abcdefg密"));
}

// Example of the reversed order: 0x13 is 00010011 in bits, which read backwards is 11001000, the
// 0xc8 that starts the key.
TEST(VncPassword, DesMatchesTheStandardVectorInVncKeyOrder) {
    // c82cea9ed93dfb8f is the FIPS key 133457799bbcdff1 with the bits of each byte reversed.
    const uint8_t key[8] = {0xc8, 0x2c, 0xea, 0x9e, 0xd9, 0x3d, 0xfb, 0x8f};
    const uint8_t plain[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                               0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
    uint8_t out[16];
    uint8_t back[16];
    DesCrypt des;
    des.encrypt(out, plain, 16, key);
    EXPECT_EQ(QByteArray("85e813540f0ab405"), hex(out));
    EXPECT_EQ(QByteArray("85e813540f0ab405"), hex(out + 8));  // ECB: equal blocks, equal output
    des.decrypt(back, out, 16, key);
    EXPECT_EQ(0, std::memcmp(plain, back, 16));
}

TEST(VncPassword, DecryptAndChallenge) {
    const uint8_t plain[8] = {'s', 'e', 'c', 'r', 'e', 't', 0, 0};
    uint8_t encrypted[8];
    uint8_t back[8];
    VncPassCrypt::getEncryptedPass(encrypted, plain);
    VncPassCrypt::getPlainPass(back, encrypted);
    EXPECT_EQ(0, std::memcmp(plain, back, 8));

    uint8_t challenge[16];
    // The factor is odd, so all sixteen bytes differ, and so do the two blocks; at i = 7 the sum
    // 264 wraps to 8.
    for (int i = 0; i < 16; ++i) {
        challenge[i] = static_cast<uint8_t>(i * 37 + 5);
    }
    uint8_t response[16];
    DesCrypt des;
    des.encrypt(response, challenge, 16, plain);

    VncPassCrypt crypt;
    // The object gets the encrypted form while the response was made with the plain one, so it
    // must decrypt before it can agree.
    crypt.updatePlain(encrypted);
    EXPECT_TRUE(crypt.challengeAndResponseIsValid(challenge, response));
    // The changed bit is in the last byte, so a check of the first block alone would miss it.
    response[15] ^= 1;
    EXPECT_FALSE(crypt.challengeAndResponseIsValid(challenge, response));
    // The second flip restores the valid response, so the last failure can come only from the
    // cleared password.
    response[15] ^= 1;
    crypt.clearPlainPass();
    EXPECT_FALSE(crypt.challengeAndResponseIsValid(challenge, response));
}

}  // namespace
