// Registration message framing and bodies, checked against OpenSSL and the
// wire form the schema fixes; the log channel's packet header and start.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <zlib.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "LogChannel.h"
#include "daregmessage.pb.h"
#include "os/osInterfaceBase.h"
#include "services/daregPacket.h"
#include "services/deviceAutoRegister.h"
#include "services/logChannelPacket.h"

namespace {

// Reference RC4 for the tests to compare with. A new context per call starts the keystream at its
// beginning, and since RC4 is symmetric the same call enciphers and deciphers. `data` is taken by
// value and the result returned apart, so the caller's bytes stay as they were.
std::vector<uint8_t> openssl_rc4(const uint8_t *key, int key_len, std::vector<uint8_t> data)
{
    // OpenSSL 3 keeps RC4 in the legacy provider. Loading a provider explicitly turns off the
    // automatic fallback to the default one, so that is loaded too; the digests below need it. The
    // statics make both loads happen once per process.
    static OSSL_PROVIDER *legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    static OSSL_PROVIDER *deflt = OSSL_PROVIDER_load(nullptr, "default");
    (void)legacy;
    (void)deflt;
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    EVP_CIPHER *rc4 = EVP_CIPHER_fetch(nullptr, "RC4", nullptr);
    EXPECT_NE(rc4, nullptr);
    // The cipher is set first without a key, so that the key length is in place before the second
    // init call runs the key schedule.
    EVP_EncryptInit_ex(ctx, rc4, nullptr, nullptr, nullptr);
    EVP_CIPHER_CTX_set_key_length(ctx, key_len);
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, key, nullptr);
    int n = 0;
    std::vector<uint8_t> out(data.size());
    EVP_EncryptUpdate(ctx, out.data(), &n, data.data(), int(data.size()));
    EVP_CIPHER_free(rc4);
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

// One-shot hash. `out` must have room for the whole digest: 16 bytes for MD5, 20 for SHA-1.
void digest(const EVP_MD *md, const void *data, size_t length, uint8_t *out)
{
    EVP_Digest(data, length, out, nullptr, md, nullptr);
}

} // namespace

TEST(daregPacketTest, HeaderLayoutAndExtendedLength)
{
    uint8_t h[DAREG_HEADER_LEN];
    // Numbers are big-endian: the length 0x1234 lands in bytes 3 and 4, the parameter 0x65 in 5
    // and 6, the CRC in 7 to 10.
    dareg_build_header(DAREG_CMD_REQUEST, 0x1234, 0x65, 0xA1B2C3D4, h);
    const uint8_t want[DAREG_HEADER_LEN] = {2,    0,    1,    0x12, 0x34, 0, 0x65, 0xA1,
                                            0xB2, 0xC3, 0xD4, 0,    0,    0, 0,    0};
    EXPECT_EQ(memcmp(h, want, sizeof want), 0);
    daregHeader p = dareg_parse_header(h);
    EXPECT_EQ(p.command, DAREG_CMD_REQUEST);
    EXPECT_EQ(p.length, 0x1234u);
    EXPECT_EQ(p.parameter, 0x65u);
    EXPECT_EQ(p.crc, 0xA1B2C3D4u);
    // With the extended flag in byte 11, byte 12 supplies bits 16 to 23 of the length: 0xFF << 16
    // | 0x1234 = 0xFF1234.
    h[11] = DAREG_FLAG_EXTENDED;
    h[12] = 0xFF;
    EXPECT_EQ(dareg_parse_header(h).length, 0xFF1234u);
    // The cipher is RC4 under a fresh schedule of the fixed key.
    std::vector<uint8_t> plain(h, h + DAREG_HEADER_LEN);
    dareg_cipher(h, DAREG_HEADER_LEN);
    EXPECT_EQ(std::vector<uint8_t>(h, h + DAREG_HEADER_LEN),
              openssl_rc4(reinterpret_cast<const uint8_t *>(DAREG_KEY), 16, plain));
}

