// Geographic server choice: the AS geo list and its file, the command-12
// list, the Geoip database, and the country table. split_range is checked
// against python3's ipaddress.summarize_address_range, the distances against
// PROJ's geod on a sphere of the same radius.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <array>
#include <cmath>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "control/Geoip.h"
#include "control/asGeoList.h"
#include "control/countryInfo.h"
#include "testUtil.h"

namespace {

using testutil::hex;

// Gives the address word in network byte order, so callers apply ntohl before comparing it as a
// number and pass it unchanged to split_range.
uint32_t v4(const char *text)
{
    return ipv4_word(ip_address_from_text(text));
}

// The network word is already in network byte order and goes into s_addr unswapped. inet_ntoa
// returns a static buffer, so its text is copied into a string at once.
std::string block_text(const cidrBlock &b)
{
    in_addr a;
    a.s_addr = b.network;
    return std::string(inet_ntoa(a)) + "/" + std::to_string(b.prefix);
}

// Joins the blocks with single spaces and no trailing one, the same form the Python script prints,
// so that whole lines can be compared. An empty list gives an empty string.
std::string blocks_text(const std::vector<cidrBlock> &list)
{
    std::string out;
    for (const auto &b : list)
        out += (out.empty() ? "" : " ") + block_text(b);
    return out;
}

TEST(geoSplit, EqualsPythonSummarizeAddressRange)
{
    // The fixed seed makes each run test the same ranges, so a failure can be repeated.
    std::mt19937 rng(20261212);
    std::vector<std::pair<uint32_t, uint32_t>> ranges;
    for (int i = 0; i < 10000; ++i) {
        uint32_t a = rng(), b = rng();
        // Short, medium and full-width ranges alike.
        switch (i % 3) {
        case 0:
            // The sum may wrap past 2^32. With a = 0xFFFFFFF0 and an addend of 0x20, b becomes
            // 0x10, and the swap below turns the pair into a wide range instead of an inverted
            // one.
            b = a + (b & 0xFF);
            break;
        case 1:
            b = a + (b & 0xFFFFFF);
            break;
        default:
            break;
        }
        if (b < a)
            std::swap(a, b);
        ranges.push_back({a, b});
    }
    // The smallest case, a range of one address. The pairs hold host-order numbers because Python
    // reads them as plain integers.
    ranges.push_back({ntohl(v4("8.8.8.8")), ntohl(v4("8.8.8.8"))});
    std::string text;
    for (auto &r : ranges)
        text += std::to_string(r.first) + " " + std::to_string(r.second) + "\n";
    testutil::tempFile input(text, "geo-ranges");
    std::string py = "import ipaddress, sys\n"
                     "for line in open(sys.argv[1]):\n"
                     "    a, b = map(int, line.split())\n"
                     "    print(' '.join(str(n) for n in ipaddress.summarize_address_range("
                     "ipaddress.IPv4Address(a), ipaddress.IPv4Address(b))))\n";
    testutil::tempFile script(py, "geo-oracle");
    std::string out;
    ASSERT_EQ(testutil::run("/usr/bin/python3 " + script.path() + " " + input.path(), out), 0);
    auto want = testutil::lines(out);
    // Results are matched to ranges by index, so one missing line would pair all later ranges with
    // the wrong answer.
    ASSERT_EQ(want.size(), ranges.size());
    size_t wrong = 0;
    for (size_t i = 0; i < ranges.size(); ++i) {
        uint32_t s = ranges[i].first, e = ranges[i].second;
        std::vector<cidrBlock> list;
        // split_range takes both ends in network byte order and counts both as part of the range,
        // as summarize_address_range does.
        Geoip::split_range(htonl(s), htonl(e), list);
        // The counter rises only on a mismatch, and only the first four are printed in full. The
        // check after the loop still reports the total.
        if (blocks_text(list) != want[i] && ++wrong < 5)
            ADD_FAILURE() << s << "-" << e << ": " << blocks_text(list) << " != " << want[i];
    }
    EXPECT_EQ(wrong, 0u);
}

TEST(geoSplit, GapAroundAnAddress)
{
    Geoip g;
    std::vector<cidrBlock> list;
    ASSERT_TRUE(g.find_class_ranges(ip_address_from_text("8.8.8.8"), list));
    EXPECT_EQ(blocks_text(list), "1.0.0.0/8 2.0.0.0/7 4.0.0.0/6 8.0.0.0/5 16.0.0.0/4 32.0.0.0/3 64.0.0.0/3 "
                                 "96.0.0.0/4 112.0.0.0/5 120.0.0.0/6 124.0.0.0/7 126.0.0.0/8");
    // The list still holds the twelve blocks from above. Getting a single block back shows that
    // split_range replaces the content instead of appending, and the inverted range below must
    // likewise leave it empty.
    Geoip::split_range(v4("1.2.3.4"), v4("1.2.3.4"), list);
    EXPECT_EQ(blocks_text(list), "1.2.3.4/32");
    Geoip::split_range(v4("1.2.3.5"), v4("1.2.3.4"), list);
    EXPECT_TRUE(list.empty());
    EXPECT_FALSE(g.find_class_ranges(ip_address_from_text("2001:db8::1"), list));
}

// One geoip.dat record.
std::string geo_record(const char *net, uint8_t prefix, uint32_t region)
{
    // Record layout: address in bytes 0 to 15, prefix length in 16, family in 17 and 18 with the
    // high byte first, region in 19 to 22 with the low byte first. Region 1 is thus stored as 01
    // 00 00 00.
    ipAddress a = ip_address_from_text(net);
    std::string r(GEOIP_RECORD_LEN, '\0');
    std::memcpy(&r[0], a.addr, 16);
    r[16] = static_cast<char>(prefix);
    uint16_t fam = static_cast<uint16_t>(a.family);
    r[17] = static_cast<char>(fam >> 8);
    r[18] = static_cast<char>(fam);
    for (int i = 0; i < 4; ++i)
        r[19 + i] = static_cast<char>(region >> (8 * i));
    return r;
}

// The header is only filler of the right length. The loads below succeed with it, so these tests
// depend on the loader not judging its content.
std::string geo_file(const std::vector<std::string> &records)
{
    std::string f(GEOIP_HEADER_LEN, 'H');
    for (auto &r : records)
        f += r;
    return f;
}

const std::string DATABASE = geo_file({
    geo_record("1.0.0.0", 8, 1), geo_record("100.64.0.0", 10, 1), geo_record("150.0.0.0", 8, 1),
    geo_record("5.5.0.0", 16, 2), geo_record("60.0.0.0", 6, 2), geo_record("2001:db8::", 32, 1),
    geo_record("9.9.9.0", 33, 1),       // longer than IPv4 allows: skipped
    geo_record("2001:db8:1::", 129, 1), // longer than IPv6 allows: skipped
});

// Lookup returns true for an address outside the region. The cases below also check the network it
// reports when the answer is false, so net and mask must be filled either way.
bool outside(Geoip &g, const char *addr, std::string *where = nullptr)
{
    ipAddress net, mask;
    bool r = g.lookup(ip_address_from_text(addr), net, mask);
    if (where)
        *where = ip_to_string(net) + "/" + std::to_string(prefix_from_netmask(mask));
    return r;
}

TEST(geoip, LookupAfterAnIPv4Load)
{
    testutil::tempFile db(DATABASE, "geoip");
    Geoip g;
    // The region has to be set before init, because init keeps only the records of the region
    // current at that moment.
    g.set_region(1);
    ASSERT_TRUE(g.init(db.path(), IP_FAMILY_V4));
    std::string where;
    struct {
        const char *addr;
        bool outside;
        const char *where;
    } cases[] = {
        {"10.1.2.3", false, "10.0.0.0/8"}, // reserved network
        {"192.168.7.7", false, "192.168.0.0/16"}, {"1.2.3.4", false, "1.0.0.0/8"},
        {"100.100.1.1", false, "100.64.0.0/10"},  {"8.8.8.8", true, "8.8.8.8/32"}, // no record covers it
        {"5.5.5.5", true, "5.5.5.5/32"}, // another region's record is not loaded
        {"9.9.9.9", true, "9.9.9.9/32"}, // its prefix was over 32
    };
    for (const auto &c : cases) {
        EXPECT_EQ(outside(g, c.addr, &where), c.outside) << c.addr;
        EXPECT_EQ(where, c.where) << c.addr;
    }
    // A region change makes the loaded entries foreign until the next load.
    g.set_region(2);
    EXPECT_TRUE(outside(g, "1.2.3.4"));
}

TEST(geoip, AReloadForAnotherRegionStartsFromEmptyClassTables)
{
    testutil::tempFile db(DATABASE, "geoip");
    // One object loads region 1 and then region 2, the other region 2 alone. Any entry left over
    // from the first load shows up as a difference between them.
    Geoip both, alone;
    both.set_region(1);
    ASSERT_TRUE(both.init(db.path(), IP_FAMILY_V4));
    both.set_region(2);
    ASSERT_TRUE(both.init(db.path(), IP_FAMILY_V4));
    alone.set_region(2);
    ASSERT_TRUE(alone.init(db.path(), IP_FAMILY_V4));
    for (int c = 0; c < Geoip::CLASS_COUNT; ++c)
        EXPECT_EQ(both.class_table(c), alone.class_table(c)) << c;
    for (const char *a : {"8.8.8.8", "1.2.3.4", "150.1.1.1", "61.0.0.1"}) {
        std::vector<cidrBlock> x, y;
        both.find_class_ranges(ip_address_from_text(a), x);
        alone.find_class_ranges(ip_address_from_text(a), y);
        EXPECT_EQ(blocks_text(x), blocks_text(y)) << a;
    }
    std::vector<cidrBlock> gap;
    alone.find_class_ranges(ip_address_from_text("8.8.8.8"), gap);
    // Region 2 holds 5.5.0.0/16 and 60.0.0.0/6; 10.0.0.0/8 is reserved.
    EXPECT_EQ(blocks_text(gap), "5.6.0.0/15 5.8.0.0/13 5.16.0.0/12 5.32.0.0/11 5.64.0.0/10 5.128.0.0/9 "
                                "6.0.0.0/7 8.0.0.0/7");
}

TEST(geoip, FamilyAndFileFaults)
{
    testutil::tempFile db(DATABASE, "geoip");
    Geoip g;
    g.set_region(1);
    ASSERT_TRUE(g.init(db.path(), IP_FAMILY_V6));
    EXPECT_EQ(g.size(), 1u); // 2001:db8::/32 only, no reserved networks
    // The class tables serve IPv4 only, so an IPv6 load leaves them empty.
    for (int c = 0; c < Geoip::CLASS_COUNT; ++c)
        EXPECT_TRUE(g.class_table(c).empty());
    EXPECT_FALSE(outside(g, "2001:db8:5::1"));
    std::string where;
    EXPECT_TRUE(outside(g, "2001:db9::1", &where));
    EXPECT_EQ(where, "2001:db9::1/128");

    // A failed open still drops the entry of the earlier IPv6 load, so the table does not keep old
    // data. The short file below also fails, but leaves the reserved networks in place.
    EXPECT_FALSE(g.init("/nonexistent/geoip.dat", IP_FAMILY_V4));
    EXPECT_EQ(g.size(), 0u);
    testutil::tempFile shorty(std::string(100, 'H'), "geoip");
    EXPECT_FALSE(g.init(shorty.path(), IP_FAMILY_V4));
    EXPECT_EQ(g.size(), GEOIP_RESERVED_V4_COUNT); // still the reserved networks

    // A FIFO in the database's place is not read: the DNS proxy thread that
    // loads it must never wait on it.
    testutil::tempDir dir("geoip-fifo");
    // Starts as true so that the false expected below can only come from init having run and
    // returned.
    bool loaded = true;
    EXPECT_TRUE(testutil::ends_beside_held_fifo(dir.path + "/geoip.dat", DATABASE, [&] {
        loaded = g.init(dir.path + "/geoip.dat", IP_FAMILY_V4);
    })) << "the load waits on the FIFO";
    EXPECT_FALSE(loaded);

    // A short last record is ignored.
    EXPECT_TRUE(g.init_from_memory(reinterpret_cast<const uint8_t *>(DATABASE.data()), DATABASE.size() - 5,
                                   IP_FAMILY_V4));
}

// ---- AS geo list ----

TEST(asGeoList, Distances)
{
    asGeoList l;
    // Coordinates are hundredths of a degree, latitude first. One degree on a radius of 6378137 m
    // is 111319.49 m, truncated to 111319.
    EXPECT_EQ(l.distance_to_ref(100, 0), 111319u);
    // (0,0) as the reference: the list takes its reference from the first
    // record of a load or from resort.
    testutil::tempDir dir;
    std::string path = dir.path + "/asgeo.dat";
    asGeoList anti;
    anti.attach(path, nullptr);
    ipAddress a = ip_address_from_text("10.0.0.1");
    anti.add(a, htons(1), 0, 0);
    anti.add(ip_address_from_text("10.0.0.2"), htons(2), 0, 18000);
    // resort makes the record with this address and port the reference. The point 180 degrees away
    // on the equator is then half the circumference off, pi * 6378137 = 20037508.3 m.
    anti.resort(1, a, htons(1));
    EXPECT_EQ(anti.distance_to_ref(0, 18000), 20037508u);

    // Against geod on a sphere of radius 6378137 m (the short pi moves the
    // result by at most 0.3 m on the whole sphere).
    std::mt19937 rng(7);
    std::vector<std::array<int, 4>> pts;
    std::string input;
    for (int i = 0; i < 300; ++i) {
        // Two points as latitude, longitude, latitude, longitude. Each remainder is cast to int
        // before the subtraction, since unsigned arithmetic would wrap instead of going negative.
        std::array<int, 4> p = {int(rng() % 18001) - 9000, int(rng() % 36001) - 18000,
                                int(rng() % 18001) - 9000, int(rng() % 36001) - 18000};
        pts.push_back(p);
        char line[96];
        std::snprintf(line, sizeof line, "%.2f %.2f %.2f %.2f\n", p[0] / 100.0, p[1] / 100.0, p[2] / 100.0,
                      p[3] / 100.0);
        input += line;
    }
    testutil::tempFile in(input, "geod-in");
    std::string out;
    // With -I geod solves the inverse problem: each row holds the two azimuths and then the
    // distance in metres. Equal values for a and b make the ellipsoid a sphere.
    ASSERT_EQ(testutil::run("geod +a=6378137 +b=6378137 -I -f %.4f " + in.path(), out), 0)
        << "geod (proj-bin) is needed";
    auto rows = testutil::lines(out);
    ASSERT_EQ(rows.size(), pts.size());
    for (size_t i = 0; i < pts.size(); ++i) {
        double az1, az2, dist;
        ASSERT_EQ(std::sscanf(rows[i].c_str(), "%lf %lf %lf", &az1, &az2, &dist), 3) << rows[i];
        // A new list for each pair, so its only record, the pair's first point, becomes the
        // reference. Port 9 needs no htons because add and resort get the same value.
        asGeoList g;
        g.attach(path, nullptr);
        ipAddress r = ip_address_from_text("10.0.0.9");
        g.add(r, 9, static_cast<int16_t>(pts[i][0]), static_cast<int16_t>(pts[i][1]));
        g.resort(1, r, 9);
        // Whole metres, truncated: compared with geod's whole metres.
        EXPECT_NEAR(g.distance_to_ref(pts[i][2], pts[i][3]), std::floor(dist), 1.0) << rows[i];
    }
}

// The tests expect an empty string when the file was never written or has been unlinked, and use
// that to tell that no save took place.
std::string file_bytes(const std::string &path)
{
    return testutil::read_file(path);
}

TEST(asGeoList, ResortSavesInDistanceOrder)
{
    testutil::tempDir dir;
    std::string path = dir.path + "/asgeo.dat";
    asGeoList l;
    l.attach(path, nullptr);
    ipAddress a = ip_address_from_text("10.200.0.1"), b = ip_address_from_text("10.200.0.2");
    // Sydney is added before Beijing, so the saved order below can only come from the sort by
    // distance.
    l.add(b, htons(8200), -3386, 15120); // Sydney
    l.add(a, htons(8100), 3990, 11640);  // Beijing
    // The address is in the list but the port is not its own, so address and port must both match
    // for a record to become the reference.
    l.resort(7, b, htons(9999));         // not in the list: nothing happens
    EXPECT_EQ(file_bytes(path), "");
    EXPECT_EQ(l.get_stamp(), 0u);

    l.resort(7, a, htons(8100));
    std::string f = file_bytes(path);
    ASSERT_EQ(f.size(), 56u);
    // 56 bytes are a 4-byte stamp and two records of 26. The port is in network order, 8100 as
    // 1fa4, but the coordinates have the low byte first: 3990 is 0x0f96, stored as 960f, and -3386
    // is 0xf2c6, stored as c6f2.
    EXPECT_EQ(hex(f), "07000000"
                      "02000000"
                      "0ac80001000000000000000000000000"
                      "1fa4"
                      "960f"
                      "782d"
                      "02000000"
                      "0ac80002000000000000000000000000"
                      "2008"
                      "c6f2"
                      "103b");
    EXPECT_EQ(l.get_stamp(), 7u);
    auto recs = l.records();
    EXPECT_EQ(recs[0].distance, 0u);
    EXPECT_GT(recs[1].distance, 8000000u);

    // The same stamp and AS again: the file is not written again.
    ::unlink(path.c_str());
    l.resort(7, a, htons(8100));
    EXPECT_EQ(file_bytes(path), "");
    // A new stamp is enough to cause a save, even with the reference and the order unchanged.
    l.resort(8, a, htons(8100));
    EXPECT_EQ(file_bytes(path).size(), 56u);

    // The cursor hands each record once; rewind starts over.
    asGeoList back;
    back.attach(path, nullptr);
    back.load();
    ipAddress x;
    uint16_t port;
    ASSERT_TRUE(back.next(x, port));
    EXPECT_EQ(ip_to_string(x), "10.200.0.1");
    ASSERT_TRUE(back.next(x, port));
    EXPECT_EQ(ntohs(port), 8200);
    EXPECT_FALSE(back.next(x, port));
    back.rewind();
    ASSERT_TRUE(back.next(x, port));
    EXPECT_EQ(ip_to_string(x), "10.200.0.1");
    // The stamp comes from the file, where the last resort wrote 8.
    EXPECT_EQ(back.get_stamp(), 8u);
}

TEST(asGeoList, FileLengths)
{
    struct {
        size_t length;
        // A file is a 4-byte stamp followed by records of 26 bytes. In the 92-byte case the last
        // 10 bytes are no whole record and are dropped. Below 4 bytes there is no stamp, and the
        // value 99 set beforehand must become 0.
        size_t records;
    } cases[] = {{0, 0}, {3, 0}, {4, 0}, {4 + 26 * 3 + 10, 3}, {4 + 26 * 2, 2}};
    for (const auto &c : cases) {
        // Equal bytes make the expected stamp the same in either byte order.
        std::string bytes(c.length, '\x01');
        uint32_t stamp = 99;
        std::vector<asgeoRecord> recs;
        asgeo_parse_file(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), stamp, recs);
        EXPECT_EQ(recs.size(), c.records) << c.length;
        EXPECT_EQ(stamp, c.length >= 4 ? 0x01010101u : 0u) << c.length;
    }
}

