// communicationServer: the AS connection and its packet framing.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <sys/socket.h>

#include "foundation/aes.h"
#include "foundation/logger.h"
#include "os/asFraming.h"
#include "os/communication.h"

communicationServer::communicationServer() : encrypt_ctx_(std::make_unique<aes>()) {}

communicationServer::~communicationServer()
{
    close();
}

// Both directions go back to their starting state before the old socket is closed and a new one
// made. Packets go out in clear until set_encrypt_key is called again, so the key has to be set
// after each connect. On any failure no socket is left open.
bool communicationServer::connect(const ipAddress &address, uint16_t port, waitTimeout wait,
                                  bool *unreachable)
{
    {
        // send_message reads these two flags under the same mutex, so a sender sees either the old
        // pair or the new pair, not a mixture.
        std::lock_guard<std::mutex> lock(send_mutex_);
        encrypt_flag_ = 0;
        tx_broken_ = false;
    }
    decoder_.reset();
    if (unreachable)
        *unreachable = false;
    close();
    if (!_create_socket(address.family, SOCK_STREAM, 0)) {
        OLOG(_fail_level(LL_E), LM_AS, "can not create socket.");
        return false;
    }
    _set_socket_buffer(BIG_SOCKET_BUFFER, BIG_SOCKET_BUFFER);
    if (!_connect(address, port, wait, unreachable)) {
        close();
        return false;
    }
    return true;
}

// Unlike the sending side this takes no lock here, so call it between two read_message calls, at
// the point where the peer starts to encipher.
void communicationServer::set_decrypt_key(const uint8_t *key, const uint8_t *iv)
{
    decoder_.set_key(key, iv);
}

// The lock places the switch between two packets: a send in progress finishes in clear, and the
// next one is enciphered from its header on.
void communicationServer::set_encrypt_key(const uint8_t *key, const uint8_t *iv)
{
    std::lock_guard<std::mutex> lock(send_mutex_);
    encrypt_ctx_->set_key(key, iv, AS_KEY_LEN, AS_CIPHER_BLOCK);
    encrypt_flag_ = 1;
}

// Checks and the CRC come first and need no lock; from the broken-stream test to the last byte
// sent the mutex is held. The result is error for a refused packet or a broken stream, otherwise
// what _map_result makes of the socket state.
commResult communicationServer::send_message(uint16_t command, uint32_t length, uint16_t result,
                                             const uint8_t *data, waitTimeout wait)
{
    OLOG(LL_V, LM_AS, "send message to server.");
    // A null data pointer is accepted only with length 0, which sends a header alone.
    if (length > AS_MAX_SEND_LENGTH || (length != 0 && !data)) {
        OLOG(_fail_level(LL_E), LM_AS, "refused to send packet of command %u with length %u", command,
             length);
        return commResult::error;
    }
    asPacketHeader header;
    header.command = command;
    header.length = length;
    header.result = result;
    if (length != 0) {
        OLOG(LL_V, LM_AS, "packet has data section.");
        // The CRC covers the caller's clear bytes, without the padding. A packet without data
        // keeps the header's initial crc value.
        header.crc = as_data_crc(data, length);
    }

    std::lock_guard<std::mutex> lock(send_mutex_);
    if (tx_broken_) {
        OLOG(_fail_level(LL_E), LM_AS, "send stream is broken");
        return commResult::error;
    }
    // Header and data go out as one buffer; the padding is zero.
    const bool enc = encrypt_flag_ != 0;
    // wire is the data length including padding. The memset below fills wire - length bytes, so it
    // relies on wire being at least length.
    const uint32_t wire = as_wire_length(length, enc);
    const uint32_t total = static_cast<uint32_t>(AS_HEADER_LEN) + wire;
    // A failed allocation becomes an error result before the cipher or the socket is touched, so
    // the stream stays usable for the next packet.
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[total]);
    if (!buf) {
        OLOG(_fail_level(LL_E), LM_AS, "no memory for a packet of %u bytes", total);
        return commResult::error;
    }
    as_encode_header(header, buf.get());
    if (length != 0)
        std::memcpy(buf.get() + AS_HEADER_LEN, data, length);
    std::memset(buf.get() + AS_HEADER_LEN + length, 0, wire - length);
    if (enc) {
        // Enciphered under the send mutex, so the chain advances in wire order.
        OLOG(LL_V, LM_AS, "encrypt header.");
        // Header and data are enciphered in place and in the order they lie in the buffer, because
        // in CBC each block depends on the ciphertext before it.
        encrypt_ctx_->encrypt(buf.get(), buf.get(), AS_HEADER_LEN, AS_CIPHER_MODE_CBC);
        if (wire != 0) {
            encrypt_ctx_->encrypt(buf.get() + AS_HEADER_LEN, buf.get() + AS_HEADER_LEN, wire,
                                  AS_CIPHER_MODE_CBC);
            OLOG(LL_V, LM_AS, "encrypt data section.");
        }
    }
    uint32_t sent = 0;
    socketState state = _send_data(buf.get(), total, wait, -1, &sent);
    OLOG(LL_V, LM_AS, "send data by server socket return state : %d", code_of(state));
    // A clear packet that timed out with 0 bytes sent falls through to _map_result and may be
    // tried again. The same timeout on an enciphered packet, or one after 5 bytes of a clear
    // packet, breaks the stream, and further sends are refused until connect.
    if (state != socketState::done && (enc || sent != 0)) {
        // Part of a packet, or a packet the cipher chain has already passed:
        // the peer can no longer follow this stream.
        tx_broken_ = true;
        OLOG(_fail_level(LL_E), LM_AS, "send stream broken after %u of %u bytes", sent, total);
        return commResult::error;
    }
    return _map_result(state);
}