TEST(deviceRegistrationTest, RequestFieldsSignatureAndWireOrder)
{
    uint8_t challenge[32];
    memset(challenge, 0x08, sizeof challenge);
    std::string wire = deviceAutoRegister::build_auth_request("P1", "A1", deviceAutoRegister::SIGNATURE_UUID,
                                                              "SN-1", 196673, challenge);
    tarv::dautoreg::DARegMessage m;
    ASSERT_TRUE(m.ParseFromString(wire));
    EXPECT_EQ(m.op(), tarv::dautoreg::DAREG_OP_AUTH);
    // The device class travels byte-swapped: 196673 is 0x00030041, reversed 0x41000300, which is
    // 1090519808.
    EXPECT_EQ(m.authmessage().deviceclass(), 1090519808u);
    EXPECT_EQ(m.authmessage().sn(), "SN-1");
    EXPECT_EQ(m.authmessage().random(), std::string(32, '\x08'));
    // Tags in number order: op, then the request with its six fields.
    EXPECT_EQ(uint8_t(wire[0]), 0x08);
    // Byte 1 is the op's value and byte 3 the length of the nested request, so the request's own
    // first tag is at index 4. That holds while the nested length is below 128 and takes a single
    // byte.
    EXPECT_EQ(uint8_t(wire[2]), 0x12);
    EXPECT_EQ(uint8_t(wire[4]), 0x0A);
    // SHA-1 of RC4(MD5(uuid)) over the challenge, by OpenSSL.
    uint8_t key[16];
    const char *uuid = deviceAutoRegister::SIGNATURE_UUID;
    // The key is the digest of the UUID's text, without its terminating zero.
    digest(EVP_md5(), uuid, strlen(uuid), key);
    std::vector<uint8_t> enc = openssl_rc4(key, 16, std::vector<uint8_t>(challenge, challenge + 32));
    uint8_t sig[20];
    digest(EVP_sha1(), enc.data(), enc.size(), sig);
    // The explicit length 20 keeps any zero bytes inside the binary signature in the comparison.
    EXPECT_EQ(m.authmessage().signature(), std::string(reinterpret_cast<char *>(sig), 20));
}

TEST(deviceRegistrationTest, ReplyParsing)
{
    // Builds the bytes of a reply. SerializePartialAsString writes a message even when a required
    // field is unset, which makes the case without algo_level possible.
    auto reply = [](bool with_algo, int op) {
        tarv::dautoreg::DARegMessage m;
        m.set_op(tarv::dautoreg::DAREG_OP_AUTH);
        auto *r = m.mutable_authretmessage();
        // The numbers are stored byte-swapped, as in the request: 0x03000000 must be read back as
        // 3, and the level 0x02000000 as 2.
        r->set_authmode(0x03000000);
        r->set_deviceid("d1");
        r->set_account("Acc");
        r->set_password("pw");
        if (with_algo)
            r->set_algo_level(0x02000000);
        std::string s = m.SerializePartialAsString();
        // The op is the first field, so its one-byte value is at index 1, behind the tag.
        // Overwriting it changes the op and leaves the rest of the reply intact.
        if (op != 1)
            s[1] = char(op);
        return s;
    };
    // The garbage row is a varint whose continuation bits never end, so no first tag can be read
    // from it.
    struct {
        const char *what;
        std::string data;
        bool ok;
    } cases[] = {
        {"complete", reply(true, 1), true}, {"without algo_level", reply(false, 1), false},
        {"op 2", reply(true, 2), false},    {"empty", "", false},
        {"garbage", "\xff\xff\xff", false},
    };
    for (const auto &c : cases) {
        uint32_t mode = 0, level = 0;
        std::string devid, account, password;
        bool ok = deviceAutoRegister::parse_auth_response(reinterpret_cast<const uint8_t *>(c.data.data()),
                                                          uint32_t(c.data.size()), mode, devid, account,
                                                          password, level);
        EXPECT_EQ(ok, c.ok) << c.what;
        if (ok) {
            EXPECT_EQ(level, 2u);
            EXPECT_EQ(mode, 3u);
            EXPECT_EQ(account, "Acc");
        }
    }
}

