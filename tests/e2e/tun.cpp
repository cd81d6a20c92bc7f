// The tunnel device and the Linux OS layer against the kernel, inside a test
// network namespace (run by tests/e2e/tun.sh through the harness). The kernel
// and iproute2 are the oracles: what `ip` reports is what the layer did.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "communicationTun.h"
#include "ipLiteral.h"
#include "machineId.h"
#include "osInterface.h"
#include "plainOsContext.h"
#include "resolverFile.h"
#include "testUtil.h"

namespace {

using testutil::read_file;

// Output of a shell command run inside the test namespace.
std::string sh(const std::string &cmd)
{
    // Standard error is merged in, so that a failed command shows its message in the assertion
    // text. The exit status is not looked at.
    return testutil::capture(cmd + " 2>&1");
}

bool contains(const std::string &hay, const std::string &needle)
{
    return hay.find(needle) != std::string::npos;
}

// Every address test uses this pair as the two ends of the point-to-point link, and the expected
// `ip` outputs below spell the same addresses out.
constexpr const char *OWN_VIP = "10.8.3.17";
constexpr const char *GATEWAY_VIP = "10.8.3.1";

// What the OS layer is handed: the tunnel device as it stands, and the
// tunnel's addresses.
struct tunContext : plainOsContext {
    // Not owned: the test keeps the device alive for as long as the OS layer may ask for it.
    communicationTunBase *device = nullptr;
    std::string tun_name() override { return device != nullptr ? device->get_tun_name() : std::string(); }
    bool tun_open() override { return device != nullptr && device->is_open(); }
};

// ---- 1. open and close ----

TEST(tunDevice, openGivesUtunInterfacesAndCloseRemovesThem)
{
    // The exact names below depend on a namespace with no utun interface left over: the first
    // device opened gets utun0, the second utun1.
    communicationTun first, second;
    ASSERT_FALSE(first.is_open());
    ASSERT_EQ(first.open(), 0);
    ASSERT_EQ(second.open(), 0);
    EXPECT_TRUE(first.is_open());
    EXPECT_EQ(first.get_tun_name(), "utun0");
    EXPECT_EQ(second.get_tun_name(), "utun1");
    std::string link = sh("ip -d link show utun0");
    EXPECT_TRUE(contains(link, "tun type tun pi off")) << link;
    EXPECT_TRUE(contains(link, "qlen " + std::to_string(TUN_TX_QUEUE_LEN))) << "queue raised: " << link;
    EXPECT_TRUE(contains(sh("ip link show utun1"), "utun1"));

    // The two are closed one after the other, and the listing afterwards must show neither; a unit
    // that outlived its object would also spoil the names the later tests expect.
    first.close();
    EXPECT_FALSE(first.is_open());
    EXPECT_EQ(first.get_tun_name(), "") << "the cached name goes with the device";
    second.close();
    std::string links = sh("ip -o link show");
    EXPECT_FALSE(contains(links, "utun0")) << links;
    EXPECT_FALSE(contains(links, "utun1")) << links;

    // The same object opens again for the next tunnel.
    ASSERT_EQ(first.open(), 0);
    EXPECT_EQ(first.get_tun_name(), "utun0");
}

TEST(tunDevice, closeEndsAWaitingReaderWithinASlice)
{
    communicationTun tun;
    ASSERT_EQ(tun.open(), 0);
    int result = -1;
    auto start = std::chrono::steady_clock::now();
    // The wait could last 100 slices of 100 ms, ten seconds in all. Code 3 and the five-second
    // limit below therefore show that close ended it, not the time-out.
    std::thread reader([&] { result = code_of(tun.wait_readable(true, {100, 100}, -1, nullptr)); });
    // Gives the reader time to enter its wait, so that close meets a waiting thread and not one
    // that has yet to start.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    tun.close();
    reader.join();
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(result, 3);
    EXPECT_LT(took, std::chrono::seconds(5)) << "the wait ran on after close";
    uint8_t frame[TUN_FRAME_HEADER + TUN_READ_ROOM];
    // A value no read would give, so the variable does not start out looking like a result; the
    // refused read is told by the return code 1.
    uint32_t length = 99;
    EXPECT_EQ(tun.read_message(frame, length), 1);
}

// A reader that waits with no time-out (the gateway's tx worker) sleeps until
// a packet or end_waits, which ends later waits too until the next open.
TEST(tunDevice, endWaitsEndsAWaitWithNoTimeOut)
{
    communicationTun tun;
    ASSERT_EQ(tun.open(), 0);
    ASSERT_TRUE(tun.can_end_waits());
    // Written by the reader thread and looked at only after join, which makes a plain int enough.
    int result = -1;
    std::thread reader([&] {
        result = code_of(tun.wait_readable(true, {WAIT_INTERVAL_FOREVER, 1}, -1, nullptr));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    tun.end_waits();
    reader.join();
    EXPECT_EQ(result, 3);
    // The end is remembered: a reader that was busy when end_waits was called must not fall asleep
    // for good on its next wait.
    EXPECT_EQ(code_of(tun.wait_readable(true, {WAIT_INTERVAL_FOREVER, 1}, -1, nullptr)), 3)
        << "a later wait ends at once";
    tun.close();
    ASSERT_EQ(tun.open(), 0);
    // One slice of 20 ms with no packet gives code 6, the time-out, instead of 3, so the earlier
    // end no longer counts.
    EXPECT_EQ(code_of(tun.wait_readable(true, {20, 1}, -1, nullptr)), 6)
        << "open clears it: a wait times out";
}

// A daemon that detaches closes every descriptor it has after its parts are
// built; a file opened later takes the lowest free number. Ending the waits
// must write to the device's own wake-up, never into that file.
TEST(tunDevice, endWaitsAfterTheDescriptorsWereClosedWritesToNoOtherFile)
{
    // The lowest free number before the device is built: what it holds from
    // there on is its own, and the detach closes it.
    const int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // The number is released again just below; it serves only to learn where the descriptors made
    // by the device's constructor will start.
    ASSERT_GE(lowest, 0);
    ::close(lowest);
    communicationTun tun;
    // Closes 16 numbers from there on. Those that are not open just fail, and the file created
    // next then takes the lowest freed number.
    for (int fd = lowest; fd < lowest + 16; ++fd)
        ::close(fd);
    char path[] = "/tmp/tunEndWaitsXXXXXX";
    const int file = ::mkstemp(path);
    ASSERT_GE(file, 0);
    ::unlink(path);
    ASSERT_EQ(tun.open(), 0);
    tun.end_waits();
    // The file has no name any more, but its descriptor still gives its size; a single byte
    // written by end_waits would show here.
    struct stat st {};
    ASSERT_EQ(::fstat(file, &st), 0);
    EXPECT_EQ(st.st_size, 0) << "end_waits wrote into descriptor " << file;
    ::close(file);
    tun.close();
}

// Run by the scenario without CAP_NET_ADMIN: no unit can be opened.
TEST(tunNoRights, openReportsSeventeen)
{
    // The variable marks the run without the capability. In the ordinary run open would succeed,
    // so the test is skipped there rather than failed.
    if (std::getenv("TUN_TEST_NO_NET_ADMIN") == nullptr)
        GTEST_SKIP() << "needs a run without CAP_NET_ADMIN";
    communicationTun tun;
    EXPECT_EQ(tun.open(), 17);
    EXPECT_FALSE(tun.is_open());
    EXPECT_EQ(tun.get_tun_name(), "");
}

// ---- 2. address, flags and MTU ----

// The OS interface with the worker's steps opened to the test.
class openOs : public osInterface {
public:
    using osInterface::_collect_current_dns;
    using osInterface::_route;
    using osInterface::_route_exists;
    using osInterface::_set_dns;
    using osInterface::_setup_tun_interface;
};

// Gives each test an open device, a context that points to it and an OS object that uses the
// context. The address is not set yet: tests call _setup_tun_interface and set_tun_ip themselves,
// in that order.
class tunSetup : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure here keeps the test body from running, so the tests may take the device
        // as open.
        ASSERT_EQ(tun.open(), 0);
        context.device = &tun;
        os.set_context(&context);
        set_tunnel_addresses(OWN_VIP, GATEWAY_VIP);
    }

    // Changes the context only. The interface keeps its address until the next set_tun_ip.
    void set_tunnel_addresses(const char *own, const char *gateway)
    {
        context.own_vip = ip_lit(own);
        context.vgateway = ip_lit(gateway);
    }

    // The kernel prints the flags in hexadecimal with a 0x prefix, which base 16 accepts: "0x1090"
    // contains 0x80 (NOARP) and lacks 0x1 (UP).
    unsigned flags()
    {
        std::string text = read_file("/sys/class/net/" + tun.get_tun_name() + "/flags");
        return static_cast<unsigned>(std::strtoul(text.c_str(), nullptr, 16));
    }

    // The order counts: members are destroyed in reverse, so the OS object goes first, while the
    // context and the device it points to still exist.
    communicationTun tun;
    tunContext context;
    openOs os;
};

TEST_F(tunSetup, addressPeerMtuAndFlags)
{
    // Taken before anything is configured, so that the comparison below can prove that just one
    // bit was added, for example 0x1090 becoming 0x1091.
    unsigned before = flags();
    ASSERT_NE(before & 0x80, 0u) << "a tun link starts NOARP";
    // This only stores the value; the check of the link comes after _setup_tun_interface, which
    // applies it.
    os.set_tun_mtu(1400);
    EXPECT_FALSE(os.is_tun_ip_ready());
    os._setup_tun_interface();
    ASSERT_TRUE(os.set_tun_ip());

    std::string addr = sh("ip -4 addr show dev utun0");
    // The peer carries /32 because the link is point-to-point: only the gateway's own address is
    // reached through it without further routes.
    EXPECT_TRUE(contains(addr, "inet 10.8.3.17 peer 10.8.3.1/32")) << addr;
    std::string link = sh("ip link show dev utun0");
    EXPECT_TRUE(contains(link, "mtu 1400")) << link;
    EXPECT_TRUE(contains(link, ",UP")) << link;
    EXPECT_EQ(flags(), before | 0x1) << "only IFF_UP is added";
    EXPECT_TRUE(os.is_tun_ip_ready());
    ipAddress got{};
    ASSERT_TRUE(os.get_tun_ip(got));
    EXPECT_EQ(ip_to_string(got), OWN_VIP);

    // A second call with the same values changes nothing on the interface;
    // a new own address then replaces the old one. The monitor must see the
    // replacement (so it was listening) and nothing of the repeated call.
    std::string log = "/tmp/monitor.address";
    // The monitor runs in the background, so system returns at once. The sleeps add up to 500 +
    // 700 + 1800 = 3000 ms, longer than its 2.5 seconds, so it has exited and its log is complete
    // when the file is read.
    std::string cmd = "timeout 2.5 ip -4 monitor address >" + log + " 2>&1 &";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(os.set_tun_ip());
    // Keeps the repeated call apart from the replacement, so that an event it wrongly caused would
    // be recorded on its own.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    set_tunnel_addresses("10.8.3.18", GATEWAY_VIP);
    ASSERT_TRUE(os.set_tun_ip());
    std::this_thread::sleep_for(std::chrono::milliseconds(1800));
    std::vector<std::string> seen; // address events of utun0
    std::istringstream lines(read_file(log));
    for (std::string line; std::getline(lines, line);)
        if (contains(line, "utun0") && contains(line, "inet "))
            seen.push_back(line);
    // Exactly two events: the old address deleted, the new one added. Had the repeated call
    // removed and set the address again, more lines would be here.
    ASSERT_EQ(seen.size(), 2u) << read_file(log);
    EXPECT_TRUE(contains(seen[0], "Deleted") && contains(seen[0], "inet 10.8.3.17")) << seen[0];
    EXPECT_TRUE(!contains(seen[1], "Deleted") && contains(seen[1], "inet 10.8.3.18 peer 10.8.3.1/32"))
        << seen[1];
    addr = sh("ip -4 addr show dev utun0");
    EXPECT_TRUE(contains(addr, "inet 10.8.3.18 peer 10.8.3.1/32")) << addr;
    EXPECT_FALSE(contains(addr, "10.8.3.17")) << addr;
}

// A packet of the MTU must fit a gateway datagram: 1400 when none is
// configured, never above 1465.
TEST_F(tunSetup, mtuDefaultAndCeiling)
{
    // Both sides of the ceiling are covered: 0 falls back to 1400, 3000 is cut to 1465, 1465
    // itself passes, and 1280 is kept as given.
    struct {
        uint16_t configured;
        const char *want;
    } cases[] = {{0, "mtu 1400"}, {3000, "mtu 1465"}, {1465, "mtu 1465"}, {1280, "mtu 1280"}};
    // All cases use the same interface, so each also shows that a new value replaces the previous
    // one, upwards and downwards, and leaves the link up.
    for (auto &c : cases) {
        os.set_tun_mtu(c.configured);
        os._setup_tun_interface();
        std::string link = sh("ip link show dev utun0");
        EXPECT_TRUE(contains(link, c.want)) << c.configured << ": " << link;
        EXPECT_TRUE(contains(link, ",UP")) << link;
    }
}

TEST_F(tunSetup, failedAddressRequestsAreReportedAsFailure)
{
    struct {
        const char *what;
        const char *own;
        const char *gateway;
        bool close_device;
    } cases[] = {
        {"no own address yet", "", GATEWAY_VIP, false},
        {"IPv6 own address", "fd00::17", GATEWAY_VIP, false},
        {"device gone", OWN_VIP, GATEWAY_VIP, true},
    };
    // The case that closes the device comes last because nothing opens it again for a following
    // one.
    for (auto &c : cases) {
        if (c.close_device)
            tun.close();
        set_tunnel_addresses(c.own, c.gateway);
        EXPECT_FALSE(os.set_tun_ip()) << c.what;
        // The refusal must also be visible to later callers: a failed call may not leave the
        // address marked as ready.
        EXPECT_FALSE(os.is_tun_ip_ready()) << c.what;
    }
}

// ---- 3. packets ----

uint16_t checksum(const uint8_t *p, size_t n)
{
    // The Internet checksum: big-endian 16-bit words are added up, carries folded back in and the
    // result inverted. Over data that already holds its correct checksum the result is 0, which
    // tcp_checksum_ok relies on.
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < n; i += 2)
        sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    // An odd last byte counts as the high half of a word padded with zero: 0xAB adds 0xAB00.
    if (n & 1)
        sum += static_cast<uint32_t>(p[n - 1] << 8);
    // One fold may carry again: 0x1FFFF gives 0xFFFF + 1 = 0x10000, and only the second round
    // gives 1.
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

class tunPackets : public tunSetup {
protected:
    void SetUp() override
    {
        // The base step must come first: it opens the device and fills the context that the calls
        // below use.
        tunSetup::SetUp();
        os._setup_tun_interface();
        // An MTU above the read room, as only an administrator could set it:
        // the read must still never hand up a cut packet.
        sh("ip link set dev utun0 mtu 3000");
        ASSERT_TRUE(os.set_tun_ip());
    }