// got receives the number of bytes that arrived even when the read fails. read_message needs it to
// tell a silent line (0) from a header cut in the middle.
socketState communicationServer::_read_exact(uint8_t *buffer, uint32_t length, waitTimeout wait,
                                             uint32_t &got)
{
    uint32_t n = length;
    socketState state = _recv_data(buffer, n, wait, true, -1);
    got = n;
    return state;
}

// On entry command is the one wanted, with 0 accepting any; on return it holds the command of the
// last header accepted by the decoder, even if that packet was passed over. length, result and
// data are filled only for ok, and data is emptied at the start.
asReadResult communicationServer::read_message(uint16_t &command, uint32_t &length, uint16_t &result,
                                               asPacketData &data, waitTimeout wait,
                                               std::span<uint8_t> buffer)
{
    data = {};
    // Kept apart because command is overwritten by each header, while later rounds still compare
    // with the wanted value.
    const uint16_t expected = command;
    const waitTimeout header_wait{wait.interval, 1};
    // Once a header has begun, the rest of its packet is waited for with at
    // least one whole slice: a reader that looks in single slices ({interval,
    // 0}) would otherwise take a pause inside a packet (a large push on a busy
    // path) for a broken stream.
    const waitTimeout rest_wait{wait.interval, std::max<uint32_t>(wait.slices, 1)};
    // Each round waits one slice for a header, so slices 0 gives one look and slices 4 up to five.
    // A packet that is passed over uses up a round too. The sum is 64 bits wide so that the
    // largest 32-bit count does not wrap to zero.
    const uint64_t attempts = static_cast<uint64_t>(wait.slices) + 1;
    if (decoder_.is_broken()) {
        OLOG(_fail_level(LL_E), LM_AS, "receive stream is broken");
        return asReadResult::error;
    }
    decoder_.expect(expected, buffer);
    asReadResult code = asReadResult::timeout;
    for (uint64_t attempt = 0; attempt < attempts; ++attempt) {
        // Stop and cancel are looked at only between packets, so leaving here never abandons a
        // half-read one. The first round skips the test, so every call looks at the socket at
        // least once.
        if (attempt != 0 && (is_stopped() || (cancel_flag_ && cancel_flag_->load())))
            break;
        OLOG(LL_V, LM_AS, "read message from server.");
        uint8_t hdr[AS_HEADER_LEN];
        uint32_t got = 0;
        socketState state = _read_exact(hdr, AS_HEADER_LEN, header_wait, got);
        if (state != socketState::done && got != 0) {
            // Part of a header arrived: the rest belongs to it, whatever the wait.
            uint32_t more = 0;
            state = _read_exact(hdr + got, static_cast<uint32_t>(AS_HEADER_LEN) - got, rest_wait, more);
            if (state != socketState::done) {
                decoder_.mark_broken();
                OLOG(_fail_level(LL_E), LM_AS, "stream broken in a header, state %d", code_of(state));
                return asReadResult::error;
            }
        }
        if (state != socketState::done) {
            OLOG(LL_V, LM_AS, "recv data by server socket return state : %d", code_of(state));
            // No byte of a header has come, so the stream is still at a packet boundary and
            // waiting again does no harm.
            if (state == socketState::timeout) {
                code = asReadResult::timeout;
                continue;
            }
            return asReadResult::error;
        }
        OLOG(LL_V, LM_AS, "data available.");
        if (decoder_.keyed())
            OLOG(LL_V, LM_AS, "decrypt header.");
        size_t used = 0;
        asFeed fed = decoder_.feed(hdr, AS_HEADER_LEN, used);
        const asPacketHeader &h = decoder_.header();
        if (fed == asFeed::broken) {
            if (decoder_.break_code() == asReadResult::other_version) {
                OLOG(_fail_level(LL_E), LM_AS, "version dismatch : %d", h.version);
            } else {
                OLOG(_fail_level(LL_E), LM_AS, "no memory for a packet of %u bytes",
                     as_wire_length(h.length, decoder_.keyed()));
            }
            return decoder_.break_code();
        }
        command = h.command;
        // With 5 wanted and 7 received, the packet is rejected but its data is still read below;
        // otherwise the next header would be looked for inside that data.
        const bool rejected = expected != 0 && h.command != expected;
        if (rejected) {
            OLOG(_fail_level(LL_E), LM_AS, "ERR cmd [compare_cmd =%d,CMD=%d]", expected, h.command);
        } else {
            if (h.flags & AS_FLAG_LONG_LENGTH)
                OLOG(LL_V, LM_AS, "extern data length : %d", static_cast<int>(h.length));
            if (h.length != 0)
                OLOG(LL_V, LM_AS, "packet has data section.");
        }
        // The data section (of this packet, or of a rejected one being passed
        // over): read exactly what the decoder still lacks, with the rest's wait.
        while (fed == asFeed::need_more) {
            uint8_t chunk[16384];
            // The stack buffer limits each read, and wanted() is asked again every round: 40000
            // outstanding bytes are read as 16384, 16384 and 7232. Reading no more than that
            // leaves the next packet's header in the socket.
            const uint32_t n = static_cast<uint32_t>(std::min(decoder_.wanted(), sizeof chunk));
            state = _read_exact(chunk, n, rest_wait, got);
            if (state != socketState::done) {
                OLOG(_fail_level(LL_E), LM_AS, "recv data by server socket return state : %d",
                     code_of(state));
                decoder_.mark_broken(); // in mid packet: nothing later can be framed
                return asReadResult::error;
            }
            fed = decoder_.feed(chunk, n, used);
        }
        switch (fed) {
        case asFeed::skipped:
            code = asReadResult::other_command;
            // This continues the for loop, so the next packet is tried if rounds remain; if none
            // do, the caller gets other_command.
            continue;
        case asFeed::crc_mismatch:
            OLOG(_fail_level(LL_E), LM_AS, "CRC not match.");
            return asReadResult::crc_mismatch;
        case asFeed::packet:
            if (h.length != 0 && decoder_.keyed())
                OLOG(LL_V, LM_AS, "decrypt data section.");
            result = h.result;
            length = h.length;
            data = decoder_.take_data();
            OLOG(LL_V, LM_AS, "read message by server socket succ.");
            return asReadResult::ok;
        default:
            return asReadResult::error;
        }
    }
    // The rounds ran out or a stop was seen: the code is that of the last round, timeout or
    // other_command.
    return code;
}
