#include "pevents.h"

#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <pthread.h>
#include <time.h>
#include <vector>

// A failure of a mutex or condition-variable call means corrupted state: stop.
#define PEV_CHECK(call)                                                                                      \
    do {                                                                                                     \
        if ((call) != 0)                                                                                     \
            abort();                                                                                         \
    } while (0)

namespace {

// One WaitForMultipleEvents call. Freed by whoever drops the last reference:
// the waiting thread holds one, every event it is registered with one more.
struct waiter {
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    int fired_or_left; // wait for any: index fired (-1 none); for all: events missing
    bool still_waiting;
    int refs;
    bool wait_all;
    // Wait for all: the auto-reset events (by index) whose signal this wait
    // took; a wait that times out sets them again.
    std::vector<bool> taken;
};

struct registration {
    waiter *w;
    int index;
};

void init_monotonic_cond(pthread_cond_t *cond)
{
    pthread_condattr_t attr;
    PEV_CHECK(pthread_condattr_init(&attr));
    PEV_CHECK(pthread_condattr_setclock(&attr, CLOCK_MONOTONIC));
    PEV_CHECK(pthread_cond_init(cond, &attr));
    pthread_condattr_destroy(&attr);
}

waiter *new_waiter(int count, bool wait_all)
{
    waiter *w = new waiter;
    PEV_CHECK(pthread_mutex_init(&w->mutex, nullptr));
    init_monotonic_cond(&w->cond);
    w->fired_or_left = wait_all ? count : -1;
    w->still_waiting = true;
    w->refs = 1;
    w->wait_all = wait_all;
    if (wait_all)
        w->taken.assign(size_t(count), false);
    return w;
}

// Drops one reference with the waiter's mutex held; releases the mutex and
// frees the waiter when it was the last.
void drop_ref_locked(waiter *w)
{
    bool last = --w->refs == 0;
    PEV_CHECK(pthread_mutex_unlock(&w->mutex));
    if (last) {
        pthread_cond_destroy(&w->cond);
        pthread_mutex_destroy(&w->mutex);
        delete w;
    }
}

bool satisfied(const waiter *w)
{
    return w->wait_all ? w->fired_or_left == 0 : w->fired_or_left != -1;
}

// Absolute monotonic deadline `ms` from now, saturated instead of overflowing.
struct timespec deadline_after(uint64_t ms)
{
    struct timespec ts {};
    PEV_CHECK(clock_gettime(CLOCK_MONOTONIC, &ts));
    constexpr uint64_t max_secs = uint64_t(1) << 40; // tens of thousands of years
    uint64_t secs = ms / 1000;
    if (secs > max_secs)
        secs = max_secs;
    long nsec = ts.tv_nsec + long(ms % 1000) * 1000000L;
    ts.tv_sec += time_t(secs) + nsec / 1000000000L;
    ts.tv_nsec = nsec % 1000000000L;
    return ts;
}

} // namespace

struct pevent {
    bool auto_reset;
    pthread_cond_t cond;
    pthread_mutex_t mutex;
    bool state;
    std::deque<registration> registered;
};

namespace {

// Drops the registrations of waiters that no longer wait and whose mutex is
// free (a busy one may belong to a thread that waits for this event's mutex).
void drop_expired_locked(pevent *e)
{
    for (auto it = e->registered.begin(); it != e->registered.end();) {
        waiter *w = it->w;
        if (pthread_mutex_trylock(&w->mutex) != 0) {
            ++it;
            continue;
        }
        if (w->still_waiting) {
            PEV_CHECK(pthread_mutex_unlock(&w->mutex));
            ++it;
            continue;
        }
        it = e->registered.erase(it);
        drop_ref_locked(w);
    }
}

// Waits for a single event with its mutex held.
int wait_locked(pevent *e, uint64_t ms)
{
    if (!e->state) {
        if (ms == 0)
            return WAIT_TIMEOUT;
        struct timespec deadline {};
        if (ms != WAIT_INFINITE)
            deadline = deadline_after(ms);
        while (!e->state) {
            if (ms == WAIT_INFINITE) {
                PEV_CHECK(pthread_cond_wait(&e->cond, &e->mutex));
            } else {
                int rc = pthread_cond_timedwait(&e->cond, &e->mutex, &deadline);
                if (rc == ETIMEDOUT) {
                    if (e->state)
                        break;
                    return WAIT_TIMEOUT;
                }
                PEV_CHECK(rc);
            }
        }
    }
    if (e->auto_reset)
        e->state = false;
    return 0;
}

} // namespace

pevent *CreateEvent(bool manualReset, bool initialState)
{
    pevent *e = new pevent;
    e->auto_reset = !manualReset;
    init_monotonic_cond(&e->cond);
    PEV_CHECK(pthread_mutex_init(&e->mutex, nullptr));
    e->state = false;
    if (initialState)
        SetEvent(e);
    return e;
}

int DestroyEvent(pevent *e)
{
    if (!e)
        return -1;
    PEV_CHECK(pthread_mutex_lock(&e->mutex));
    while (!e->registered.empty()) {
        waiter *w = e->registered.front().w;
        e->registered.pop_front();
        PEV_CHECK(pthread_mutex_lock(&w->mutex));
        drop_ref_locked(w);
    }
    PEV_CHECK(pthread_mutex_unlock(&e->mutex));
    pthread_cond_destroy(&e->cond);
    pthread_mutex_destroy(&e->mutex);
    delete e;
    return 0;
}

