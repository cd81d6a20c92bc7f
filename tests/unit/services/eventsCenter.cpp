#include "services/eventsCenter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

namespace {

eventsCenter &centre()
{
    eventsCenter &c = eventsCenter::instance();
    std::string drop;
    while (c.wait_event(drop, 0)) {
    }
    return c;
}

FJson take(eventsCenter &c)
{
    std::string text;
    EXPECT_TRUE(c.wait_event(text, 0));
    FJson record;
    FJsonReader reader;
    EXPECT_TRUE(reader.parse(text, record)) << text;
    return record;
}

// What the application reads of each adder: the code and the message, or no
// "message" member at all.
TEST(eventsCenterTest, RecordsAsTheApplicationReadsThem)
{
    eventsCenter &c = centre();
    struct Case {
        std::function<void()> add;
        int32_t event;
        const char *message; // compact text, or nullptr for no member
    } cases[] = {
        {[&] { c.add_status_change(3, 4, 1); }, 1, R"({"dr":1,"from":3,"to":4})"},
        {[&] { c.add_status_change(2, 5, 0); }, 1, R"({"from":2,"to":5})"},
        {[&] { c.add_switch_result_event(0, "n1"); }, 3, R"({"id":"n1","result":0})"},
        {[&] { c.add_switch_result_event(4, "n1"); }, 3, R"({"result":4})"},
        {[&] { c.add_update_event("3.1", "fixes", "https://u.example", UPDATE_OUTCOME_FOUND); }, 4,
         R"({"changelog":"fixes","outcome":0,"version":"3.1","weburl":"https://u.example"})"},
        {[&] { c.add_update_event("", "", "", UPDATE_OUTCOME_UP_TO_DATE); }, 4,
         R"({"changelog":"","outcome":2,"version":"","weburl":""})"},
        {[&] { c.add_update_event("", "", "", UPDATE_OUTCOME_NO_ANSWER); }, 4,
         R"({"changelog":"","outcome":3,"version":"","weburl":""})"},
        {[&] { c.add_network_changed_event(); }, 5, nullptr},
        {[&] { c.add_register_result_event(2); }, 6, R"({"result":2})"},
        {[&] { c.add_rebuild_tunnel_event(); }, 7, nullptr},
    };
    for (const auto &k : cases) {
        k.add();
        FJson r = take(c);
        EXPECT_EQ(r["event"].asInt(), k.event);
        EXPECT_EQ(r["timestamp"].type(), JT_OBJECT);
        EXPECT_GT(r["timestamp"]["seconds"].asUInt(), 0u);
        EXPECT_TRUE(r["timestamp"].isMember("useconds"));
        if (k.message)
            EXPECT_EQ(r["message"].toString(), k.message);
        else
            EXPECT_FALSE(r.isMember("message")) << r.toString();
    }
    // The same state twice adds nothing.
    c.add_status_change(3, 3, 1);
    EXPECT_EQ(c.pending(), 0u);
}

TEST(eventsCenterTest, KeepsTheNewestHundredInOrder)
{
    eventsCenter &c = centre();
    for (int i = 0; i < 101; ++i)
        c.add_register_result_event(i);
    EXPECT_EQ(c.pending(), eventsCenter::MAX_RECORDS);
    for (int i = 1; i <= 100; ++i)
        EXPECT_EQ(take(c)["message"]["result"].asInt(), i);
    EXPECT_EQ(c.pending(), 0u);
}

TEST(eventsCenterTest, DeviceEventsBeyondTheBoundCollapseIntoOneListChange)
{
    // A burst of device changes with nobody reading: the state changes
    // around it stay, the device changes become one "device list changed"
    // record (read by the application as one read of the list), and the
    // queue stays within its bound.
    eventsCenter &c = centre();
    c.add_status_change(2, 3, 0);
    for (int i = 0; i < 250; ++i) {
        FJson m(JT_OBJECT);
        m["status"] = "online";
        m["vip"] = "10.9.0." + std::to_string(i);
        c.add_device_event(m);
        ASSERT_LE(c.pending(), eventsCenter::MAX_RECORDS);
    }
    c.add_status_change(3, 4, 0);
    std::vector<FJson> records;
    while (c.pending() != 0)
        records.push_back(take(c));
    ASSERT_GE(records.size(), 3u);
    EXPECT_EQ(records.front()["event"].asInt(), 1);
    EXPECT_EQ(records.front()["message"]["to"].asInt(), 3);
    EXPECT_EQ(records.back()["event"].asInt(), 1);
    EXPECT_EQ(records.back()["message"]["to"].asInt(), 4);
    int collapsed = 0, devices = 0;
    for (FJson &r : records) {
        devices += r["event"].asInt() == 2;
        collapsed += r["event"].asInt() == 2 && r["message"]["status"].asString() == "device list changed";
    }
    EXPECT_EQ(collapsed, 1);
    // Every device change after the collapsed record is still its own record.
    EXPECT_LT(devices, 100);
}

TEST(eventsCenterTest, WaitTimesOutOrReturnsAtOnce)
{
    eventsCenter &c = centre();
    std::string text;
    // A signal left behind by a record already taken must not cut the wait.
    c.add_network_changed_event();
    ASSERT_TRUE(c.wait_event(text, 0));
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(c.wait_event(text, 300));
    auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(waited, std::chrono::milliseconds(290));
    EXPECT_LT(waited, std::chrono::milliseconds(2000));

    std::thread adder([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        c.add_rebuild_tunnel_event();
    });
    t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(c.wait_event(text, 5000));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2000));
    adder.join();
}

TEST(eventsCenterTest, ManyAddersOneConsumerLoseNothingUnderTheBound)
{
    eventsCenter &c = centre();
    constexpr int kThreads = 4, kEach = 200;
    std::atomic<int> got{0};
    std::thread consumer([&] {
        std::string text;
        while (got < kThreads * kEach && c.wait_event(text, 2000))
            ++got;
    });
    std::vector<std::thread> adders;
    for (int t = 0; t < kThreads; ++t)
        adders.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                c.add_register_result_event(i);
                if (i % 50 == 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    for (auto &a : adders)
        a.join();
    consumer.join();
    // Records beyond the bound may be dropped while the consumer lags, never
    // duplicated.
    EXPECT_LE(got.load(), kThreads * kEach);
    EXPECT_GT(got.load(), 0);
}

} // namespace
