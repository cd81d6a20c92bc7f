/*
 * Keeps the list of authentication servers, converts it between its byte forms and memory, and
 * sorts it by distance from a reference server. A received list is parsed, put in place of the old
 * records and then sorted around the server just logged on to, which also saves it. Candidate
 * building walks the records through a cursor shared by all callers. One mutex guards the list,
 * and code that already holds it uses helpers that do not lock.
 */
#include "control/asGeoList.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "os/osInterfaceBase.h"
#include "os/stateFile.h"

namespace {
// Far above any list an AS sends (26 bytes a record).
constexpr size_t ASGEO_FILE_MAX = 1 << 20;
} // namespace

namespace {

// Puts the value together byte by byte, so neither the host's byte order nor the alignment of p
// matters: 1E 00 00 00 gives 30.
uint32_t load_le32(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void store_le32(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

int16_t load_i16(const uint8_t *p, bool big_endian)
{
    uint16_t v = big_endian ? uint16_t(p[0] << 8 | p[1]) : uint16_t(p[1] << 8 | p[0]);
    // The cast brings back the sign: big-endian F0 60 is 61536 unsigned and becomes -4000, which
    // is -40.00 degrees.
    return static_cast<int16_t>(v);
}

void store_le16(uint8_t *p, int16_t v)
{
    uint16_t u = static_cast<uint16_t>(v);
    p[0] = uint8_t(u);
    p[1] = uint8_t(u >> 8);
}

} // namespace

asgeoRecord asgeo_decode_record(const uint8_t *p, bool big_endian_coords)
{
    asgeoRecord r;
    r.address.family = load_le32(p + ASGEO_OFF_FAMILY);
    std::memcpy(r.address.addr, p + ASGEO_OFF_ADDRESS, sizeof r.address.addr);
    // Copied as raw bytes, so the port stays in network order on any host.
    std::memcpy(&r.port, p + ASGEO_OFF_PORT, sizeof r.port);
    r.latitude = load_i16(p + ASGEO_OFF_LATITUDE, big_endian_coords);
    r.longitude = load_i16(p + ASGEO_OFF_LONGITUDE, big_endian_coords);
    return r;
}

// Coordinates are written little-endian whichever form they were read from. The distance is not
// stored, so it has to be worked out again after a load.
void asgeo_encode_record(const asgeoRecord &r, uint8_t out[ASGEO_RECORD_LEN])
{
    store_le32(out + ASGEO_OFF_FAMILY, r.address.family);
    std::memcpy(out + ASGEO_OFF_ADDRESS, r.address.addr, sizeof r.address.addr);
    std::memcpy(out + ASGEO_OFF_PORT, &r.port, sizeof r.port);
    store_le16(out + ASGEO_OFF_LATITUDE, r.latitude);
    store_le16(out + ASGEO_OFF_LONGITUDE, r.longitude);
}

void asgeo_parse_file(const uint8_t *data, size_t length, uint32_t &stamp, std::vector<asgeoRecord> &records)
{
    records.clear();
    stamp = 0;
    if (length < ASGEO_STAMP_LEN)
        return;
    stamp = load_le32(data);
    // off never passes length, so the unsigned subtraction cannot wrap. With 60 bytes, off 4 and
    // 30 each give a record, and at 56 the 4 bytes left are ignored.
    for (size_t off = ASGEO_STAMP_LEN; length - off >= ASGEO_RECORD_LEN; off += ASGEO_RECORD_LEN)
        records.push_back(asgeo_decode_record(data + off, false));
}

bool as_parse_server_list(const uint8_t *data, size_t length, uint32_t &stamp,
                          std::vector<asgeoRecord> &records)
{
    records.clear();
    stamp = 0;
    // The two length tests together require at least one record, so the shortest accepted reply is
    // 30 bytes. A stamp alone is refused, although 0 is a whole number of records.
    if (!data || length < ASGEO_STAMP_LEN + 1 || (length - ASGEO_STAMP_LEN) % ASGEO_RECORD_LEN != 0)
        return false;
    stamp = load_le32(data);
    for (size_t off = ASGEO_STAMP_LEN; off < length; off += ASGEO_RECORD_LEN)
        records.push_back(asgeo_decode_record(data + off, true));
    return true;
}

void asGeoList::attach(const std::string &path, osInterfaceBase *os)
{
    std::lock_guard<std::mutex> g(lock_);
    path_ = path;
    // Kept as a plain pointer and not deleted by the list, so a non-null os must outlive its use
    // here.
    os_ = os;
}

void asGeoList::add(const ipAddress &address, uint16_t port, int16_t latitude, int16_t longitude)
{
    asgeoRecord r;
    r.address = address;
    r.port = port;
    r.latitude = latitude;
    r.longitude = longitude;
    std::lock_guard<std::mutex> g(lock_);
    records_.push_back(r);
}

bool asGeoList::next(ipAddress &address, uint16_t &port)
{
    std::lock_guard<std::mutex> g(lock_);
    if (cursor_ >= records_.size())
        return false;
    address = records_[cursor_].address;
    port = records_[cursor_].port;
    ++cursor_;
    return true;
}

void asGeoList::rewind()
{
    std::lock_guard<std::mutex> g(lock_);
    cursor_ = 0;
}

void asGeoList::clear()
{
    std::lock_guard<std::mutex> g(lock_);
    records_.clear();
    cursor_ = 0;
}

void asGeoList::replace(const std::vector<asgeoRecord> &records)
{
    std::lock_guard<std::mutex> g(lock_);
    records_ = records;
    // The old position means nothing in the new records, so the walk starts again at the first.
    cursor_ = 0;
}

size_t as_apply_server_list(asGeoList &list, const uint8_t *data, size_t length, const ipAddress &address,
                            uint16_t port)
{
    uint32_t stamp;
    std::vector<asgeoRecord> records;
    if (!as_parse_server_list(data, length, stamp, records))
        return 0;
    // Must come before resort, which looks for the reference server among the records now in the
    // list.
    list.replace(records);
    list.resort(stamp, address, port);
    return records.size();
}

// Haversine distance. It takes no lock because resort calls it while holding lock_, and locking
// the same mutex again would deadlock.
uint32_t asGeoList::distance_to_ref(int32_t latitude, int32_t longitude) const
{
    // From 1/100 degree to radians: 4000 is 40 degrees, about 0.698.
    auto rad = [](double v) { return v / 100.0 * PI / 180.0; };
    double a1 = rad(ref_latitude_), o1 = rad(ref_longitude_);
    double a2 = rad(latitude), o2 = rad(longitude);
    double sa = std::sin((a1 - a2) / 2), so = std::sin((o1 - o2) / 2);
    double h = sa * sa + std::cos(a1) * std::cos(a2) * so * so;
    // Rounding can push h of two antipodal points a little over 1.
    h = std::clamp(h, 0.0, 1.0);
    double d = 2 * std::asin(std::sqrt(h)) * EARTH_RADIUS_KM;
    // d is in kilometres; times 1e7 and then over 1e4 gives metres, with the rounding at a tenth
    // of a millimetre, and the cast drops the fraction. One degree of latitude (100 against 0)
    // gives 111319.
    return static_cast<uint32_t>(std::round(d * 1e7) / 1e4);
}

// Makes the record of the AS just logged on to the reference point, orders
// the list by distance from it and saves the list; nothing changes when no
// record has that address and port, or when stamp and reference are the same.
void asGeoList::resort(uint32_t stamp, const ipAddress &address, uint16_t port)
{
    std::lock_guard<std::mutex> g(lock_);
    auto it = std::find_if(records_.begin(), records_.end(), [&](const asgeoRecord &r) {
        return r.address.family == address.family && ipAddress::equal(r.address, address) && r.port == port;
    });
    if (it == records_.end())
        return;
    if (stamp == stamp_ && it->latitude == ref_latitude_ && it->longitude == ref_longitude_)
        return;
    // The reference must be in place before the loop below, since distance_to_ref reads it. The
    // coordinates are copied out because sorting moves the record that the iterator points at.
    stamp_ = stamp;
    ref_latitude_ = it->latitude;
    ref_longitude_ = it->longitude;
    for (auto &r : records_)
        r.distance = distance_to_ref(r.latitude, r.longitude);
    // The reference server has distance 0 and so moves to the front. Records at equal distances
    // keep the order they had.
    std::stable_sort(records_.begin(), records_.end(),
                     [](const asgeoRecord &a, const asgeoRecord &b) { return a.distance < b.distance; });
    _save_locked();
}

void asGeoList::save()
{
    std::lock_guard<std::mutex> g(lock_);
    _save_locked();
}

// The caller must hold lock_, which stays held during the write so that the records cannot change
// halfway. Without a path nothing is written and the OS interface is not told.
void asGeoList::_save_locked()
{
    if (path_.empty())
        return;
    if (os_)
        os_->begin_file_write();
    // Replaced whole, never written through a link or into a FIFO.
    std::string bytes(ASGEO_STAMP_LEN, '\0');
    store_le32(reinterpret_cast<uint8_t *>(bytes.data()), stamp_);
    uint8_t buf[ASGEO_RECORD_LEN];
    for (const auto &record : records_) {
        asgeo_encode_record(record, buf);
        bytes.append(reinterpret_cast<const char *>(buf), ASGEO_RECORD_LEN);
    }
    stateFile::write_atomic(path_, bytes);
    if (os_)
        os_->end_file_write();
}

void asGeoList::load()
{
    std::lock_guard<std::mutex> g(lock_);
    // Emptied before the read, so a missing or refused file leaves an empty list and not the old
    // records.
    records_.clear();
    cursor_ = 0;
    // Only a regular file of at most ASGEO_FILE_MAX bytes is read: never
    // through a link, never waiting on a FIFO.
    std::string bytes;
    if (path_.empty() || !stateFile::read_all(path_, bytes, ASGEO_FILE_MAX))
        return;
    asgeo_parse_file(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), stamp_, records_);
    if (!records_.empty()) {
        // A list saved by resort begins with a record at distance 0, so the first record's
        // coordinates give the reference back without a field for it in the file.
        ref_latitude_ = records_.front().latitude;
        ref_longitude_ = records_.front().longitude;
    }
}

uint32_t asGeoList::get_stamp() const
{
    std::lock_guard<std::mutex> g(lock_);
    return stamp_;
}

size_t asGeoList::size() const
{
    std::lock_guard<std::mutex> g(lock_);
    return records_.size();
}

std::vector<asgeoRecord> asGeoList::records() const
{
    std::lock_guard<std::mutex> g(lock_);
    // Returns a copy made under the lock, so the caller can go through it while other threads
    // change the list.
    return records_;
}