    // Reads one frame, waiting up to a second.
    int read_frame(std::vector<uint8_t> &frame, uint32_t &length)
    {
        // Filled with 0xEE rather than zeros, so that bytes the read did not write are
        // recognisable.
        frame.assign(TUN_FRAME_HEADER + TUN_READ_ROOM, 0xEE);
        // Ten slices of 100 ms make up the second.
        int w = code_of(tun.wait_readable(true, {100, 10}, -1, nullptr));
        // A failed wait comes back negative, for example -6 for a time-out, which keeps it apart
        // from read_message's own codes: 0 for a frame, 1 for a refused one.
        if (w != 0)
            return -w;
        return tun.read_message(frame.data(), length);
    }
};

TEST_F(tunPackets, pingThroughTheTunnelIsAnsweredByTheReader)
{
    std::atomic<int> answered{0};
    std::atomic<bool> stop{false};
    // This thread plays the far end of the tunnel: it turns each echo request read from the device
    // into its reply and writes that back.
    std::thread responder([&] {
        std::vector<uint8_t> frame(TUN_FRAME_HEADER + TUN_READ_ROOM);
        while (!stop) {
            // The short wait bounds how long the thread takes to notice stop after ping has
            // finished.
            if (tun.wait_readable(true, {100, 1}, -1, nullptr) != commResult::ok)
                continue;
            uint32_t length = 0;
            if (tun.read_message(frame.data(), length) != 0)
                continue;
            uint8_t *ipk = frame.data() + TUN_FRAME_HEADER;
            uint32_t iplen = length - TUN_FRAME_HEADER;
            // 28 is an IPv4 header of 20 bytes plus the ICMP header of 8. 0x45 means version 4
            // without options, which fixes the ICMP type at byte 20.
            if (iplen < 28 || ipk[0] != 0x45 || ipk[9] != 1 || ipk[20] != 8)
                continue; // not an IPv4 echo request
            // The frame length includes the link header: a default ping packet of 84 bytes arrives
            // as a frame of 98.
            EXPECT_EQ(static_cast<uint32_t>(ipk[2] << 8 | ipk[3]) + TUN_FRAME_HEADER, length);
            uint8_t tmp[4];
            // Exchanging the two addresses leaves the IP header checksum valid, because the sum
            // does not depend on the order of the words. Only the ICMP checksum has to be computed
            // anew.
            std::memcpy(tmp, ipk + 12, 4);
            std::memcpy(ipk + 12, ipk + 16, 4);
            std::memcpy(ipk + 16, tmp, 4);
            ipk[20] = 0; // echo reply
            // Must be zero while the sum is taken, otherwise the request's old checksum would be
            // counted in.
            ipk[22] = ipk[23] = 0;
            uint16_t c = checksum(ipk + 20, iplen - 20);
            ipk[22] = static_cast<uint8_t>(c >> 8);
            ipk[23] = static_cast<uint8_t>(c);
            // The link addresses are blanked and the EtherType set to IPv4 (0x0800); what the read
            // left there is not relied on for the write.
            std::memset(frame.data(), 0, 12);
            frame[12] = 0x08;
            frame[13] = 0x00;
            if (tun.send_message(frame.data(), length) == 0)
                ++answered;
        }
    });
    std::string out = sh("ping -c 2 -i 0.2 -W 2 10.8.3.1");
    // Raised only after ping has returned, since the thread must be there for both requests.
    stop = true;
    responder.join();
    EXPECT_TRUE(contains(out, "2 received")) << out;
    EXPECT_GE(answered.load(), 2);
}

TEST_F(tunPackets, framesThatMustNotBeWritten)
{
    std::vector<uint8_t> frame(100, 0);
    frame[12] = 0x08; // ARP EtherType
    frame[13] = 0x06;
    // The body starts like an IPv4 packet, so the EtherType alone can be the reason for the
    // refusal.
    frame[14] = 0x45;
    EXPECT_EQ(tun.send_message(frame.data(), 100), 1);
    frame[12] = 0x08;
    frame[13] = 0x00;
    // A header of 14 bytes with nothing behind it is the upper edge: the frame is complete but
    // holds no packet to write.
    struct {
        const char *what;
        uint32_t length;
    } cases[] = {{"empty", 0}, {"shorter than the header", 10}, {"header only", 14}};
    for (auto &c : cases)
        EXPECT_EQ(tun.send_message(frame.data(), c.length), 1) << c.what;
    EXPECT_EQ(tun.send_message(nullptr, 60), 1);
}

// IPv6 frames (EtherType 0x86DD) are written like IPv4 ones: the kernel
// takes the family from the version nibble.
TEST_F(tunPackets, ipv6FramesAreWritten)
{
    // Link header, IPv6 header and UDP header without payload, 62 bytes in all.
    std::vector<uint8_t> frame(14 + 40 + 8, 0);
    frame[12] = 0x86;
    frame[13] = 0xDD;
    // The version nibble 6, with traffic class and flow label left at zero.
    frame[14] = 0x60;
    frame[14 + 5] = 8;  // payload length
    frame[14 + 6] = 17; // UDP
    frame[14 + 7] = 64;
    // The addresses are fe80::1 and fe80::2. The source fills bytes 8 to 23 of the IPv6 header and
    // the destination bytes 24 to 39; what is not set stays zero.
    frame[14 + 8] = 0xfe, frame[14 + 9] = 0x80, frame[14 + 23] = 1;
    frame[14 + 24] = 0xfe, frame[14 + 25] = 0x80, frame[14 + 39] = 2;
    frame[54 + 5] = 8; // UDP length
    // Only the write is judged. The UDP checksum was left at zero, so delivery to a socket is not
    // part of the expectation.
    EXPECT_EQ(tun.send_message(frame.data(), uint32_t(frame.size())), 0);
}

TEST_F(tunPackets, packetLongerThanTheReadRoomIsDroppedNotCut)
{
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    // Path MTU discovery is switched off, so that the socket sends by the interface's own MTU of
    // 3000 and the 2000-byte packet reaches the device in one piece.
    int pmtu = IP_PMTUDISC_DONT;
    ::setsockopt(s, IPPROTO_IP, IP_MTU_DISCOVER, &pmtu, sizeof pmtu);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    inet_pton(AF_INET, GATEWAY_VIP, &to.sin_addr);
    // 28 bytes of IP and UDP headers come on top: the large packet is 2000 bytes, under the MTU
    // but over the read room, the small one 128. The small one is sent second to show that reading
    // goes on after the refusal.
    std::vector<uint8_t> big(2000 - 28, 'b'), small(100, 's');
    ASSERT_EQ(::sendto(s, big.data(), big.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to),
              static_cast<ssize_t>(big.size()));
    ASSERT_EQ(::sendto(s, small.data(), small.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to),
              static_cast<ssize_t>(small.size()));
    ::close(s);

    std::vector<uint8_t> frame;
    int refused = 0;
    bool small_seen = false;
    // The bound keeps unrelated traffic from holding the test for ever.
    for (int i = 0; i < 50 && !small_seen; ++i) {
        uint32_t length = 0;
        int rc = read_frame(frame, length);
        if (rc < 0)
            break; // nothing more arrived
        // Code 1 means a packet was taken from the device but not handed up, which is what the
        // large one must cause.
        if (rc == 1) {
            ++refused;
            continue;
        }
        const uint8_t *ipk = frame.data() + TUN_FRAME_HEADER;
        if ((ipk[0] >> 4) != 4 || ipk[9] != 17)
            continue; // IPv6 neighbour discovery and the like
        // Taken from the frame length, not from the UDP header: a frame of 142 bytes gives 142 -
        // 14 - 28 = 100, while a cut packet would show some other size.
        uint32_t udp_payload = length - TUN_FRAME_HEADER - 28;
        EXPECT_EQ(udp_payload, small.size()) << "a cut packet was handed up";
        small_seen = udp_payload == small.size();
    }
    EXPECT_TRUE(small_seen);
    // One refusal and no more: the large packet is dropped once, not offered again and not split
    // into several reads.
    EXPECT_EQ(refused, 1);
}

// A TCP connection between a socket of the namespace and a peer played
// here on the device (10.8.3.1), at the daemon's MTU: a stream the kernel
// sends arrives as whole packets of at most the MTU with valid checksums and
// no gap, and segments written as one batch reach the socket whole. With
// offloads on, the batch is one write (the device counts one packet).
uint32_t be32(const uint8_t *p)
{
    // Network byte order, most significant byte first: 00 00 03 E8 gives 1000.
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Takes an IPv4 header of exactly 20 bytes. TCP's checksum also covers a pseudo header, built here
// in front of the segment: both addresses, a zero byte, protocol 6 and the segment length. The
// received checksum stays in the data, so a correct segment sums to 0.
bool tcp_checksum_ok(const uint8_t *ip, uint32_t length)
{
    const uint32_t l4 = length - 20;
    std::vector<uint8_t> pseudo(12 + l4);
    std::memcpy(pseudo.data(), ip + 12, 8);
    pseudo[9] = 6;
    pseudo[10] = uint8_t(l4 >> 8);
    pseudo[11] = uint8_t(l4);
    std::memcpy(pseudo.data() + 12, ip + 20, l4);
    return checksum(pseudo.data(), pseudo.size()) == 0 && checksum(ip, 20) == 0;
}

// The kernel counts from its own side: "rx" is what the program wrote into the device. The
// interface name is fixed, so this fits only a test whose device is utun0.
uint64_t device_packets(const std::string &dir)
{
    return std::strtoull(read_file("/sys/class/net/utun0/statistics/" + dir + "_packets").c_str(), nullptr,
                         10);
}

TEST_F(tunPackets, tcpStreamCrossesTheDeviceWhole)
{
    // Undoes the fixture's 3000, so that the kernel cuts its stream to packets the reader can
    // take.
    sh("ip link set dev utun0 mtu 1400");
    // The mere presence of the variable, whatever its value, means that offloads are expected to
    // be off; the same test thus serves both modes.
    const bool offloads = std::getenv(OFFLOAD_ENV) == nullptr;
    EXPECT_EQ(tun.offloads_on(), offloads);
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in own{};
    own.sin_family = AF_INET;
    own.sin_port = htons(5555);
    inet_pton(AF_INET, OWN_VIP, &own.sin_addr);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&own), sizeof own), 0);
    ASSERT_EQ(::listen(listener, 1), 0);

    // The peer's packets: IPv4/TCP from 10.8.3.1:40000, checksums filled.
    const uint32_t peer_isn = 1000;
    // Builds one whole frame ready to write. With 1000 bytes of data and no option, the IP length
    // is 20 + 20 + 1000 = 1040. The checksums come last, because they cover the other fields.
    auto packet = [&](uint8_t flags, uint32_t seq, uint32_t ack, const uint8_t *data, uint32_t n, bool mss) {
        const uint32_t tcp_len = mss ? 24 : 20;
        std::vector<uint8_t> f(TUN_FRAME_HEADER + 20 + tcp_len + n, 0);
        f[12] = 0x08;
        uint8_t *ip = f.data() + TUN_FRAME_HEADER;
        const uint32_t total = 20 + tcp_len + n;
        ip[0] = 0x45;
        ip[2] = uint8_t(total >> 8);
        ip[3] = uint8_t(total);
        // The "don't fragment" flag, with a fragment offset of zero.
        ip[6] = 0x40;
        ip[8] = 64;
        ip[9] = 6;
        inet_pton(AF_INET, GATEWAY_VIP, ip + 12);
        inet_pton(AF_INET, OWN_VIP, ip + 16);
        uint8_t *th = ip + 20;
        th[0] = 40000 >> 8, th[1] = 40000 & 0xFF, th[2] = 5555 >> 8, th[3] = 5555 & 0xFF;
        // Writes both numbers with the highest byte first: i = 0 shifts by 24, i = 3 by 0.
        for (int i = 0; i < 4; ++i) {
            th[4 + i] = uint8_t(seq >> (24 - 8 * i));
            th[8 + i] = uint8_t(ack >> (24 - 8 * i));
        }
        // The header length is given in 32-bit words in the upper half of the byte: 20 bytes give
        // 0x50, 24 give 0x60.
        th[12] = uint8_t((tcp_len / 4) << 4);
        th[13] = flags;
        // The largest window that fits without scaling, 65535, so that the peer does not hold the
        // kernel's stream back.
        th[14] = th[15] = 0xFF;
        // The maximum segment size option: kind 2, length 4, value 1360, which is the MTU of 1400
        // less 40 bytes of headers. Only the SYN carries it.
        if (mss)
            th[20] = 2, th[21] = 4, th[22] = 1360 >> 8, th[23] = 1360 & 0xFF;
        if (n != 0)
            std::memcpy(th + tcp_len, data, n);
        uint16_t c = checksum(ip, 20);
        ip[10] = uint8_t(c >> 8), ip[11] = uint8_t(c);
        // The same pseudo header as in tcp_checksum_ok. The segment's checksum field is still zero
        // at this point, as the calculation requires.
        std::vector<uint8_t> pseudo(12 + tcp_len + n);
        std::memcpy(pseudo.data(), ip + 12, 8);
        pseudo[9] = 6;
        pseudo[10] = uint8_t((tcp_len + n) >> 8);
        pseudo[11] = uint8_t(tcp_len + n);
        std::memcpy(pseudo.data() + 12, th, tcp_len + n);
        c = checksum(pseudo.data(), pseudo.size());
        th[16] = uint8_t(c >> 8), th[17] = uint8_t(c);
        return f;
    };
    // The socket's next TCP packet to the peer, other traffic skipped.
    std::vector<uint8_t> frame;
    // Overwrites the shared frame on each call, so the caller must take what it needs before
    // asking again. Gives up after 200 reads of at most a second each; packets with IP options are
    // passed over too.
    auto next_tcp = [&](uint32_t &length) {
        for (int i = 0; i < 200; ++i) {
            if (read_frame(frame, length) != 0)
                continue;
            const uint8_t *ip = frame.data() + TUN_FRAME_HEADER;
            if (ip[0] == 0x45 && ip[9] == 6)
                return true;
        }
        return false;
    };
    // The handshake is played by hand: SYN, the kernel's SYN-ACK, then the final ACK. Only after
    // that does the listener have a connection to accept.
    std::vector<uint8_t> f = packet(0x02, peer_isn, 0, nullptr, 0, true);
    ASSERT_EQ(tun.send_message(f.data(), uint32_t(f.size())), 0);
    uint32_t length = 0;
    ASSERT_TRUE(next_tcp(length));
    const uint8_t *ip = frame.data() + TUN_FRAME_HEADER;
    // Byte 33 is the TCP flags byte, 13 bytes into the header that follows 20 bytes of IP; 0x12 is
    // SYN and ACK together.
    ASSERT_EQ(ip[33], 0x12) << "SYN-ACK";
    // A SYN uses up one sequence number, so the socket's data starts at own_isn + 1 and the peer's
    // at 1001.
    const uint32_t own_isn = be32(ip + 24);
    f = packet(0x10, peer_isn + 1, own_isn + 1, nullptr, 0, false);
    ASSERT_EQ(tun.send_message(f.data(), uint32_t(f.size())), 0);
    int conn = -1;
    for (int i = 0; i < 100 && conn < 0; ++i) {
        // SOCK_NONBLOCK applies to the accepted connection, which the receive loop below polls,
        // not to the listener.
        conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (conn < 0)
            usleep(10000);
    }
    ASSERT_GE(conn, 0);

    // The peer sends 20 segments of 1000 bytes in one batch.
    std::vector<uint8_t> up(20000);
    // The second term changes every 512 bytes, so that blocks swapped or repeated do not match by
    // chance, as they could with a pattern of period 256.
    for (size_t i = 0; i < up.size(); ++i)
        up[i] = uint8_t(i * 13 + (i >> 9));
    std::vector<std::vector<uint8_t>> segs;
    std::vector<const uint8_t *> frames;
    std::vector<uint32_t> lengths;
    // Segment k starts at sequence number 1001 + 1000k. The last covers 20001 to 21000, and 21001
    // is what the peer's later acknowledgements carry as their own number.
    for (uint32_t k = 0; k < 20; ++k)
        segs.push_back(packet(0x10, peer_isn + 1 + k * 1000, own_isn + 1, up.data() + k * 1000, 1000, false));
    // The batch call takes parallel arrays of pointers and lengths. The pointers lead into segs,
    // which must stay unchanged until the call returns.
    for (const auto &s2 : segs) {
        frames.push_back(s2.data());
        lengths.push_back(uint32_t(s2.size()));
    }
    bool ok[20] = {};
    // Read after the handshake, so that the difference counts the batch alone.
    const uint64_t rx_before = device_packets("rx");
    tun.send_messages(frames.data(), lengths.data(), ok, 20);
    for (bool b : ok)
        EXPECT_TRUE(b);
    // With offloads the 20 segments reach the kernel as one large packet; without them each is a
    // write of its own.
    EXPECT_EQ(device_packets("rx") - rx_before, offloads ? 1u : 20u);
    std::vector<uint8_t> received;
    // The socket does not block, so an empty read is followed by a pause of 10 ms. All pauses
    // together stay within two seconds.
    for (int i = 0; i < 200 && received.size() < up.size(); ++i) {
        uint8_t buf[65536];
        const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
        if (n > 0)
            received.insert(received.end(), buf, buf + n);
        else
            usleep(10000);
    }
    EXPECT_EQ(received, up);

    // The socket sends 60000 bytes; the peer acknowledges what it has.
    std::vector<uint8_t> down(60000);
    for (size_t i = 0; i < down.size(); ++i)
        down[i] = uint8_t(i * 7 + (i >> 10));
    // A non-blocking send may take only part of the data; the test needs all 60000 bytes queued at
    // once, since it does not send the rest later.
    ASSERT_EQ(::send(conn, down.data(), down.size(), 0), ssize_t(down.size()));
    std::vector<uint8_t> got(down.size(), 0);
    // The sequence number of the first byte not yet received. It moves only for data that
    // continues the stream directly, so its final value proves there was no gap.
    uint32_t next = own_isn + 1;
    int packets = 0, bad = 0;
    while (next != own_isn + 1 + down.size() && next_tcp(length)) {
        ip = frame.data() + TUN_FRAME_HEADER;
        const uint32_t ip_len = length - TUN_FRAME_HEADER;
        ++packets;
        // With offloads the kernel may hand over one large packet with an unfinished checksum; the
        // device has to split it and fill in the sums before the reader sees it. A bad packet is
        // not acknowledged.
        if (ip_len > 1400 || uint32_t(ip[2] << 8 | ip[3]) != ip_len || !tcp_checksum_ok(ip, ip_len)) {
            ++bad;
            continue;
        }
        // Byte 32 holds the TCP header length in words in its upper half: 5 words are 20 bytes, 40
        // with the IP header. Options are allowed for, since the kernel chooses them.
        const uint32_t hdr = 20 + uint32_t(ip[32] >> 4) * 4;
        const uint32_t seq = be32(ip + 24);
        const uint32_t n = ip_len - hdr;
        if (n == 0 || seq != next)
            continue; // a retransmission: the stream is checked without it
        // Sequence number own_isn + 1 is the first byte of the stream and lands at offset 0.
        std::memcpy(got.data() + (seq - own_isn - 1), ip + hdr, n);
        next += n;
        // Acknowledging each piece keeps the stream moving: the kernel sends only a limited amount
        // ahead of the last acknowledgement.
        f = packet(0x10, peer_isn + 1 + 20000, next, nullptr, 0, false);
        tun.send_message(f.data(), uint32_t(f.size()));
    }
    EXPECT_EQ(bad, 0) << "packets over the MTU or with a wrong length or checksum";
    // Shows whether the stream stopped early, before the contents are compared below.
    EXPECT_EQ(next, own_isn + 1 + down.size()) << packets << " packets";
    EXPECT_EQ(got, down);
    ::close(conn);
    ::close(listener);
}

