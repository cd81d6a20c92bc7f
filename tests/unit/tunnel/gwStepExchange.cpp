// Every gateway step (HELO, I1/R1, I2/R2, I3/R3, the configuration header,
// a configuration chunk, the build) against the same scripted outcomes of
// its request: the steps share one exchange, so one table holds where they
// agree and the few places where the protocol gives a step its own order.
#include <gtest/gtest.h>

#include <zlib.h>

#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "gwOracle.h"
#include "logSinks.h"
#include "testUtil.h"
#include "tunnel/gwConfig.h"
#include "tunnel/gwHandshake.h"
#include "tunnel/gwPacket.h"

namespace {

using namespace gworacle;

testutil::lineSink &sink()
{
    static testutil::lineSink s;
    return s;
}

// Lines whose message is exactly `text` (a line ends "(AUTH) text").
size_t lines_of(const std::string &text)
{
    const std::string tail = "(AUTH) " + text;
    size_t n = 0;
    std::lock_guard<std::mutex> g(sink().m);
    for (std::string l : sink().lines) {
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r'))
            l.pop_back();
        n += l.size() >= tail.size() && l.compare(l.size() - tail.size(), tail.size(), tail) == 0;
    }
    return n;
}

enum outcome {
    SILENT,
    ERROR_88,
    DISC_SEND,
    DISC_READ,
    CANCEL_SEND,
    CANCEL_READ,
    WRONG_COMMAND,
    THIRD,
    OUTCOMES
};
const char *const OUTCOME_NAME[OUTCOMES] = {"silent",
                                            "error code 88",
                                            "disconnected on send",
                                            "disconnected on read",
                                            "cancel after send",
                                            "cancel after read",
                                            "wrong command",
                                            "a good reply on the third attempt"};

using sent = std::pair<uint16_t, bytes>;

// A gateway that answers every request well except the one under test, whose
// attempts meet the scripted outcome. Like the real link, a read after the
// cancel returns at once with a time-out.
class outcomeIo : public gwStepIo {
public:
    std::function<bool(const sent &)> is_step; // the request under test
    std::function<sent(const sent &)> good;    // the gateway's answer
    outcome what = SILENT;
    std::vector<sent> sends;
    int step_sends = 0, step_reads = 0;
    bool cancel = false;

    gatewayResult send_message(uint16_t command, const uint8_t *payload, uint32_t length) override
    {
        sends.emplace_back(command, bytes(payload, payload + length));
        on_step_ = is_step(sends.back());
        if (!on_step_)
            return gatewayResult::ok;
        ++step_sends;
        if (what == DISC_SEND)
            return gatewayResult::disconnected;
        if (what == CANCEL_SEND)
            cancel = true;
        return gatewayResult::ok;
    }
    gatewayResult read_message(uint16_t &command, uint8_t *buffer, uint32_t &length) override
    {
        if (on_step_)
            ++step_reads;
        if (cancel)
            return gatewayResult::timeout;
        if (!on_step_)
            return give(good(sends.back()), command, buffer, length);
        switch (what) {
        case SILENT:
        case CANCEL_SEND:
            return gatewayResult::timeout;
        case ERROR_88:
            return give({GW_CMD_ERROR, be32(88)}, command, buffer, length);
        case DISC_READ:
            return gatewayResult::disconnected;
        case CANCEL_READ:
            cancel = true;
            return give(good(sends.back()), command, buffer, length);
        case WRONG_COMMAND:
            return give({99, good(sends.back()).second}, command, buffer, length);
        default: // THIRD
            return step_reads < 3 ? gatewayResult::timeout
                                  : give(good(sends.back()), command, buffer, length);
        }
    }
    bool cancelled() override { return cancel; }

private:
    static gatewayResult give(const sent &r, uint16_t &command, uint8_t *buffer, uint32_t &length)
    {
        if (r.second.size() > length)
            return gatewayResult::timeout; // never fits the caller's buffer
        command = r.first;
        length = static_cast<uint32_t>(r.second.size());
        std::copy(r.second.begin(), r.second.end(), buffer);
        return gatewayResult::ok;
    }
    bool on_step_ = false;
};

const std::string DOC = "<corvane><vip ip=\"10.8.3.17\" mask=\"255.255.255.0\"/></corvane>";

bytes config_data()
{
    uLongf n = compressBound(DOC.size());
    bytes out(4 + n);
    compress2(out.data() + 4, &n, reinterpret_cast<const Bytef *>(DOC.data()), DOC.size(), 9);
    out.resize(4 + n);
    return out;
}

// The whole gateway: the oracle's handshake, a one-chunk configuration, the build.
struct goodGateway {
    oracleGateway oracle{"secret1"};
    bytes config = config_data();