TEST(asGeoList, ServerListReply)
{
    // stamp 5, then 10.200.0.1:8100 at (39.90, 116.40) with big-endian coordinates.
    auto one = testutil::unhex("05000000"
                               "02000000"
                               "0ac80001000000000000000000000000"
                               "1fa4"
                               "0f96"
                               "2d78");
    struct {
        size_t length;
        bool accepted;
    } cases[] = {{0, false}, {4, false}, {5, false}, {29, false}, {30, true}, {31, false}};
    for (const auto &c : cases) {
        std::vector<uint8_t> data(one.begin(), one.end());
        // Cuts the reply or pads it with zeros. Unlike the file parser, this one refuses any
        // partial record: of these lengths only 30, a stamp and one whole record, passes, while 29
        // and 31 fail.
        data.resize(c.length, 0);
        uint32_t stamp = 1;
        std::vector<asgeoRecord> recs;
        EXPECT_EQ(as_parse_server_list(data.data(), data.size(), stamp, recs), c.accepted) << c.length;
        if (c.accepted) {
            ASSERT_EQ(recs.size(), 1u);
            EXPECT_EQ(stamp, 5u);
            // The big-endian 0f96 arrives as the host number 3990, while the port stays in network
            // order and needs ntohs.
            EXPECT_EQ(recs[0].latitude, 3990);
            EXPECT_EQ(recs[0].longitude, 11640);
            EXPECT_EQ(ntohs(recs[0].port), 8100);
            EXPECT_EQ(ip_to_string(recs[0].address), "10.200.0.1");
        } else {
            EXPECT_TRUE(recs.empty());
        }
    }
}

