// A reader's choice between finishing a packet itself and handing it to a
// handler, driven step by step: a script of reader wake-ups and handler runs
// stands in for the threads, so every interleaving is exact and repeatable.
#include "tunnel/readerPace.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace {

// The reader, two handler queues and the packets that have left, in order.
struct pipeline {
    readerPace pace;
    std::deque<int> queue[2];
    std::vector<int> left;
    int read = 0;
    int finished_here = 0;
    std::string fault;

    // One wake-up of the reader: a packet for each handler named in
    // `handlers` ("01": two packets, for handler 0 and handler 1).
    void wake(const std::string &handlers)
    {
        const uint32_t n = uint32_t(handlers.size());
        const int first = handlers[0] - '0';
        if (pace.decide(n, queue[first].empty())) {
            // Finished here: every packet read before it must have left.
            if (int(left.size()) != read && fault.empty())
                fault = "packet " + std::to_string(read) + " left before " +
                        std::to_string(read - int(left.size())) + " read earlier";
            left.push_back(read++);
            ++finished_here;
            return;
        }
        for (char h : handlers)
            queue[h - '0'].push_back(read++);
        pace.handed(n);
    }

    // A handler runs through its queue.
    void run(int h)
    {
        uint32_t n = 0;
        for (; !queue[h].empty(); ++n) {
            left.push_back(queue[h].front());
            queue[h].pop_front();
        }
        pace.passed_on(n);
    }

    void play(const std::vector<std::string> &steps)
    {
        for (const std::string &s : steps) {
            if (s[0] == 'w')
                wake(s.substr(1));
            else
                run(s[1] - '0');
        }
    }
};

TEST(readerPace, APacketFinishedByTheReaderNeverOvertakesOneItHandedOn)
{
    struct row {
        const char *what;
        std::vector<std::string> steps;
        int finished_here;
    };
    const row rows[] = {
        {"lone packets on idle handlers are finished by the reader", {"w0", "w1", "w0", "w1"}, 4},
        // The capture that deadlocked a paired test: connection A's two
        // packets wait in handler 0's queue while B's lone packet would go
        // out at once on the reader.
        {"a lone packet for an idle handler waits while another handler holds earlier ones",
         {"w00", "w1", "h1", "h0"},
         0},
        {"the same with the earlier packets' handler halfway (one of two handed on passed)",
         {"w01", "h1", "w1", "h1", "h0"},
         0},
        {"a lone packet for the busy handler itself is queued behind its packets", {"w00", "w0", "h0"}, 0},
        // Hysteresis: once a queue built up, lone wake-ups stay in the
        // pipeline until four in a row found it drained.
        {"after a burst the reader takes over again on the fourth calm wake-up",
         {"w01", "h0", "h1", "w0", "h0", "w1", "h1", "w0", "h0", "w1", "w0"},
         2},
        {"a steady stream of one and two packets a wake-up never flips",
         {"w01", "h0", "h1", "w0", "h0", "w01", "h0", "h1", "w1", "h1", "w00", "h0", "w0", "h0", "w10", "h1",
          "h0"},
         0},
        {"a lone wake-up that finds packets outstanding starts the calm count again",
         {"w01", "h0", "h1", "w0", "h0", "w1", "h1", "w1", "w0", "h0", "h1", "w0", "h0", "w0", "h0", "w1",
          "h1", "w0"},
         1},
    };
    for (const row &r : rows) {
        pipeline p;
        p.play(r.steps);
        p.run(0);
        p.run(1);
        EXPECT_EQ(p.fault, "") << r.what;
        EXPECT_EQ(p.finished_here, r.finished_here) << r.what;
        EXPECT_EQ(p.pace.outstanding(), 0u) << r.what;
        EXPECT_EQ(int(p.left.size()), p.read) << r.what;
    }
}

} // namespace