// ---- 4. gateway lookups and routes ----

class lanLink : public ::testing::Test {
protected:
    void SetUp() override
    {
        sh("ip link add c0 type veth peer name c1");
        sh("ip addr add 192.0.2.5/24 dev c0");
        sh("ip link set c0 up");
        sh("ip link set c1 up");
    }
    void TearDown() override
    {
        // Deleting one end removes the other as well, along with the routes over c0, so each test
        // starts from an empty routing table.
        sh("ip link del c0");
        sh("ip route flush table 100");
    }
    openOs os;
};

TEST_F(lanLink, defaultGatewayComesFromTheMainTableOnly)
{
    // An address of family 0 means that no gateway was found.
    EXPECT_EQ(os.get_default_gateway().family, 0u) << "no default route at all";
    sh("ip route add default via 192.0.2.1 dev c0 table 100");
    // Routes in other tables serve policy routing; taking one for the machine's gateway would send
    // tunnel traffic the wrong way.
    EXPECT_EQ(os.get_default_gateway().family, 0u) << "a default in another table is not the machine's";
    sh("ip route add default via 192.0.2.1 dev c0 metric 100");
    ipAddress gw = os.get_default_gateway();
    EXPECT_EQ(gw.family, (uint32_t)IP_FAMILY_V4);
    EXPECT_EQ(ip_to_string(gw), "192.0.2.1");
}