// ---- country table ----

TEST(countryInfo, Rows)
{
    struct {
        const char *a3;
        const char *cn, *tw, *en;
    } cases[] = {
        {"AND", "安道尔", "安道爾", "Andorra"},
        {"ARE", "阿联酋", "阿聯酋", "UAE"},
        {"ZWE", "津巴布韦", "津巴布韋", "Zimbabwe"},
        {"XYZ", "未知", "未知", "Unknown"},
    };
    for (const auto &c : cases) {
        // The key is built from three letters and a closing zero. A code that is not in the table,
        // such as XYZ, still yields a usable row, the one named Unknown.
        const countryRow &r = countryInfo::find(COUNTRY_KEY({c.a3[0], c.a3[1], c.a3[2], 0}));
        EXPECT_STREQ(r.name_zh_cn, c.cn) << c.a3;
        EXPECT_STREQ(r.name_zh_tw, c.tw) << c.a3;
        EXPECT_STREQ(r.name_en, c.en) << c.a3;
    }
    const countryRow &andorra = countryInfo::find(COUNTRY_KEY("AND"));
    uint8_t key[4];
    std::memcpy(key, &andorra.key, 4);
    // In memory the key is a zero byte followed by the letters, 41 4e 44 for AND.
    EXPECT_EQ(hex(key, 4), "00414e44");
    EXPECT_STREQ(countryInfo::find(0).name_en, "Unknown");

    // Every name ends inside its field and is whole UTF-8.
    auto whole_utf8 = [](const char *s) {
        for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); *p;) {
            // The lead byte gives the length of the character, and 0 marks a byte that cannot
            // start one. For E5 AE 89, E5 >> 4 is 14, so three bytes are expected.
            int n = *p < 0x80 ? 1 : (*p >> 5) == 6 ? 2 : (*p >> 4) == 14 ? 3 : (*p >> 3) == 30 ? 4 : 0;
            if (!n)
                return false;
            // Continuation bytes have 10 as their top bits. The closing zero fails this test, so a
            // character cut off at the end of the name is caught before anything past the end is
            // read.
            for (int i = 1; i < n; ++i)
                if ((p[i] >> 6) != 2)
                    return false;
            p += n;
        }
        return true;
    };
    const countryRow *rows = countryInfo::rows();
    // The bound is inclusive because the table has one more row after the COUNTRY_COUNT countries,
    // the one with key 0 checked last.
    for (size_t i = 0; i <= countryInfo::COUNTRY_COUNT; ++i) {
        // The search stops at the field's width, 50 or 52 bytes, so a name that fills its field
        // without a terminator fails here. The numbers must follow any change to the row's fields.
        EXPECT_TRUE(std::memchr(rows[i].name_zh_cn, 0, 50) && std::memchr(rows[i].name_zh_tw, 0, 50) &&
                    std::memchr(rows[i].name_en, 0, 52))
            << i;
        EXPECT_TRUE(whole_utf8(rows[i].name_zh_cn) && whole_utf8(rows[i].name_zh_tw) &&
                    whole_utf8(rows[i].name_en))
            << i;
        EXPECT_NE(rows[i].name_en[0], 0) << i;
    }
    EXPECT_EQ(rows[countryInfo::COUNTRY_COUNT].key, 0u);
}

} // namespace