int WaitForEvent(pevent *e, uint64_t ms)
{
    if (!e)
        return -1;
    if (ms == 0) {
        if (pthread_mutex_trylock(&e->mutex) != 0)
            return WAIT_TIMEOUT;
    } else {
        PEV_CHECK(pthread_mutex_lock(&e->mutex));
    }
    int rc = wait_locked(e, ms);
    PEV_CHECK(pthread_mutex_unlock(&e->mutex));
    return rc;
}

int SetEvent(pevent *e)
{
    if (!e)
        return -1;
    PEV_CHECK(pthread_mutex_lock(&e->mutex));
    e->state = true;
    if (e->auto_reset) {
        // The first registered waiter still waiting takes the event.
        while (!e->registered.empty()) {
            registration r = e->registered.front();
            e->registered.pop_front();
            waiter *w = r.w;
            PEV_CHECK(pthread_mutex_lock(&w->mutex));
            if (!w->still_waiting) {
                drop_ref_locked(w);
                continue;
            }
            e->state = false;
            if (w->wait_all) {
                --w->fired_or_left;
                w->taken[size_t(r.index)] = true;
            } else {
                w->fired_or_left = r.index;
                w->still_waiting = false;
            }
            PEV_CHECK(pthread_cond_signal(&w->cond));
            drop_ref_locked(w);
            PEV_CHECK(pthread_mutex_unlock(&e->mutex));
            return 0;
        }
        if (e->state)
            PEV_CHECK(pthread_cond_signal(&e->cond));
    } else {
        for (const registration &r : e->registered) {
            waiter *w = r.w;
            PEV_CHECK(pthread_mutex_lock(&w->mutex));
            if (w->still_waiting) {
                if (w->wait_all) {
                    --w->fired_or_left;
                } else {
                    w->fired_or_left = r.index;
                    w->still_waiting = false;
                }
                PEV_CHECK(pthread_cond_signal(&w->cond));
            }
            drop_ref_locked(w);
        }
        e->registered.clear();
        PEV_CHECK(pthread_cond_broadcast(&e->cond));
    }
    PEV_CHECK(pthread_mutex_unlock(&e->mutex));
    return 0;
}

int ResetEvent(pevent *e)
{
    if (!e)
        return -1;
    PEV_CHECK(pthread_mutex_lock(&e->mutex));
    e->state = false;
    PEV_CHECK(pthread_mutex_unlock(&e->mutex));
    return 0;
}

// Locks are always taken event first, then waiter (here, in SetEvent and in
// DestroyEvent), so no two threads can wait for each other.
int WaitForMultipleEvents(pevent **events, int count, bool waitAll, uint64_t ms, int &index)
{
    index = -1;
    if (!events || count <= 0)
        return WAIT_TIMEOUT;
    waiter *w = new_waiter(count, waitAll);

    for (int i = 0; i < count; ++i) {
        pevent *e = events[i];
        PEV_CHECK(pthread_mutex_lock(&e->mutex));
        drop_expired_locked(e);
        PEV_CHECK(pthread_mutex_lock(&w->mutex));
        // An event registered earlier in the scan may have fired already.
        bool done = !waitAll && satisfied(w);
        if (!done) {
            if (e->state) {
                if (e->auto_reset)
                    e->state = false;
                if (waitAll) {
                    --w->fired_or_left;
                    if (e->auto_reset)
                        w->taken[size_t(i)] = true;
                } else {
                    w->fired_or_left = i;
                    w->still_waiting = false;
                    done = true;
                }
            } else {
                e->registered.push_back({w, i});
                ++w->refs;
            }
        }
        PEV_CHECK(pthread_mutex_unlock(&w->mutex));
        PEV_CHECK(pthread_mutex_unlock(&e->mutex));
        if (done)
            break;
    }

    PEV_CHECK(pthread_mutex_lock(&w->mutex));
    int result = 0;
    if (!satisfied(w)) {
        if (ms == 0) {
            result = WAIT_TIMEOUT;
        } else {
            struct timespec deadline {};
            if (ms != WAIT_INFINITE)
                deadline = deadline_after(ms);
            while (!satisfied(w)) {
                if (ms == WAIT_INFINITE) {
                    PEV_CHECK(pthread_cond_wait(&w->cond, &w->mutex));
                    continue;
                }
                int rc = pthread_cond_timedwait(&w->cond, &w->mutex, &deadline);
                if (rc == ETIMEDOUT) {
                    // A signal that arrived with the time-out still counts.
                    if (!satisfied(w))
                        result = WAIT_TIMEOUT;
                    break;
                }
                PEV_CHECK(rc);
            }
        }
    }
    if (!waitAll)
        index = w->fired_or_left;
    w->still_waiting = false; // from here on no SetEvent hands this wait a signal
    std::vector<bool> give_back;
    if (waitAll && result == WAIT_TIMEOUT)
        give_back.swap(w->taken);
    drop_ref_locked(w);
    // A wait for all that timed out consumes nothing: every signal it took goes
    // back to its event (to the next waiter, if one is registered). SetEvent
    // takes the event's lock, so this runs with the waiter's lock released.
    for (size_t i = 0; i < give_back.size(); ++i)
        if (give_back[i])
            SetEvent(events[i]);
    return result;
}

int WaitForMultipleEvents(pevent **events, int count, bool waitAll, uint64_t ms)
{
    int index;
    return WaitForMultipleEvents(events, count, waitAll, ms, index);
}