TEST_F(lanLink, gatewayMacComesFromTheNeighbourTable)
{
    // A marker value: the call must leave the output alone when it finds no entry, and a cleared
    // string would fail the comparison.
    std::string mac = "unchanged";
    os.get_default_gateway_mac(ip_lit("192.0.2.1"), mac);
    EXPECT_EQ(mac, "unchanged");
    // A permanent entry needs no real neighbour to answer, so the lookup has a fixed result.
    sh("ip neigh replace 192.0.2.1 lladdr 02:00:00:00:00:01 dev c0 nud permanent");
    os.get_default_gateway_mac(ip_lit("192.0.2.1"), mac);
    EXPECT_EQ(mac, "02:00:00:00:00:01");
    mac = "unchanged";
    // Another address on the same link has no entry, so the lookup must match the address and not
    // just take the first neighbour.
    os.get_default_gateway_mac(ip_lit("192.0.2.2"), mac);
    EXPECT_EQ(mac, "unchanged");
}

TEST_F(lanLink, routesAreAcknowledgedByTheKernel)
{
    // Without nodad the address would first be tentative while duplicates are looked for, and the
    // IPv6 cases could come too early.
    sh("ip -6 addr add 2001:db8:5::5/64 dev c0 nodad");
    ipAddress gw = ip_lit("192.0.2.1"), net = ip_lit("10.1.2.3"), mask = ip_lit("255.255.0.0");
    ipAddress gw6 = ip_lit("2001:db8:5::1"), net6 = ip_lit("2001:db8:100::7"),
              mask6 = ip_lit("ffff:ffff:ffff:ffff::");
    const char *v4 = "ip -4 route show", *v6 = "ip -6 route show";
    const char *route4 = "10.1.0.0/16 via 192.0.2.1 dev c0 proto 185";
    const char *route6 = "2001:db8:100::/64 via 2001:db8:5::1 dev c0 proto 185";
    // The order of the rows matters: each one starts from the routes the row before left. The
    // second needs the first one's route to exist, and the fourth needs the third to have removed
    // it.
    struct {
        const char *what;
        ipAddress gateway, dst, mask;
        bool remove, want;
        const char *show, *needle;
        bool present; // needle in the output of show afterwards
    } cases[] = {
        {"add masks the host bits", gw, net, mask, false, true, v4, route4, true},
        {"add of an existing route fails", gw, net, mask, false, false, v4, route4, true},
        {"remove", gw, net, mask, true, true, v4, "10.1.", false},
        {"remove of a missing route fails", gw, net, mask, true, false, v4, "10.1.", false},
        {"gateway 0.0.0.0 writes nothing", ip_lit("0.0.0.0"), net, mask, false, false, v4, "10.1.", false},
        {"non-contiguous mask refused", gw, net, ip_lit("255.0.255.0"), false, false, v4, "10.1.", false},
        {"mixed families refused", gw, net6, mask, false, false, v6, "2001:db8:100", false},
        {"IPv6 add", gw6, net6, mask6, false, true, v6, route6, true},
        {"IPv6 remove", gw6, net6, mask6, true, true, v6, "2001:db8:100", false},
    };
    for (auto &c : cases) {
        EXPECT_EQ(os._route(c.gateway, c.dst, c.mask, c.remove, ROUTE_TABLE_VNET), c.want) << c.what;
        // The kernel's own table is read after each call, so a result that does not match what was
        // really done fails as well.
        std::string shown = sh(c.show);
        EXPECT_EQ(contains(shown, c.needle), c.present) << c.what << "\n" << shown;
    }
    // Here the destination is given already masked. The rows above have removed the route, so it
    // must be absent first and found once added again.
    EXPECT_FALSE(os._route_exists(gw, ip_lit("10.1.0.0"), mask));
    ASSERT_TRUE(os._route(gw, net, mask, false, ROUTE_TABLE_VNET));
    EXPECT_TRUE(os._route_exists(gw, ip_lit("10.1.0.0"), mask));
}