    sent operator()(const sent &s)
    {
        switch (s.first) {
        case GW_CMD_HELO:
            return {GW_CMD_HELO, bytes(GW_HELO_LEN)};
        case GW_CMD_I1:
            return {GW_CMD_R1, bytes(20)};
        case GW_CMD_I2:
            return {GW_CMD_R2, oracle.r2(s.second)};
        case GW_CMD_I3:
            return {GW_CMD_R3, oracle.r3(s.second, 0)};
        case GW_CMD_CONFIG_GET:
            if (s.second.empty()) {
                bytes h = cat(be32(uint32_t(config.size())), be32(0));
                h.push_back(1000 >> 8);
                h.push_back(1000 & 0xFF);
                return {GW_CMD_CONFIG_GET, h};
            }
            return {GW_CMD_CONFIG_GET, cat(s.second, config)};
        default: // GW_CMD_BUILD
            return {GW_CMD_BUILD, {}};
        }
    }
};

gwLinkInput link_input()
{
    gwLinkInput in;
    in.devdomain = "dev1.example";
    in.password = "secret1";
    in.algo_type = 50;
    in.hmac_type = 30;
    ip_from_string(in.gw_addr, "198.18.0.1");
    in.gw_port = 0x9411;
    return in;
}

// One step, run after the steps it needs (the keys of I2/R2 for I3/R3).
struct step {
    const char *name;
    std::function<bool(const sent &)> is_step;
    std::function<gatewayResult(gwStepIo &, gwLinkInput &, handshakeKeys &)> run;
    const char *read_line; // logged before each of the step's reads, never without one
};

bool command_is(const sent &s, uint16_t c)
{
    return s.first == c;
}

const step STEPS[] = {
    {"HELO", [](const sent &s) { return command_is(s, GW_CMD_HELO); },
     [](gwStepIo &io, gwLinkInput &in, handshakeKeys &k) { return gwHandshake(io, in, k).process_hello(); },
     "read helo packet."},
    {"I1/R1", [](const sent &s) { return command_is(s, GW_CMD_I1); },
     [](gwStepIo &io, gwLinkInput &in, handshakeKeys &k) { return gwHandshake(io, in, k).process_R1(); },
     "read message R1"},
    {"I2/R2", [](const sent &s) { return command_is(s, GW_CMD_I2); },
     [](gwStepIo &io, gwLinkInput &in, handshakeKeys &k) { return gwHandshake(io, in, k).process_R2(); },
     "read message R2."},
    {"I3/R3", [](const sent &s) { return command_is(s, GW_CMD_I3); },
     [](gwStepIo &io, gwLinkInput &in, handshakeKeys &k) {
         gwHandshake hs(io, in, k);
         if (hs.process_R2() != gatewayResult::ok)
             return gatewayResult::no_socket; // the table never expects it
         return hs.process_R3([](const gatewaySaParams &) { return true; });
     },
     "read message R3."},
    {"configuration header",
     [](const sent &s) { return command_is(s, GW_CMD_CONFIG_GET) && s.second.empty(); },
     [](gwStepIo &io, gwLinkInput &, handshakeKeys &) {
         gwVipConfig c;
         return gw_get_config(io, c);
     },
     "read message config"},
    {"configuration chunk",
     [](const sent &s) { return command_is(s, GW_CMD_CONFIG_GET) && !s.second.empty(); },
     [](gwStepIo &io, gwLinkInput &, handshakeKeys &) {
         gwVipConfig c;
         return gw_get_config(io, c);
     },
     nullptr},
    {"build", [](const sent &s) { return command_is(s, GW_CMD_BUILD); },
     [](gwStepIo &io, gwLinkInput &, handshakeKeys &) { return gw_build_tunnel(io); },
     "build tunnel read message."},
};

struct cell {
    int result;
    int sends; // of the step's request
};

// Rows follow STEPS, columns the outcomes. Differences between the rows are
// the protocol's own: an error reply to HELO counts as an answer and the
// next attempt starts (three give 0); the configuration fetch looks at the
// cancel only once a reply was read (a cancel after the send leaves it to
// its time-outs: 6) and takes an error reply as a mismatch (1, asked again).
// A reply of another command is a mismatch for every step.
const cell WANT[][OUTCOMES] = {
    //   silent   error 88  disc send disc read cancel s  cancel r  wrong    third
    /* HELO   */ {{6, 3}, {0, 3}, {3, 1}, {3, 1}, {18, 1}, {18, 1}, {1, 3}, {0, 3}},
    /* R1     */ {{6, 3}, {7, 1}, {3, 1}, {3, 1}, {18, 1}, {18, 1}, {1, 3}, {0, 3}},
    /* R2     */ {{6, 3}, {7, 1}, {3, 1}, {3, 1}, {18, 1}, {18, 1}, {1, 3}, {0, 3}},
    /* R3     */ {{6, 3}, {7, 1}, {3, 1}, {3, 1}, {18, 1}, {18, 1}, {1, 3}, {0, 3}},
    /* header */ {{6, 3}, {1, 3}, {3, 1}, {3, 1}, {6, 3}, {18, 1}, {1, 3}, {0, 3}},
    /* chunk  */ {{6, 3}, {1, 3}, {3, 1}, {3, 1}, {6, 3}, {18, 1}, {1, 3}, {0, 3}},
    /* build  */ {{6, 3}, {7, 1}, {3, 1}, {3, 1}, {18, 1}, {18, 1}, {1, 3}, {0, 3}},
};
static_assert(sizeof WANT / sizeof WANT[0] == sizeof STEPS / sizeof STEPS[0]);

class gwStepExchange : public ::testing::Test {
protected:
    // The lines reach the sink as they are written to a file: a folder of
    // the suite's own.
    static void SetUpTestSuite()
    {
        static testutil::tempDir logs("gw-steps-log");
        logger_instance().set_location(logs.path.c_str(), "gwsteps");
        testutil::capture_log(sink());
    }
    static void TearDownTestSuite()
    {
        testutil::release_log(sink());
        logger_instance().set_location("", "");
    }
};

TEST_F(gwStepExchange, everyStepAgainstEveryOutcome)
{
    for (size_t s = 0; s < std::size(STEPS); ++s) {
        for (int o = 0; o < OUTCOMES; ++o) {
            SCOPED_TRACE(std::string(STEPS[s].name) + ", " + OUTCOME_NAME[o]);
            goodGateway gw;
            outcomeIo io;
            io.is_step = STEPS[s].is_step;
            io.good = std::ref(gw);
            io.what = static_cast<outcome>(o);
            gwLinkInput in = link_input();
            handshakeKeys keys;
            sink().clear();
            EXPECT_EQ(code_of(STEPS[s].run(io, in, keys)), WANT[s][o].result);
            EXPECT_EQ(io.step_sends, WANT[s][o].sends);
            // A read is announced when it happens: not before a send that
            // failed, not after a cancel.
            if (STEPS[s].read_line) {
                EXPECT_EQ(lines_of(STEPS[s].read_line), size_t(io.step_reads));
            }
            EXPECT_EQ(lines_of("got logon cancel signal.") > 0, WANT[s][o].result == 18);
        }
    }
}

} // namespace