TEST(logChannelTest, PacketHeaderAndCipher)
{
    uint8_t h[LC_HEADER_LEN];
    const char *data = "hello\n";
    uint32_t crc = uint32_t(crc32(0, reinterpret_cast<const Bytef *>(data), 6));
    lc_build_header(LC_CMD_TEXT, 6, crc, h);
    EXPECT_EQ(h[0], 1);
    EXPECT_EQ(h[2], 1);
    EXPECT_EQ(h[6], 6);
    // The CRC is big-endian in bytes 9 to 12. Each byte is widened before shifting, because a
    // shift by 24 could overflow a signed int.
    EXPECT_EQ((uint32_t(h[9]) << 24 | uint32_t(h[10]) << 16 | uint32_t(h[11]) << 8 | h[12]), crc);
    EXPECT_EQ(h[13] | h[14] | h[15] | h[7] | h[8], 0);
    uint8_t key[16];
    digest(EVP_md5(), "k", 1, key);
    // The cipher works in place, so the plain header is copied first as input for the reference.
    std::vector<uint8_t> plain(h, h + LC_HEADER_LEN);
    lc_cipher(key, h, LC_HEADER_LEN);
    EXPECT_EQ(std::vector<uint8_t>(h, h + LC_HEADER_LEN), openssl_rc4(key, 16, plain));
}

// Answers "on the local link" to every look after the first, as when the
// machine's address changes while a channel runs; keeps the protect-route
// messages posted to it.
class linkChangingOs : public osInterfaceBase {
public:
    std::atomic<int> looks{0};
    // The post-increment makes the first call compare 0 > 0 and answer false; later calls answer
    // true.
    bool is_local_link_host(const ipAddress &) override { return looks++ > 0; }
    // The remove flag of each protect-route message, in order.
    std::vector<int> protect_routes()
    {
        std::vector<int> out;
        // Drains the queue until it is empty. Messages of other types are dropped, but they too go
        // back to the pool.
        while (osMsg *m = os_msg_queue.pop()) {
            if (m->type == OS_MSG_PROTECT_ROUTE) {
                routeInfo r;
                memcpy(&r, m->payload, sizeof r);
                out.push_back(r.remove);
            }
            os_msg_pool.release(m);
        }
        return out;
    }
};

// A log channel's context whose only answer is the OS interface.
struct osOnlyContext : logChannelContext {
    osInterfaceBase *os_interface = nullptr;
    osInterfaceBase *os() override { return os_interface; }
};

TEST(logChannelTest, TheRouteAddedIsTheRouteRemoved)
{
    linkChangingOs os;
    osOnlyContext context;
    context.os_interface = &os;
    {
        // The channel lives in an inner block, so it is destroyed before the queue is read and
        // before the context and OS object it points to.
        LogChannel channel;
        channel.set_context(&context);
        // The stop ends the worker before its connection; the route it added
        // goes again, though the address now looks local.
        ASSERT_TRUE(channel.start("key", 1, 7, "ff", "127.0.0.1", htons(9)));
        channel.stop();
    }
    // One add (0), then one removal (1). A channel that asked again at stop would hear "local" and
    // leave the route behind.
    EXPECT_EQ(os.protect_routes(), (std::vector<int>{0, 1}));
}

TEST(logChannelTest, StartReadsTheIndexAndEndsWithoutServer)
{
    LogChannel channel;
    // No such server: the worker ends by itself; a stop joins it.
    ASSERT_TRUE(channel.start("key", 2, 5, "3f 00", "nohost.invalid", htons(9)));
    // The text is read as hex bytes, the first one highest: "3f 00" gives 0x3F << 8 | 0x00.
    EXPECT_EQ(channel.get_module_mask(), 0x3F00u);
    channel.stop();
    EXPECT_FALSE(channel.is_active());
    EXPECT_EQ(channel.queued(), 0u);
}