TEST_F(lanLink, aDeletedDefaultRouteComesBackWithItsAttributes)
{
    sh("ip route add default via 192.0.2.1 dev c0 proto dhcp metric 100");
    ipAddress router{};
    std::string service;
    ASSERT_TRUE(os.read_global_ipv4(router, service));
    EXPECT_EQ(ip_to_string(router), "192.0.2.1");
    EXPECT_EQ(service, "c0");

    ipAddress any = ip_lit("0.0.0.0");
    // The same OS object has to do both the delete and the later add: between the two the kernel
    // no longer holds the route's attributes.
    ASSERT_TRUE(os._route(ip_lit("192.0.2.1"), any, any, true, ROUTE_TABLE_MAIN));
    EXPECT_EQ(sh("ip route show default"), "");
    // The machine's way out is still known while c0 can carry it.
    ASSERT_TRUE(os.read_global_ipv4(router, service));
    EXPECT_EQ(ip_to_string(router), "192.0.2.1");
    EXPECT_EQ(service, "c0");

    // The call passes only the gateway, so "proto dhcp" and "metric 100" in the output can come
    // only from what the object kept at the delete.
    ASSERT_TRUE(os._route(ip_lit("192.0.2.1"), any, any, false, ROUTE_TABLE_MAIN));
    std::string shown = sh("ip route show default");
    EXPECT_TRUE(contains(shown, "default via 192.0.2.1 dev c0 proto dhcp metric 100")) << shown;

    // Unplugged: the deleted route no longer counts.
    ASSERT_TRUE(os._route(ip_lit("192.0.2.1"), any, any, true, ROUTE_TABLE_MAIN));
    sh("ip addr flush dev c0");
    EXPECT_FALSE(os.read_global_ipv4(router, service));
}

