// The AS handshake steps against byte fixtures computed independently
// (OpenSSL AES-256-CBC, RC4, HMAC-SHA1 and MD5 through python3-cryptography
// and hashlib), with fixed nonces: Ni = 00..1f, R = 20..3f, Nr = 40..5f,
// account "alice@test", password "pw", partner id "PARTNER", app id "APP".
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string>
#include <vector>

#include "acmessage.pb.h"
#include "control/asCommands.h"
#include "control/asHandshake.h"
#include "testUtil.h"

namespace {

using testutil::hex;
using testutil::unhex;

// The four messages in the order they travel: I1 and I2 are what asHandshake must build, R1 and R2
// what it must accept. They depend on one another through the nonces, so a change to the account,
// the password, an id or a nonce means computing the whole set again.
const char *I1_HEX =
    "0801128e0108011207504152544e45521a034150502220202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c"
    "3d3e3f2a143a7cb4e638e46ff9381dd1b0a009bf66e5f1b4b232440a0a616c696365407465737412205121de25643ac5a6aed5ad"
    "aac927bdbb3d04508fa9d13bdf0772c119602aa7a11a148ff73ad4b72892d940737335382e9a50cebc24e6";
const char *R1_HEX =
    "08011a380a2065297e60ac48348e72b6cf77b84b470c0762ea42130eb478f272c8ec3e8bc5e91214d98139a108437"
    "60e6bd8e7a54326440099c2fefa";
const char *I2_HEX =
    "080222380a20074192fd22024e4222b3b435c7fb0be2e5b5be373cd8af7f980a87edbd5ef8d012149ffa19e1bff5e"
    "52d5f9d9bdce5209a8ce2ea37e4";
const char *R2_HEX =
    "080222380a209fc066ee66613a3004a9bea57c20553b1b384391385c6fcfca73faeed79eaa62121482c49aecd4e24"
    "8fb92ba7248424c7eb232b46db2";
// The keys and IVs that session_keys must hand out after R2. RECV_IV equals the last 16 bytes of
// R2_DATA, and SEND_IV the last 16 bytes of the data in I2, so each direction carries on from the
// final cipher block of the handshake.
const char *RECV_KEY = "9ae6528ae9d0632fc32cecca8dd1f31f6fd8c4a05cfb9878b311b03bdd8418e8";
const char *RECV_IV = "1b384391385c6fcfca73faeed79eaa62";
const char *SEND_KEY = "322255466b0385756c34a8e09337265eda8c7c37597ae561e73bc7ff7397f0b6";
const char *SEND_IV = "e5b5be373cd8af7f980a87edbd5ef8d0";
// The nr and hmac fields of R1_HEX, and below them the data and hmac fields of R2_HEX, kept apart
// so that the refusal tests can spoil one field and leave the other valid. NR_WIRE is the
// encrypted form: after accept_r1 the server nonce reads 40..5f.
const char *NR_WIRE = "65297e60ac48348e72b6cf77b84b470c0762ea42130eb478f272c8ec3e8bc5e9";
const char *R1_HMAC = "d98139a10843760e6bd8e7a54326440099c2fefa";
const char *R2_DATA = "9fc066ee66613a3004a9bea57c20553b1b384391385c6fcfca73faeed79eaa62";
const char *R2_HMAC = "82c49aecd4e248fb92ba7248424c7eb232b46db2";

// Hands out 00, 01, 02, ... so that Ni = 00..1f and R = 20..3f.
uint8_t next_byte;
// Keeps its position in the global next_byte, which outlives a single handshake. A test that
// compares with the fixtures must set next_byte to 0 before build_i1; otherwise the nonces
// continue where the previous test stopped and no message matches.
bool counting_random(uint8_t *out, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        out[i] = next_byte++;
    return true;
}
// Reports failure and leaves the buffer alone, as a system without random bytes would.
bool no_random(uint8_t *, size_t)
{
    return false;
}

// With hashed set, password is taken as the MD5 text of the password instead of the password
// itself. The other values belong to the fixtures and must stay as they are.
asAuthInput alice(const std::string &password = "pw", bool hashed = false)
{
    asAuthInput in;
    in.account = "alice@test";
    in.password = password;
    in.password_is_hash = hashed;
    in.partner_id = "PARTNER";
    in.app_id = "APP";
    return in;
}

// Built from a begin and end pair, so zero bytes inside the data are kept and the length is right.
std::string bytes(const char *hex_text)
{
    auto v = unhex(hex_text);
    return std::string(v.begin(), v.end());
}

// A handshake that has built the fixture's I1.
struct started {
    asHandshake hs{counting_random};
    started()
    {
        // Starts the nonces over for this object. Without it, the second row of a table would get
        // other nonces and the fixture's R1 would be refused for the wrong reason.
        next_byte = 0;
        asAuthInput in = alice();
        std::string i1;
        // EXPECT and not ASSERT, because gtest's fatal checks return from the function and do not
        // compile in a constructor.
        EXPECT_EQ(hs.build_i1(in, i1), LR_OK);
    }
    // Feeds one R1 to the handshake. A caller that does not care about the redirect target gets a
    // throwaway one, and a missing effect is passed on as null, which accept_r1 has to accept.
    int r1(uint16_t result, const std::string &body, asCandidate *target = nullptr,
           asCodeEffect *effect = nullptr, uint16_t command = CNC_AUTH1)
    {
        asCandidate t;
        return hs.accept_r1(command, result, reinterpret_cast<const uint8_t *>(body.data()), body.size(),
                            target ? *target : t, effect);
    }
};

// op is a plain int so that a row can ask for a well-formed message with the wrong operation, such
// as op 2 in an R1.
std::string r1_body(const std::string &nr, const std::string &mac, int op = 1)
{
    tarv::astoc::ACMessage m;
    m.set_op(static_cast<tarv::astoc::AC_OP_TYPE>(op));
    m.mutable_authretmessage()->set_nr(nr);
    m.mutable_authretmessage()->set_hmac(mac);
    return m.SerializeAsString();
}

TEST(asHandshake, WholeHandshakeMatchesTheFixture)
{
    next_byte = 0;
    asHandshake hs(counting_random);
    asAuthInput in = alice();
    // The expected I1 was computed for "alice@test", so mixed case here matches only if the
    // account is lower-cased before it enters the message and the keys.
    in.account = "Alice@TEST"; // lower-cased before use
    std::string i1;
    ASSERT_EQ(hs.build_i1(in, i1), LR_OK);
    EXPECT_EQ(hex(i1), I1_HEX);

    std::string r1 = bytes(R1_HEX);
    asCandidate target;
    ASSERT_EQ(hs.accept_r1(CNC_AUTH1, 0, reinterpret_cast<const uint8_t *>(r1.data()), r1.size(), target),
              LR_OK);
    // The server nonce was sent encrypted; reading 40..5f here shows that it was decrypted with
    // the right key, before the later steps build on it.
    EXPECT_EQ(hex(hs.server_nonce(), AS_NONCE_LEN), hex(unhex("404142434445464748494a4b4c4d4e4f"
                                                              "505152535455565758595a5b5c5d5e5f")));
    std::string i2;
    ASSERT_EQ(hs.build_i2(i2), LR_OK);
    EXPECT_EQ(hex(i2), I2_HEX);

    asSessionKeys keys;
    // accept_r1 and build_i2 have both succeeded by now, yet the keys stay locked until the
    // server's R2 has been verified.
    EXPECT_FALSE(hs.session_keys(keys)); // not before R2
    std::string r2 = bytes(R2_HEX);
    ASSERT_EQ(hs.accept_r2(CNC_AUTH2, 0, reinterpret_cast<const uint8_t *>(r2.data()), r2.size()), LR_OK);
    ASSERT_TRUE(hs.session_keys(keys));
    EXPECT_EQ(hex(keys.recv_key, 32), RECV_KEY);
    EXPECT_EQ(hex(keys.recv_iv, 16), RECV_IV);
    EXPECT_EQ(hex(keys.send_key, 32), SEND_KEY);
    EXPECT_EQ(hex(keys.send_iv, 16), SEND_IV);
}

TEST(asHandshake, HashedPasswordGivesTheSameI1)
{
    // MD5("pw") in upper case: accepted, lower-cased in the caller's input.
    const std::string upper = "8FE4C11451281C094A6578E6DDBF5EED";
    // The same nonces as in the fixture, so the I1 can be compared byte for byte. Equality shows
    // that a plain password is used through its MD5 text and that giving the hash directly skips
    // just that step.
    next_byte = 0;
    asHandshake hs(counting_random);
    asAuthInput in = alice(upper, true);
    std::string i1;
    ASSERT_EQ(hs.build_i1(in, i1), LR_OK);
    EXPECT_EQ(hex(i1), I1_HEX);
    // build_i1 writes to its input: after the call the caller holds the lower-case hash.
    EXPECT_EQ(in.password, "8f455db12bc0344f63fdd22900915534");
}

TEST(asHandshake, I1RefusedBeforeAnythingIsSent)
{
    struct {
        const char *what;
        std::string password;
        bool hashed;
        asRandomFn random;
        int want;
    } cases[] = {
        {"hash of 31 characters", std::string(31, 'a'), true, counting_random, LR_AUTH_FAILED},
        {"hash of 33 characters", std::string(33, 'a'), true, counting_random, LR_AUTH_FAILED},
        {"hash with a non-hex digit", "8fe4c11451281c094a6578e6ddbf5eeg", true, counting_random,
         LR_AUTH_FAILED},
        // Never a constant nonce: without random bytes the attempt ends.
        {"no random bytes", "pw", false, no_random, LR_NOT_SENT},
    };
    for (const auto &c : cases) {
        asHandshake hs(c.random);
        asAuthInput in = alice(c.password, c.hashed);
        // Starts non-empty, so the check below shows that a failed build clears the output and
        // leaves no old or partial message to send.
        std::string i1 = "x";
        EXPECT_EQ(hs.build_i1(in, i1), c.want) << c.what;
        EXPECT_TRUE(i1.empty()) << c.what;
        std::string i2;
        EXPECT_EQ(hs.build_i2(i2), LR_BAD_REPLY) << c.what; // no step 2 after a failed step 1
    }
}

TEST(asHandshake, SystemRandomFillsTheNonces)
{
    // Built without a random function, so the default source is used. Two handshakes must get
    // different nonces, and the comparison with 64 zeros catches a source that reports success
    // without filling the buffer.
    asHandshake a, b;
    asAuthInput in1 = alice(), in2 = alice();
    std::string i1a, i1b;
    ASSERT_EQ(a.build_i1(in1, i1a), LR_OK);
    ASSERT_EQ(b.build_i1(in2, i1b), LR_OK);
    EXPECT_NE(hex(a.client_nonce(), 32), hex(b.client_nonce(), 32));
    EXPECT_NE(hex(a.client_nonce(), 32), std::string(64, '0'));
}

TEST(asHandshake, R1Refusals)
{
    const std::string nr = bytes(NR_WIRE), mac = bytes(R1_HMAC);
    std::string bad_mac = mac;
    // Flips one bit in the last of the 20 bytes, so a comparison that stops early would accept it.
    bad_mac[19] ^= 1;
    // Has its required op but no AuthRetMessage, so it parses well and must be refused for the
    // missing part.
    tarv::astoc::ACMessage no_ret;
    no_ret.set_op(tarv::astoc::AC_OP_AUTH);
    // Rows with result 0 spoil one thing in an otherwise valid R1. A bad body gives
    // LR_AUTH_FAILED, but a reply to another command gives LR_BAD_REPLY even with a valid body.
    // Rows with a non-zero result have no body, so the code must be judged before anything is
    // parsed.
    struct {
        const char *what;
        uint16_t command;
        uint16_t result;
        std::string body;
        int want;
        asCodeEffect effect;
    } cases[] = {
        {"wrong hmac", 1, 0, r1_body(nr, bad_mac), LR_AUTH_FAILED, AS_EFFECT_NONE},
        {"31-byte nr", 1, 0, r1_body(nr.substr(0, 31), mac), LR_AUTH_FAILED, AS_EFFECT_NONE},
        {"33-byte nr", 1, 0, r1_body(nr + "x", mac), LR_AUTH_FAILED, AS_EFFECT_NONE},
        {"19-byte hmac", 1, 0, r1_body(nr, mac.substr(0, 19)), LR_AUTH_FAILED, AS_EFFECT_NONE},
        {"op 2", 1, 0, r1_body(nr, mac, 2), LR_AUTH_FAILED, AS_EFFECT_NONE},
        {"no AuthRetMessage", 1, 0, no_ret.SerializeAsString(), LR_AUTH_FAILED, AS_EFFECT_NONE},
        {"empty data", 1, 0, "", LR_AUTH_FAILED, AS_EFFECT_NONE},
        {"malformed bytes", 1, 0, "\x08\x01\x1a\x7f", LR_AUTH_FAILED, AS_EFFECT_NONE},
        {"another command", 2, 0, r1_body(nr, mac), LR_BAD_REPLY, AS_EFFECT_NONE},
        {"result 200", 1, 200, "", 7, AS_EFFECT_CLEAR_CURRENT_ACCOUNT},
        {"result 201", 1, 201, "", 8, AS_EFFECT_CLEAR_CURRENT_ACCOUNT},
        {"result 207", 1, 207, "", 13, AS_EFFECT_DELETE_CURRENT_ACCOUNT},
        {"result 2", 1, 2, "", 20, AS_EFFECT_NONE},
        {"unknown result", 1, 999, "", LR_FAILED, AS_EFFECT_NONE},
    };
    for (const auto &c : cases) {
        started s;
        asCodeEffect effect = AS_EFFECT_NONE;
        EXPECT_EQ(s.r1(c.result, c.body, nullptr, &effect, c.command), c.want) << c.what;
        EXPECT_EQ(effect, c.effect) << c.what;
        std::string i2;
        // A refused R1 has to stop the handshake: no I2 may be built on a server nonce that was
        // not verified.
        EXPECT_EQ(s.hs.build_i2(i2), LR_BAD_REPLY) << c.what;
    }
}

// isipv4 has three states: -1 leaves the field out, 0 sets it to false and 1 to true. The message
// keeps "absent" and "false" apart, and so does the reader.
std::string redirect_body(bool with_host, bool isdomain, int isipv4, const std::string &host, uint32_t port)
{
    tarv::astoc::ACMessage m;
    m.set_op(tarv::astoc::AC_OP_AUTH);
    auto *ret = m.mutable_authretmessage();
    if (with_host) {
        auto *h = ret->mutable_host();
        h->set_isdomain(isdomain);
        if (isipv4 >= 0)
            h->set_isipv4(isipv4 != 0);
        h->set_host(host);
        h->set_port(port);
    }
    return m.SerializeAsString();
}

TEST(asHandshake, R1Redirects)
{
    // The length is given because the address contains a zero byte; read as a C string it would
    // end after two bytes.
    const std::string v4("\x0a\xc8\x00\x02", 4);
    const std::string v6 = bytes("fd000200000000000000000000000001");
    // The port travels as a 32-bit number with its bytes reversed: 443 is 0x000001bb and is sent
    // as 0xbb010000. The accepted target must hold 443 as a 16-bit port in network order.
    const uint32_t port443 = __builtin_bswap32(443);
    struct {
        const char *what;
        std::string body;
        int want;
        const char *target; // address text or host name
        uint16_t port;      // host order
    } cases[] = {
        {"isipv4 absent means IPv4", redirect_body(true, false, -1, v4, port443), LR_REDIRECT, "10.200.0.2",
         443},
        {"isipv4 true", redirect_body(true, false, 1, v4 + "junk", __builtin_bswap32(8200)), LR_REDIRECT,
         "10.200.0.2", 8200},
        {"isipv4 false: 16 bytes of IPv6", redirect_body(true, false, 0, v6, port443), LR_REDIRECT,
         "fd00:200::1", 443},
        {"a host name", redirect_body(true, true, -1, "as2.test", port443), LR_REDIRECT, "as2.test", 443},
        {"IPv4 with 3 address bytes", redirect_body(true, false, 1, v4.substr(0, 3), port443), LR_FAILED, "",
         0},
        {"IPv6 with 4 address bytes", redirect_body(true, false, 0, v4, port443), LR_FAILED, "", 0},
        {"empty host name", redirect_body(true, true, -1, "", port443), LR_FAILED, "", 0},
        {"no host at all", redirect_body(false, false, -1, "", 0), LR_FAILED, "", 0},
        {"unparsable", "\xff", LR_FAILED, "", 0},
    };
    for (const auto &c : cases) {
        started s;
        asCandidate target;
        // A marker value: a redirect that cannot be used must leave the caller's target as it was,
        // so 1 has to survive.
        target.port = 1;
        // 211 is the redirect code. accept_r1 handles it ahead of the general code table, which
        // maps 211 to plain failure; that same failure is the outcome here when the host is
        // missing or its address is too short. Surplus bytes after an IPv4 address are ignored.
        EXPECT_EQ(s.r1(211, c.body, &target), c.want) << c.what;
        if (c.want != LR_REDIRECT) {
            EXPECT_EQ(target.port, 1) << c.what; // untouched
            continue;
        }
        std::string where = target.is_name ? target.host : ip_to_string(target.address);
        EXPECT_EQ(where, c.target) << c.what;
        EXPECT_EQ(ntohs(target.port), c.port) << c.what;
    }
}

TEST(asHandshake, R2Refusals)
{
    const std::string data = bytes(R2_DATA), mac = bytes(R2_HMAC);
    // Builds an R2 from parts that can be spoiled one at a time; op defaults to 2, the value the
    // fixture uses.
    auto body = [](const std::string &d, const std::string &m, int op = 2) {
        tarv::astoc::ACMessage msg;
        msg.set_op(static_cast<tarv::astoc::AC_OP_TYPE>(op));
        msg.mutable_keyexchangemessage()->set_data(d);
        msg.mutable_keyexchangemessage()->set_hmac(m);
        return msg.SerializeAsString();
    };
    std::string other_data = data, bad_mac = mac;
    // One flipped bit in the encrypted data while the hmac stays that of the original, so the data
    // no longer stands for the server nonce learned from R1.
    other_data[5] ^= 1;
    bad_mac[0] ^= 1;
    struct {
        const char *what;
        uint16_t command, result;
        std::string body;
        int want;
    } cases[] = {
        {"the fixture", 2, 0, body(data, mac), LR_OK},
        {"data not Nr", 2, 0, body(other_data, mac), LR_BAD_REPLY},
        {"31-byte data", 2, 0, body(data.substr(0, 31), mac), LR_BAD_REPLY},
        {"wrong hmac", 2, 0, body(data, bad_mac), LR_BAD_REPLY},
        {"19-byte hmac", 2, 0, body(data, mac.substr(0, 19)), LR_BAD_REPLY},
        {"op 1", 2, 0, body(data, mac, 1), LR_BAD_REPLY},
        {"another command", 1, 0, body(data, mac), LR_BAD_REPLY},
        {"result 213", 2, 213, "", 20},
        {"result 204", 2, 204, "", 10},
    };
    for (const auto &c : cases) {
        started s;
        // Every row needs its own handshake taken through I1, R1 and I2, since R2 is checked
        // against the nonces and keys of those steps. The ASSERTs end the test if this groundwork
        // fails, as the rows would then prove nothing.
        ASSERT_EQ(s.r1(0, bytes(R1_HEX)), LR_OK);
        std::string i2;
        ASSERT_EQ(s.hs.build_i2(i2), LR_OK);
        EXPECT_EQ(s.hs.accept_r2(c.command, c.result, reinterpret_cast<const uint8_t *>(c.body.data()),
                                 c.body.size()),
                  c.want)
            << c.what;
        asSessionKeys k;
        // The keys come out for the untouched fixture and for no other row. Unlike in R1, a bad
        // body here gives LR_BAD_REPLY and not LR_AUTH_FAILED.
        EXPECT_EQ(s.hs.session_keys(k), c.want == LR_OK) << c.what;
    }
}

TEST(asHandshake, ServerCodeToResult)
{
    // Codes without an entry of their own, such as 216 and 65535, end as 1. Different codes may
    // share a result: 2 and 213 both give 20.
    struct {
        uint32_t code;
        int result;
        asCodeEffect effect;
    } cases[] = {
        {0, 0, AS_EFFECT_NONE},
        {200, 7, AS_EFFECT_CLEAR_CURRENT_ACCOUNT},
        {201, 8, AS_EFFECT_CLEAR_CURRENT_ACCOUNT},
        {202, 1, AS_EFFECT_NONE},
        {203, 9, AS_EFFECT_NONE},
        {204, 10, AS_EFFECT_NONE},
        {205, 11, AS_EFFECT_NONE},
        {206, 12, AS_EFFECT_NONE},
        {207, 13, AS_EFFECT_DELETE_CURRENT_ACCOUNT},
        {208, 14, AS_EFFECT_NONE},
        {209, 15, AS_EFFECT_NONE},
        {210, 16, AS_EFFECT_NONE},
        {211, 1, AS_EFFECT_NONE},
        {212, 1, AS_EFFECT_NONE},
        {213, 20, AS_EFFECT_NONE},
        {214, 21, AS_EFFECT_NONE},
        {215, 22, AS_EFFECT_NONE},
        {2, 20, AS_EFFECT_NONE},
        {1, 1, AS_EFFECT_NONE},
        {216, 1, AS_EFFECT_NONE},
        {65535, 1, AS_EFFECT_NONE},
    };
    for (const auto &c : cases) {
        // Starts with the strongest effect, so a row expecting AS_EFFECT_NONE passes only if the
        // function writes the effect even when there is none to report.
        asCodeEffect e = AS_EFFECT_DELETE_CURRENT_ACCOUNT;
        EXPECT_EQ(as_server_code_to_result(c.code, &e), c.result) << c.code;
        EXPECT_EQ(e, c.effect) << c.code;
    }
}

// The schema's edge cases as byte strings.
TEST(asSchema, RequiredFieldsAndUnknownOp)
{
    // Parsing fails when a required field is missing, also deep inside a nested message. An op
    // value outside the enum counts as an unknown field, which leaves the required op unset; an
    // unknown field beside a valid op does no harm.
    struct {
        const char *what;
        const char *hex;
        bool valid;
    } cases[] = {
        {"only op 1", "0801", true},
        {"no op", "", false},
        {"op 3 goes to the unknown fields", "0803", false},
        {"AuthRetMessage without fields", "08011a00", true},
        // authmessage with 1-5 and an account proof lacking its hmac
        {"account proof without hmac", "0801121608011201501a01412201722a017332060a016112016e", false},
        {"HostDefine without isipv4", "08011a0c1a0a08001a040ac800022001", true},
        {"HostDefine without port", "08011a0a1a0808001a040ac80002", false},
        {"unknown field 9 carried along", "08014a0178", true},
    };
    for (const auto &c : cases) {
        auto b = unhex(c.hex);
        tarv::astoc::ACMessage m;
        EXPECT_EQ(m.ParseFromArray(b.data(), static_cast<int>(b.size())), c.valid) << c.what;
    }
    tarv::astoc::ACMessage m;
    auto b = unhex("08011a0c1a0a08001a040ac800022001");
    ASSERT_TRUE(m.ParseFromArray(b.data(), static_cast<int>(b.size())));
    // An absent isipv4 reads as false through its getter, the same as an explicit false. Code that
    // wants absent to mean IPv4, as the redirect test requires, must ask has_isipv4 first.
    EXPECT_FALSE(m.authretmessage().host().has_isipv4());
    EXPECT_FALSE(m.authretmessage().host().isipv4());
    // The full type name includes the package, so renaming either in the schema fails here.
    EXPECT_EQ(m.GetTypeName(), "tarv.astoc.ACMessage");
}

} // namespace
