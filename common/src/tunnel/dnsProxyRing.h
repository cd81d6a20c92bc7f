#pragma once
// One ring of 2000 pending DNS queries (the tunnel's or the proxy client's):
// a query forwarded with a rewritten id takes the next slot, and its new id
// is the slot number; an answer names its slot by that id. Besides the
// slot, the ring keeps what an answer is checked against: the question and
// the servers the query went to. Health: fewer than 30 queries outstanding
// (write index minus the id of the last answer, modulo 2000).

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "foundation/ipAddress.h"

constexpr uint16_t DNS_RING_SLOTS = 2000;
constexpr uint32_t DNS_RING_HEALTH_LIMIT = 30;
constexpr size_t DNS_RING_SERVERS_MAX = 8;    // servers one query is sent to, at most
constexpr size_t DNS_RING_QUESTION_MAX = 259; // name (255) and type and class

// One slot: the server the computer asked, the asker's port and the query's
// own DNS id and IPv4 identification (network order as in the packet).
struct dnsPendingQuery {
    ipAddress asked{};
    uint16_t port = 0;
    uint16_t id = 0;
    uint16_t ip_id = 0;
    uint8_t origin = 0; // 1: read from the tunnel device
    uint8_t answered = 0;
    uint16_t reserved = 0;
};

// What a forwarded query is checked against when its answer comes.
struct dnsQueryCheck {
    ipAddress asker{}; // the query's source address (the answer's destination)
    uint8_t question[DNS_RING_QUESTION_MAX] = {};
    uint16_t question_len = 0;
    uint8_t server_count = 0;
    ipAddress servers[DNS_RING_SERVERS_MAX] = {};
};

enum dnsAnswerCheck : int {
    DNS_ANSWER_TAKEN = 0,          // the slot's first answer: original id restored
    DNS_ANSWER_OUT_OF_RANGE = 1,   // id 2000 or above
    DNS_ANSWER_DUPLICATE = 2,      // the slot was answered already
    DNS_ANSWER_FOREIGN = 3,        // not from a server the query went to, or not from port 53
    DNS_ANSWER_OTHER_QUESTION = 4, // a different question, or none readable
    DNS_ANSWER_NO_QUERY = 5,       // the slot holds no forwarded query
};

class dnsQueryRing {
public:
    dnsQueryRing() = default;
    dnsQueryRing(const dnsQueryRing &) = delete;
    dnsQueryRing &operator=(const dnsQueryRing &) = delete;

    // Takes the next slot for the query (the slot is overwritten, answered
    // 0) and returns its number, the new DNS id. `question` is the query's
    // question section; `servers` the addresses it is sent to (at most
    // DNS_RING_SERVERS_MAX are kept).
    uint16_t alloc(const dnsPendingQuery &query, const ipAddress &asker, const uint8_t *question,
                   uint32_t question_len, const ipAddress *servers, size_t server_count);
    // Checks an answer (the whole DNS message, id still the slot number) that
    // came from `from`:`from_port` (network order). On DNS_ANSWER_TAKEN the
    // answered index is the id, `slot` and `check` are copies of the slot's
    // records, and the caller writes the answer and then calls
    // mark_answered. `index_on_duplicate`: a duplicate moves the answered
    // index too (the tunnel ring's rule).
    dnsAnswerCheck take_answer(const uint8_t *dns, uint32_t length, const ipAddress &from, uint16_t from_port,
                               bool index_on_duplicate, dnsPendingQuery &slot, dnsQueryCheck &check);
    void mark_answered(uint16_t id, bool answered);

    // (write - answered) modulo 2000.
    uint32_t outstanding();
    bool healthy() { return outstanding() < DNS_RING_HEALTH_LIMIT; }
    // The answered index becomes the write index (counted as caught up).
    void catch_up();
    // Both indexes 0; slot contents stay (each is overwritten when taken).
    void reset();

    // For tests: set the indexes as they would stand.
    void set_indexes(uint16_t write, uint16_t answered);

private:
    std::mutex mutex_;
    dnsPendingQuery slots_[DNS_RING_SLOTS]; // mutex_
    dnsQueryCheck checks_[DNS_RING_SLOTS];  // mutex_
    uint8_t in_use_[DNS_RING_SLOTS] = {};   // mutex_; a query was forwarded through the slot
    uint16_t write_ = 0;                    // mutex_; next slot
    uint16_t answered_ = 0;                 // mutex_; slot id of the last answer
};