TEST_F(lanLink, exitModeKeepsTheRealGatewayKnown)
{
    communicationTun tun;
    ASSERT_EQ(tun.open(), 0);
    tunContext context;
    context.device = &tun;
    context.own_vip = ip_lit(OWN_VIP);
    context.vgateway = ip_lit(GATEWAY_VIP);
    // The OS object belongs to the fixture and outlives this local context, which is why the
    // context is taken away again at the end of the test.
    os.set_context(&context);
    os._setup_tun_interface();
    ASSERT_TRUE(os.set_tun_ip());
    sh("ip route add default via 192.0.2.1 dev c0 metric 100");

    // Exit mode: the real default goes, the tunnel's comes in.
    ipAddress any = ip_lit("0.0.0.0");
    // The real default is deleted through the OS object, not with `ip`, so that the object can
    // remember it for the lookups below and for the return.
    ASSERT_TRUE(os._route(ip_lit("192.0.2.1"), any, any, true, ROUTE_TABLE_MAIN));
    ASSERT_TRUE(os._route(ip_lit(GATEWAY_VIP), any, any, false, ROUTE_TABLE_MAIN));
    // The two lookups must now differ: the first follows the routing table to the tunnel, the
    // second still names the router that carries the tunnel's own packets.
    EXPECT_EQ(ip_to_string(os.get_default_gateway()), GATEWAY_VIP);
    EXPECT_EQ(ip_to_string(os.get_real_default_gateway()), "192.0.2.1");
    EXPECT_TRUE(os.is_network_active());
    EXPECT_EQ(os.get_primary_service(), "c0");

    // Back: the tunnel's default goes, the real one returns as it was.
    ASSERT_TRUE(os._route(ip_lit(GATEWAY_VIP), any, any, true, ROUTE_TABLE_MAIN));
    ASSERT_TRUE(os._route(ip_lit("192.0.2.1"), any, any, false, ROUTE_TABLE_MAIN));
    std::string shown = sh("ip route show default");
    // Compared in full, with the blank and the line end that `ip` prints, so an extra route or
    // attribute would also fail.
    EXPECT_EQ(shown, "default via 192.0.2.1 dev c0 metric 100 \n");
    // Leaves the fixture's object without a pointer to the context, which is destroyed on return.
    os.set_context(nullptr);
}

