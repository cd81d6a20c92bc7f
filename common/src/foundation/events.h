#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <pthread.h>
#include <semaphore.h>
#include <string>

#include "pevents.h" // WAIT_TIMEOUT

// A place where a worker thread parks until another thread has work for it.
class event_base {
public:
    virtual ~event_base() = default;
    virtual bool open(const char *name) = 0;
    virtual bool signal() = 0;
    virtual void close() = 0;
    virtual bool wait() = 0;
    virtual int timed_wait(int seconds) = 0;

protected:
    std::mutex mutex_;
    std::atomic<bool> open_{false};
};

// A named POSIX semaphore (count 1 after open). A signal given while nobody
// waits is kept. The name is machine-wide; open removes any semaphore left
// under it. The time-out of timed_wait is not used: it waits for the signal.
class sem_event : public event_base {
public:
    ~sem_event() override;
    bool open(const char *name) override;
    bool signal() override;
    void close() override;
    bool wait() override;
    // 0 after a signal, -1 when the event is not open.
    int timed_wait(int seconds) override;
    // Waits for the signal at most `ms` milliseconds: 0 after a signal,
    // WAIT_TIMEOUT when the time passed, -1 when the event is not open.
    int wait_ms(uint32_t ms);

private:
    std::atomic<sem_t *> handle_{SEM_FAILED};
    std::string name_;
    // Threads inside signal/wait (close waits for them before sem_close) and
    // those of them blocked in sem_wait (close releases each).
    std::atomic<int> users_{0};
    std::atomic<int> waiters_{0};
};

// A condition variable without a predicate: only a thread already waiting is
// woken, so users wait in short time-outs and check their own flags.
class cond_event : public event_base {
public:
    cond_event();
    ~cond_event() override;
    bool open(const char *name) override;
    bool signal() override;
    // Wakes every waiter; the owner joins its threads before destroying it.
    void close() override;
    bool wait() override;
    // 0 when woken (or not open), WAIT_TIMEOUT when the deadline passed. The
    // deadline is the current whole second plus `seconds`.
    int timed_wait(int seconds) override;

private:
    pthread_cond_t cond_;
};

// A thread handle; joins a joinable thread on destruction.
class thread_wrapper {
public:
    using entry_t = void *(*)(void *);
    thread_wrapper() = default;
    ~thread_wrapper();
    thread_wrapper(const thread_wrapper &) = delete;
    thread_wrapper &operator=(const thread_wrapper &) = delete;

    // False when pthread_create fails, or while a joinable thread started
    // here has not been joined (its handle would be lost).
    bool start(entry_t entry, void *argument, bool joinable = true, int policy = 0, int priority = 0);
    // Joins a joinable thread (never the calling thread itself).
    void join();
    bool running() const { return handle_.load() != 0; }

private:
    // The joinable thread not yet joined (0: none). Written by the starting
    // thread while the new thread may already read it.
    std::atomic<pthread_t> handle_{0};
    bool joinable_ = true;
};
