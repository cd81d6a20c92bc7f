#pragma once
// The AS geo list: the authentication servers with their coordinates as the
// AS hands them out (command 12), kept in "asgeo.dat", ordered by
// great-circle distance from the AS of the last successful log-on.
//
// "asgeo.dat" (integers little-endian except the port):
//   0        4   stamp
//   4 + 26k  4   record k: family (2 or 30)
//   8 + 26k  16  address bytes (IPv4 in the first 4)
//   24 + 26k 2   port, network byte order
//   26 + 26k 2   latitude, i16, 1/100 degree
//   28 + 26k 2   longitude, i16, 1/100 degree
// The command-12 reply has the same layout with big-endian coordinates.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/ipAddress.h"

class osInterfaceBase;

constexpr size_t ASGEO_STAMP_LEN = 4;
constexpr size_t ASGEO_RECORD_LEN = 26;
enum asgeoRecordOffset : size_t {
    ASGEO_OFF_FAMILY = 0,
    ASGEO_OFF_ADDRESS = 4,
    ASGEO_OFF_PORT = 20,
    ASGEO_OFF_LATITUDE = 22,
    ASGEO_OFF_LONGITUDE = 24,
};

struct asgeoRecord {
    ipAddress address{};
    uint16_t port = 0;     // network byte order
    int16_t latitude = 0;  // 1/100 degree
    int16_t longitude = 0; // 1/100 degree
    uint32_t distance = 0; // metres from the reference, set by resort
};

// One 26-byte record; big_endian_coords for the command-12 form.
asgeoRecord asgeo_decode_record(const uint8_t *p, bool big_endian_coords);
void asgeo_encode_record(const asgeoRecord &r, uint8_t out[ASGEO_RECORD_LEN]);

// The file's bytes: the stamp (0 when shorter than 4 bytes) and every whole
// record; a short last record is ignored.
void asgeo_parse_file(const uint8_t *data, size_t length, uint32_t &stamp, std::vector<asgeoRecord> &records);

// The command-12 reply: accepted when at least 5 bytes and a whole number of
// records follow the stamp; false (outputs emptied) otherwise.
bool as_parse_server_list(const uint8_t *data, size_t length, uint32_t &stamp,
                          std::vector<asgeoRecord> &records);

class asGeoList;

// What the log-on does with a command-12 reply: when accepted, the list's
// records are replaced in the received order and re-sorted around the AS
// just logged on to (address, port) with the received stamp. The number of
// records taken; 0 leaves the list as it was.
size_t as_apply_server_list(asGeoList &list, const uint8_t *data, size_t length, const ipAddress &address,
                            uint16_t port);

class asGeoList {
public:
    static constexpr double PI = 3.1415927;
    static constexpr double EARTH_RADIUS_KM = 6378.137;

    asGeoList() = default;

    // Where save and load go, and the OS interface that brackets writes
    // (may be null).
    void attach(const std::string &path, osInterfaceBase *os);

    void add(const ipAddress &address, uint16_t port, int16_t latitude, int16_t longitude);
    // The record at the cursor, cursor + 1; false at or past the end.
    bool next(ipAddress &address, uint16_t &port);
    // Sets the cursor back to the first record, so that every log-on that
    // builds its candidate list gets the whole list.
    void rewind();
    void clear();
    // Replaces the records (the cursor starts over).
    void replace(const std::vector<asgeoRecord> &records);
    // Around the record with that address and port: see the source.
    void resort(uint32_t stamp, const ipAddress &address, uint16_t port);
    // Great-circle metres from the reference point (1/100 degree inputs).
    uint32_t distance_to_ref(int32_t latitude, int32_t longitude) const;
    void save();
    void load();

    uint32_t get_stamp() const;
    size_t size() const;
    std::vector<asgeoRecord> records() const;

private:
    void _save_locked();

    mutable std::mutex lock_; // guards every member below
    std::vector<asgeoRecord> records_;
    uint32_t cursor_ = 0;
    uint32_t stamp_ = 0;
    int16_t ref_latitude_ = 0;
    int16_t ref_longitude_ = 0;
    std::string path_;
    osInterfaceBase *os_ = nullptr;
};