// ---- 5. machine id and the resolver file ----

TEST(hostFacts, machineIdIsTheNamespacesOwn)
{
    const char *ns = std::getenv("TUN_TEST_NETNS");
    ASSERT_NE(ns, nullptr);
    // `ip netns exec` mounts the files under /etc/netns/NAME over those in /etc, so the layer
    // reads this content through the usual path.
    std::string expected = machine_id_format(read_file(std::string("/etc/netns/") + ns + "/machine-id"));
    // Otherwise two empty ids would pass the comparison below.
    ASSERT_FALSE(expected.empty());
    openOs os;
    EXPECT_EQ(os.get_machine_id(), expected);
    // The root of process 1 still shows the host's own file, so this proves that the id did not
    // come from there.
    EXPECT_NE(os.get_machine_id(), machine_id_format(read_file("/proc/1/root/etc/machine-id")));

    os.get_system_info();
    EXPECT_FALSE(os.get_os_release().empty());
    // Only the short name is wanted, without a domain part.
    EXPECT_EQ(os.get_host_name().find('.'), std::string::npos);
}

TEST(hostFacts, dnsChangesOnlyTheNamespacesResolverFileAndRestoresItsBytes)
{
    std::string before = read_file("/etc/resolv.conf");
    // Checked before the first write: without the marker the file could be the host's, and the
    // test stops here.
    ASSERT_TRUE(contains(before, "# test namespace")) << "not the namespace's file";
    openOs os;
    std::string current;
    // A failed call is accepted as long as it leaves the output empty.
    EXPECT_TRUE(os.get_current_dns(current) || current.empty());

    ASSERT_TRUE(os._set_dns("198.51.100.53,10.8.3.1"));
    std::string buffer;
    uint32_t count = 0;
    ASSERT_TRUE(os._collect_current_dns(buffer, count));
    // The servers come back in the order they were given, which matters because a resolver asks
    // them in file order.
    EXPECT_EQ(buffer, "198.51.100.53,10.8.3.1");
    EXPECT_EQ(count, 2u);
    current.clear();
    EXPECT_TRUE(os.get_current_dns(current));
    EXPECT_EQ(current, "198.51.100.53,10.8.3.1");

    ASSERT_TRUE(os._remove_dns2dhcp());
    // The whole content is compared, so comments and options must return too, not only the server
    // lines.
    EXPECT_EQ(read_file("/etc/resolv.conf"), before);
    EXPECT_FALSE(os._set_dns(""));
    EXPECT_EQ(read_file("/etc/resolv.conf"), before);
}

} // namespace

int main(int argc, char **argv)
{
    // Refuse to touch the host: this program changes links, routes and the
    // resolver file of the namespace it runs in, which must be the test
    // namespace the harness named.
    const char *ns = std::getenv("TUN_TEST_NETNS");
    // A namespace is identified by device and inode together. The file under /run/netns is a mount
    // of the namespace itself, so both paths give the same pair when this process runs inside it.
    struct stat self {
    }, named{};
    // The null check comes first, because the name is used to build a path further on.
    if (ns == nullptr || ::stat("/proc/self/ns/net", &self) != 0 ||
        ::stat((std::string("/run/netns/") + ns).c_str(), &named) != 0 || self.st_ino != named.st_ino ||
        self.st_dev != named.st_dev) {
        // Ends before any test is run, with a code of its own: 2, where failed tests give 1.
        std::fprintf(stderr, "e2e_tun: must run inside the test network namespace TUN_TEST_NETNS\n");
        return 2;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
