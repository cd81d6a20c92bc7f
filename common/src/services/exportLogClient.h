#pragma once
// Pulls the live log of a LAN device into a local file: one log-export
// request on a TCP connection to the device, then every log-data packet it
// sends becomes a record of the export file.
//
// Export file: "QZLOGV7" and the byte 0x01, then per packet {u32 seed,
// u32 length (both little-endian), the text enciphered with RC4 under the MD5
// of the seed's decimal text}.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "os/communication.h"
#include "services/deviceDiscover.h"

constexpr char EXPORT_FILE_MAGIC[] = "QZLOGV7";
constexpr uint8_t EXPORT_FILE_VERSION = 0x01;
constexpr uint32_t EXPORT_FILE_HEADER_SIZE = 8;
constexpr uint32_t EXPORT_RECORD_HEADER_SIZE = 8;
// Connect and request waits, and the wait for each header and payload.
constexpr uint32_t EXPORT_CONNECT_MS = 3000;
constexpr uint32_t EXPORT_REQUEST_MS = 2000;
constexpr uint32_t EXPORT_READ_MS = 1000;

// The 8 bytes that open an export file.
void export_file_header(uint8_t out[EXPORT_FILE_HEADER_SIZE]);
// A record's seed: the same within one second of `now` (the generator is
// seeded from the time for every record, so a reader needs only the seed).
uint32_t export_seed(int64_t now);
// Enciphers `text` in place and writes the record header for it.
void export_seal_record(uint32_t seed, uint8_t *text, uint32_t length,
                        uint8_t header[EXPORT_RECORD_HEADER_SIZE]);

// Where the export's packets come from: exact reads, each within its own
// limit.
class exportByteSource {
public:
    enum result {
        ok,
        idle,
        broken
    };
    virtual ~exportByteSource() = default;
    // Reads exactly `length` bytes. idle: nothing at all arrived in time at
    // the start of a packet (`packet_start`); broken: anything else short.
    virtual result read_exact(uint8_t *buffer, uint32_t length, bool packet_start) = 0;
};

// One step of the export: the next packet of the stream.
enum class exportStep {
    record,  // a log-data packet, deciphered behind the header
    skipped, // another command, a length that does not fit, a damaged payload
    idle,    // no packet started in time
    ended,   // closed, failed or cut off in mid packet: the stream is lost
};
// `buffer` holds DISCOVERY_MAX_LENGTH bytes; on `record` the text is the
// `length` bytes behind the header.
exportStep export_next_packet(exportByteSource &source, uint8_t *buffer, uint16_t &length);

class exportLogClient : public deviceDiscoverBase {
public:
    // Creates the export file: an open descriptor, or -1.
    using fileOpener = std::function<int(const std::string &path)>;

    exportLogClient() : deviceDiscoverBase("exportLogClient") {}
    ~exportLogClient() override;

    // Connects to the device, asks for its log and, once asked, creates the
    // file; true when all went through and the worker runs. False, leaving a
    // running export alone, when one runs.
    bool start_export(const std::string &device, const std::string &token, const std::string &path,
                      const fileOpener &open_file);
    // Ends the export (also when none runs) and waits for its worker.
    void stop_export();
    bool running() const { return running_.load(); }

protected:
    void worker() override;

private:
    std::atomic<bool> running_{false};
    communicationTCP sock_;
    std::string device_;
    std::string token_; // kept, not sent
    std::string path_;
    int file_ = -1; // handed from the start to the worker
};
