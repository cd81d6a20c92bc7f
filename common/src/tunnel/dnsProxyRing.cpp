/*
 * Uses slot numbers as DNS ids, so an answer leads straight to its query without a search. alloc
 * fills a slot and its check record and moves write_ on; take_answer tests an answer against them
 * and copies both out; the caller then reports the outcome through mark_answered, which turns
 * later answers into duplicates. The distance from answered_ to write_ is the health measure. One
 * mutex guards the slots, the checks and both indexes.
 */
#include "tunnel/dnsProxyRing.h"

#include <arpa/inet.h>

#include <cstring>

#include "os/dnsMessage.h"
#include "tunnel/dnsProxySteps.h"

namespace {

// Folds ASCII case, because DNS names compare without regard to it. Label lengths are at most 63,
// below 'A' (65), so folding leaves them intact.
bool same_question(const uint8_t *a, const uint8_t *b, size_t length)
{
    for (size_t i = 0; i < length; ++i) {
        uint8_t x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<uint8_t>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<uint8_t>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

} // namespace

uint16_t dnsQueryRing::alloc(const dnsPendingQuery &query, const ipAddress &asker, const uint8_t *question,
                             uint32_t question_len, const ipAddress *servers, size_t server_count)
{
    std::lock_guard<std::mutex> g(mutex_);
    const uint16_t id = write_;
    // After slot 1999 comes slot 0 again, whether or not its old query was answered.
    write_ = static_cast<uint16_t>(write_ + 1 == DNS_RING_SLOTS ? 0 : write_ + 1);
    slots_[id] = query;
    slots_[id].answered = 0;
    dnsQueryCheck &c = checks_[id];
    c.asker = asker;
    // A missing or oversized question stays at length 0, which no readable question has (the
    // shortest is 5 bytes), so no answer to it is taken.
    c.question_len = 0;
    if (question && question_len <= sizeof c.question) {
        std::memcpy(c.question, question, question_len);
        c.question_len = static_cast<uint16_t>(question_len);
    }
    c.server_count = 0;
    for (size_t i = 0; i < server_count && i < DNS_RING_SERVERS_MAX; ++i)
        c.servers[c.server_count++] = servers[i];
    in_use_[id] = 1;
    return id;
}

dnsAnswerCheck dnsQueryRing::take_answer(const uint8_t *dns, uint32_t length, const ipAddress &from,
                                         uint16_t from_port, bool index_on_duplicate, dnsPendingQuery &slot,
                                         dnsQueryCheck &check)
{
    if (!dns || length < DNS_HEADER_LEN)
        return DNS_ANSWER_OTHER_QUESTION;
    const uint16_t id = dns_get16(dns + DNS_OFF_ID);
    if (id >= DNS_RING_SLOTS)
        return DNS_ANSWER_OUT_OF_RANGE;
    uint32_t question_len = 0;
    const bool readable = dns_question_span(dns, length, question_len);

    std::lock_guard<std::mutex> g(mutex_);
    if (!in_use_[id])
        return DNS_ANSWER_NO_QUERY;
    const dnsQueryCheck &c = checks_[id];
    // Only the servers the query went to, from their DNS port, may answer it:
    // an id is only a slot number, easy to guess.
    bool from_server = from_port == htons(DNS_PROXY_PORT);
    if (from_server) {
        from_server = false;
        for (size_t i = 0; i < c.server_count && !from_server; ++i)
            from_server = ipAddress::equal(c.servers[i], from) && c.servers[i].family == from.family;
    }
    if (!from_server)
        return DNS_ANSWER_FOREIGN;
    if (!readable || question_len != c.question_len ||
        !same_question(dns + DNS_HEADER_LEN, c.question, question_len))
        return DNS_ANSWER_OTHER_QUESTION;
    if (slots_[id].answered) {
        if (index_on_duplicate)
            answered_ = id;
        return DNS_ANSWER_DUPLICATE;
    }
    // Set even when this id is older than the last one: with write_ at 10, an answer to 9 leaves 1
    // outstanding, and a later answer to 3 makes it 7.
    answered_ = id;
    slot = slots_[id];
    check = c;
    return DNS_ANSWER_TAKEN;
}

void dnsQueryRing::mark_answered(uint16_t id, bool answered)
{
    if (id >= DNS_RING_SLOTS)
        return;
    std::lock_guard<std::mutex> g(mutex_);
    slots_[id].answered = answered ? 1 : 0;
}

uint32_t dnsQueryRing::outstanding()
{
    std::lock_guard<std::mutex> g(mutex_);
    // Adding 2000 first keeps the difference positive after a wrap: write_ 5 and answered_ 1990
    // give 15.
    return (static_cast<uint32_t>(write_) + DNS_RING_SLOTS - answered_) % DNS_RING_SLOTS;
}

void dnsQueryRing::catch_up()
{
    std::lock_guard<std::mutex> g(mutex_);
    answered_ = write_;
}

void dnsQueryRing::reset()
{
    std::lock_guard<std::mutex> g(mutex_);
    // Earlier queries can still be answered, since take_answer looks at in_use_ and checks_, not
    // at the indexes.
    write_ = 0;
    answered_ = 0;
}

void dnsQueryRing::set_indexes(uint16_t write, uint16_t answered)
{
    std::lock_guard<std::mutex> g(mutex_);
    write_ = static_cast<uint16_t>(write % DNS_RING_SLOTS);
    answered_ = static_cast<uint16_t>(answered % DNS_RING_SLOTS);
}
