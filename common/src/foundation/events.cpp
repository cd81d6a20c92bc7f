/*
 * Lets worker threads park until another thread signals them, and starts and joins such threads.
 * The semaphore event keeps a signal that comes while nobody waits; the condition variable event
 * wakes only threads already blocked. In both, close clears the atomic open flag and releases
 * whoever is blocked, and a later wait returns at once. The mutex puts open and close in order,
 * while signal reads the flag without it.
 */
#include "foundation/events.h"

#include <cerrno>
#include <fcntl.h>
#include <sched.h>
#include <thread>
#include <time.h>

// ---- sem_event --------------------------------------------------------------

sem_event::~sem_event()
{
    close();
}

bool sem_event::open(const char *name)
{
    std::lock_guard<std::mutex> g(mutex_);
    if (open_.load())
        return true;
    name_ = name ? name : "";
    // Any semaphore left under this name goes first: O_EXCL refuses an existing one, and attaching
    // to it would inherit its old count. The new count of 1 lets the first wait return at once.
    sem_unlink(name_.c_str());
    sem_t *s = sem_open(name_.c_str(), O_CREAT | O_EXCL, 0644, 1);
    if (s == SEM_FAILED) {
        name_.clear();
        return false;
    }
    handle_.store(s);
    open_.store(true);
    return true;
}

bool sem_event::signal()
{
    // Counting in comes before the open_ test. close clears open_ and then reads users_, so either
    // close sees this thread and waits for it, or this thread sees the event closed and leaves the
    // handle alone.
    users_.fetch_add(1);
    bool ok = false;
    if (open_.load()) {
        sem_t *s = handle_.load();
        ok = s != SEM_FAILED && sem_post(s) == 0;
    }
    users_.fetch_sub(1);
    return ok;
}

bool sem_event::wait()
{
    users_.fetch_add(1);
    bool ok = false;
    if (open_.load()) {
        sem_t *s = handle_.load();
        if (s != SEM_FAILED) {
            waiters_.fetch_add(1);
            int rc;
            // An interrupting signal handler is no wake-up, so the wait resumes. A post from close
            // also ends it with success.
            while ((rc = sem_wait(s)) != 0 && errno == EINTR) {
            }
            waiters_.fetch_sub(1);
            ok = rc == 0;
        }
    }
    users_.fetch_sub(1);
    return ok;
}

int sem_event::timed_wait(int)
{
    return wait() ? 0 : -1;
}

int sem_event::wait_ms(uint32_t ms)
{
    users_.fetch_add(1);
    int result = -1;
    if (open_.load()) {
        sem_t *s = handle_.load();
        if (s != SEM_FAILED) {
            // The deadline on the monotonic clock: one on the wall clock
            // stretches the wait by however far the clock is set back.
            timespec deadline{};
            clock_gettime(CLOCK_MONOTONIC, &deadline);
            deadline.tv_sec += time_t(ms / 1000);
            deadline.tv_nsec += long(ms % 1000) * 1000000L;
            // tv_nsec must stay below one second or the wait is refused as invalid. With ms 1500
            // and 700000000 ns on the clock the sum is 1200000000, which becomes one more second
            // and 200000000 ns.
            if (deadline.tv_nsec >= 1000000000L) {
                deadline.tv_sec += 1;
                deadline.tv_nsec -= 1000000000L;
            }
            waiters_.fetch_add(1);
            int rc;
            while ((rc = sem_clockwait(s, CLOCK_MONOTONIC, &deadline)) != 0 && errno == EINTR) {
            }
            const bool timed_out = rc != 0 && errno == ETIMEDOUT;
            waiters_.fetch_sub(1);
            result = rc == 0 ? 0 : timed_out ? WAIT_TIMEOUT : -1;
        }
    }
    users_.fetch_sub(1);
    return result;
}

void sem_event::close()
{
    std::lock_guard<std::mutex> g(mutex_);
    if (!open_.load())
        return;
    open_.store(false);
    sem_t *s = handle_.load();
    if (s != SEM_FAILED) {
        // Release the waiters (one post even when none is seen yet), then let
        // every thread inside signal/wait leave before the handle goes.
        int n = waiters_.load();
        for (int i = 0; i < (n > 0 ? n : 1); ++i)
            sem_post(s);
        // A thread counted in users_ may reach sem_wait only after the posts above, so posting
        // goes on while one is blocked.
        while (users_.load() != 0) {
            if (waiters_.load() > 0)
                sem_post(s);
            std::this_thread::yield();
        }
        sem_close(s);
    }
    if (!name_.empty())
        sem_unlink(name_.c_str());
    handle_.store(SEM_FAILED);
    name_.clear();
}

// ---- cond_event -------------------------------------------------------------

cond_event::cond_event()
{
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&cond_, &attr);
    pthread_condattr_destroy(&attr);
}

cond_event::~cond_event()
{
    close();
    pthread_cond_destroy(&cond_);
}

bool cond_event::open(const char *)
{
    std::lock_guard<std::mutex> g(mutex_);
    open_.store(true);
    return true;
}

bool cond_event::signal()
{
    if (!open_.load())
        return false;
    return pthread_cond_signal(&cond_) == 0;
}

void cond_event::close()
{
    // Waiters hold the mutex from their open_ test until they block, so one that passed the test
    // is already waiting when the broadcast comes.
    std::lock_guard<std::mutex> g(mutex_);
    if (!open_.load())
        return;
    open_.store(false);
    pthread_cond_broadcast(&cond_);
}

bool cond_event::wait()
{
    std::unique_lock<std::mutex> g(mutex_);
    if (!open_.load())
        return false;
    return pthread_cond_wait(&cond_, g.mutex()->native_handle()) == 0;
}

int cond_event::timed_wait(int seconds)
{
    std::unique_lock<std::mutex> g(mutex_);
    if (!open_.load())
        return 0;
    struct timespec deadline {};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += seconds > 0 ? seconds : 0;
    // Dropping the fraction shortens the wait by up to a second: at 10.9 s, seconds = 1 gives a
    // deadline of 11.0 and a wait of 0.1 s.
    deadline.tv_nsec = 0;
    int rc = pthread_cond_timedwait(&cond_, g.mutex()->native_handle(), &deadline);
    return rc == ETIMEDOUT ? WAIT_TIMEOUT : rc;
}

// ---- thread_wrapper ---------------------------------------------------------

thread_wrapper::~thread_wrapper()
{
    join();
}

bool thread_wrapper::start(entry_t entry, void *argument, bool joinable, int policy, int priority)
{
    if (handle_.load() != 0)
        return false; // a joinable thread not joined yet
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0)
        return false;
    if (!joinable)
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if ((policy == SCHED_FIFO || policy == SCHED_RR) && priority != 0) {
        // Without explicit scheduling the new thread inherits its creator's policy and the
        // settings below are ignored.
        pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
        pthread_attr_setschedpolicy(&attr, policy);
        struct sched_param param {};
        param.sched_priority = priority;
        pthread_attr_setschedparam(&attr, &param);
    }
    pthread_t t;
    int rc = pthread_create(&t, &attr, entry, argument);
    pthread_attr_destroy(&attr);
    if (rc != 0)
        return false;
    joinable_ = joinable;
    if (joinable)
        handle_.store(t); // a detached thread's handle is never used
    return true;
}

void thread_wrapper::join()
{
    pthread_t t = handle_.load();
    if (t == 0)
        return;
    // A thread cannot join itself; its handle stays set, so another thread can still join it.
    if (pthread_equal(t, pthread_self()))
        return;
    pthread_join(t, nullptr);
    handle_.store(0);
}
