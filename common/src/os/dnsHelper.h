#pragma once
// The daemon's DNS client (host2ip) and the DNS message functions the DNS
// proxy uses. Every function works on raw messages in network byte order and
// is re-entrant; a malformed message gives false, 0 or an empty text.

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/ipAddress.h"
#include "os/communication.h"
#include "os/dnsMessage.h"

constexpr uint16_t DNS_QUERY_ID = 0x55AA;
constexpr uint16_t DNS_QUERY_FLAGS = 0x0100; // standard query, recursion desired
// Room for the question name in a query: what the 512-byte message leaves
// after the header and QTYPE/QCLASS; a name is also held to the 255 bytes
// DNS allows it on the wire.
constexpr uint32_t DNS_QUERY_NAME_ROOM = DNS_UDP_MESSAGE_MAX - DNS_HEADER_LEN - DNS_QUESTION_FIXED_LEN;
constexpr uint32_t DNS_MAX_NAME_WIRE = 255;
constexpr uint32_t DNS_REPLY_BUFFER = 2048;
constexpr uint16_t DNS_PORT = 53;

// Resolves `host` by asking each server of the comma-separated list in turn
// (UDP port 53). `family` 2 or 30 asks for A or AAAA, any other value follows
// each server's family. An address text is returned without a query. A reply
// counts only when it comes from the server asked, carries the query's ID and
// the QR flag, and repeats the question.
bool host2ip(const std::string &host, const std::string &dns_list, ipAddress &out, uint32_t family,
             waitTimeout wait, const stopFlag *stop);

// Builds the query host2ip sends for `host` (ID, flags, one question of
// `qtype`, class IN) into `out` of `capacity` bytes. False, with nothing
// promised about `out`, when the name's encoding is over 255 bytes, a label
// over 63, or the message would not fit.
bool build_dns_query(const std::string &host, uint16_t qtype, uint8_t *out, uint32_t capacity,
                     uint32_t &length);

// The A and AAAA addresses of an answer, in answer order (duplicates kept).
bool get_dns_response_ip(const uint8_t *message, uint32_t length, std::vector<ipAddress> &out);

// For a query: the question name as dotted text into `name` (room for 255
// characters and the zero that ends it) and the 4 bytes after the
// name (QTYPE, QCLASS, raw network order). 1 on success, else 0.
int get_dns_request_domain(const uint8_t *message, uint32_t length, char *name, uint32_t &type_and_class);

// Turns the query in `message` into a response in place: an rcode-only answer
// when `rcode` is not 0, else one record for `query_type` (A, AAAA, PTR, SRV)
// named by a pointer to the question. `ttl` is written as passed (network
// order); priority, weight and port are numbers written big-endian. Every
// record is checked against `capacity`, the buffer's real size. False leaves
// the message unchanged.
bool make_dns_response(uint8_t *message, uint32_t length, uint32_t &new_length, uint16_t query_type,
                       uint32_t ttl, uint8_t rcode, const ipAddress &address, uint16_t priority,
                       uint16_t weight, uint16_t port, const std::string &name,
                       uint32_t capacity = DNS_UDP_MESSAGE_MAX);

// The items of a comma-separated list as they stand (empty items dropped).
std::vector<std::string> split_dns_list(const std::string &list);

// Comma-separated addresses into a list without duplicates; see dnsHelper.cpp.
void parse_ip_list(const std::string &text, std::vector<ipAddress> &out);

bool dns_size_plausible(const uint8_t *message, uint32_t length);
bool is_dns_query(const uint8_t *message, uint32_t length);
bool is_dns_answer(const uint8_t *message, uint32_t length);

// Writes `name` as labels ending with a zero byte; 0 on success, 1 when it
// does not fit in `room` or a label is longer than 63 bytes.
int encode_dns_name(uint8_t *out, uint32_t room, const char *name, uint32_t &out_length);
// Length of the name at `p` as it stands (labels up to the zero byte, or up to
// and including the first pointer). False on a malformed name.
bool dns_name_length(const uint8_t *p, uint32_t remaining, uint32_t &out_length);
// The name at `offset` as dotted text, following pointers (only backwards,
// at most DNS_MAX_POINTER_JUMPS). `consumed` counts the bytes of the name at
// `offset`. A malformed name gives the empty text.
std::string dns_name_to_text(const uint8_t *message, uint32_t length, uint32_t offset, uint32_t &consumed);

struct dnsSections {
    uint32_t question = 0; // always 12
    uint32_t answer = 0;   // start of each section
    uint32_t authority = 0;
    uint32_t additional = 0;
    uint32_t end = 0; // end of the last record
};
bool dns_section_offsets(const uint8_t *message, uint32_t length, dnsSections &out);
// Walks `count` records from `offset`; `end` is the offset after them.
bool dns_rr_section_walk(const uint8_t *message, uint32_t length, uint32_t offset, uint32_t count,
                         uint32_t &end);
// True when `reply` answers `query`: same ID, QR set, the same first question
// (name without regard to letter case, type and class).
bool dns_reply_matches(const uint8_t *query, uint32_t query_length, const uint8_t *reply,
                       uint32_t reply_length);
