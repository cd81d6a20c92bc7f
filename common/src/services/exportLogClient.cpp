// The log export client: request, stream reading and the export file.
#include "services/exportLogClient.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>
#include <vector>

#include "foundation/logger.h"
#include "foundation/md5.h"
#include "foundation/rc4.h"
#include "services/discoveryPacket.h"

namespace {

// Wait limits below are given as a slice length and a count of slices: EXPORT_CONNECT_MS /
// SLICE_MS = 3000 / 100 = 30 slices.
constexpr uint32_t SLICE_MS = 100;

// The steady clock does not jump when the wall clock is set, so deadlines built on it hold.
uint64_t steady_ms()
{
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

void put_le32(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

// write() may take fewer bytes than offered, so the rest is offered again; a signal just repeats
// the call. A return of 0 counts as failure, otherwise the loop could spin.
bool write_all(int fd, const uint8_t *data, size_t length)
{
    while (length > 0) {
        ssize_t n = ::write(fd, data, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// Reads from the export's TCP connection.
class tcpSource : public exportByteSource {
public:
    explicit tcpSource(communicationTCP &sock) : sock_(sock) {}
    result read_exact(uint8_t *buffer, uint32_t length, bool packet_start) override
    {
        uint32_t got = 0;
        // One deadline covers the whole read, so a device that trickles bytes cannot stretch it
        // piece by piece.
        const uint64_t deadline = steady_ms() + EXPORT_READ_MS;
        while (got < length) {
            uint64_t now = steady_ms();
            // Once a byte has been taken, a later read would start in mid packet, so a late
            // remainder is broken, not idle.
            if (now >= deadline)
                return got == 0 && packet_start ? idle : broken;
            // Rounded up: 250 ms left gives (250 + 99) / 100 = 3 slices. Rounding down would turn
            // a rest below 100 ms into 0 slices.
            uint32_t slices = static_cast<uint32_t>((deadline - now + SLICE_MS - 1) / SLICE_MS);
            uint32_t n = length - got;
            // n goes in as the room left and is added to got as the count received.
            commResult r = sock_.recv_data(buffer + got, n, {SLICE_MS, slices});
            if (r == commResult::timeout)
                continue;
            if (r != commResult::ok)
                return broken; // closed by the device, an error, or stopped
            got += n;
        }
        return ok;
    }

private:
    communicationTCP &sock_;
};

} // namespace

void export_file_header(uint8_t out[EXPORT_FILE_HEADER_SIZE])
{
    // NOLINTNEXTLINE(bugprone-not-null-terminated-result): the 7 magic bytes, not a string
    std::memcpy(out, EXPORT_FILE_MAGIC, 7);
    out[7] = EXPORT_FILE_VERSION;
}

// The first output of a generator seeded with the time, cut to 16 bits: now = 2 gives 2 * 48271 =
// 96542, and 96542 & 0xFFFF = 31006.
uint32_t export_seed(int64_t now)
{
    std::minstd_rand generator(static_cast<uint32_t>(now));
    return static_cast<uint32_t>(generator()) & 0xFFFF;
}

// The key is the MD5 of the decimal digits without their terminating NUL; seed 31006 hashes the
// five characters "31006". RC4 keeps the length and is its own inverse, so a reader derives the
// same key from the header and applies it again.
void export_seal_record(uint32_t seed, uint8_t *text, uint32_t length,
                        uint8_t header[EXPORT_RECORD_HEADER_SIZE])
{
    char decimal[16];
    int n = std::snprintf(decimal, sizeof decimal, "%d", static_cast<int>(seed));
    uint8_t key[md5::DIGEST_LENGTH];
    md5_digest(decimal, static_cast<uint32_t>(n), key);
    rc4_apply(key, sizeof key, text, length);
    put_le32(header, seed);
    put_le32(header + 4, length);
}

// After record, skipped or idle the stream stands at the start of a packet and the call can be
// repeated; after ended its position is unknown. length stays 0 except on record.
exportStep export_next_packet(exportByteSource &source, uint8_t *buffer, uint16_t &length)
{
    length = 0;
    switch (source.read_exact(buffer, DISCOVERY_HEADER_SIZE, true)) {
    case exportByteSource::ok:
        break;
    case exportByteSource::idle:
        return exportStep::idle;
    case exportByteSource::broken:
        return exportStep::ended;
    }
    const uint16_t claimed = discovery_length(buffer);
    const uint8_t command = discovery_command(buffer);
    if (claimed > DISCOVERY_MAX_PAYLOAD) {
        // Does not fit behind the header: read over it to stay in step.
        if (source.read_exact(buffer, claimed, false) != exportByteSource::ok)
            return exportStep::ended;
        return exportStep::skipped;
    }
    // With packet_start false a stall here comes back as broken, since the header is already
    // consumed.
    if (claimed > 0 &&
        source.read_exact(buffer + DISCOVERY_HEADER_SIZE, claimed, false) != exportByteSource::ok)
        return exportStep::ended;
    uint16_t payload = 0;
    // The command is looked at only after the payload has been read, so packets of other commands
    // are passed over whole.
    if (command != DDC_LOG_DATA || !unpack_discovery_packet(buffer, DISCOVERY_HEADER_SIZE + claimed, payload))
        return exportStep::skipped;
    length = payload;
    return exportStep::record;
}

// The worker uses this object's members and has to be finished before they are destroyed.
exportLogClient::~exportLogClient()
{
    if (running_.load() || has_worker())
        stop_export();
}

// The order matters: the file is created after the connection and the request have succeeded, so a
// device that cannot be reached leaves no empty file behind. Each failure after that undoes what
// was opened so far.
bool exportLogClient::start_export(const std::string &device, const std::string &token,
                                   const std::string &path, const fileOpener &open_file)
{
    if (running_.load())
        return false; // the running export goes on untouched
    wait_stop();      // a worker that ended by itself is joined here
    device_ = device;
    token_ = token;
    path_ = path;
    ipAddress target = ip_address_from_text(device);
    if (target.family != IP_FAMILY_V4)
        return false;
    if (!sock_.create(IP_FAMILY_V4))
        return false;
    sock_.set_log_always(true);
    uint8_t request[DISCOVERY_HEADER_SIZE];
    uint32_t total = 0;
    pack_discovery_packet(DDC_EXPORT_LOG, request, sizeof request, total, nullptr, 0);
    if (!sock_._connect(target, htons(DISCOVERY_PORT), {SLICE_MS, EXPORT_CONNECT_MS / SLICE_MS}, nullptr) ||
        sock_.send_data(request, total, {SLICE_MS, EXPORT_REQUEST_MS / SLICE_MS}) != commResult::ok) {
        sock_.close();
        return false;
    }
    // An empty open_file counts as a failed open.
    file_ = open_file ? open_file(path) : -1;
    if (file_ < 0) {
        sock_.close();
        return false;
    }
    // Set before the thread starts: the worker clears the flag when it ends, and setting it
    // afterwards could overwrite that and report a finished export as running.
    running_.store(true);
    if (!start()) {
        running_.store(false);
        ::close(file_);
        file_ = -1;
        sock_.close();
        return false;
    }
    return true;
}

void exportLogClient::stop_export()
{
    stop();
    sock_.close();
    wait_stop();
    running_.store(false);
}

void exportLogClient::worker()
{
    // The worker takes over the descriptor and closes it at its end; clearing file_ leaves a
    // single owner.
    const int fd = file_;
    file_ = -1;
    std::vector<uint8_t> buffer(DISCOVERY_MAX_LENGTH);
    uint8_t header[EXPORT_FILE_HEADER_SIZE];
    export_file_header(header);
    bool writing = write_all(fd, header, sizeof header);
    tcpSource source(sock_);
    while (writing && !stop_.load()) {
        uint16_t length = 0;
        exportStep step = export_next_packet(source, buffer.data(), length);
        if (step == exportStep::ended) {
            OLOG(LL_I, LM_DIS, "log export from %s ended", device_.c_str());
            break;
        }
        // Idle and skipped steps go back to the loop test, which is where a stop request is
        // noticed.
        if (step != exportStep::record)
            continue;
        // The text is enciphered where it lies in the packet buffer, which the next packet then
        // overwrites.
        uint8_t *text = buffer.data() + DISCOVERY_HEADER_SIZE;
        uint8_t record[EXPORT_RECORD_HEADER_SIZE];
        export_seal_record(export_seed(static_cast<int64_t>(time(nullptr))), text, length, record);
        writing = write_all(fd, record, sizeof record) && write_all(fd, text, length);
        if (!writing)
            OLOG(LL_W, LM_DIS, "write log export file %s fail, errno = %d", path_.c_str(), errno);
    }
    ::close(fd);
    // Cleared after the file is closed, so whoever sees running() turn false finds the file
    // finished. The socket close below cannot hit a following export, because start_export joins
    // this thread first.
    running_.store(false);
    sock_.close();
}
