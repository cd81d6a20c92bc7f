#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>

#include "singleton.h"

// Log levels: a call passes the number, the file shows the letter.
enum : int {
    LL_N = 0, // always shown
    LL_A = 1,
    LL_E = 2,
    LL_W = 3,
    LL_I = 4,
    LL_D = 5,
    LL_O = 6,
    LL_V = 7,
};

// Log modules: the number is also the module's bit in the mask.
enum : int {
    LM_AUTH = 0,
    LM_RX = 1,
    LM_TX = 2,
    LM_AS = 3,
    LM_DLK = 4,
    LM_DNS = 5,
    LM_ROUTE = 6,
    LM_UPDATE = 7,
    LM_UI = 8,
    LM_UPNP = 9,
    LM_CTL = 10,
    LM_SOCK = 11,
    LM_GW = 12,
    LM_OS = 13,
    LM_DATA = 14,
    LM_TUN = 15,
    LM_DIS = 16,
    LM_LC = 17,
    LM_OTHER = 18,
};

constexpr size_t LOG_PATH_MAX = 256;      // log_dir / log_name, NUL included
constexpr size_t LOG_MESSAGE_MAX = 10240; // message buffer, NUL included
// A month's log file stops growing here, with one line saying so.
constexpr uint64_t LOG_FILE_MAX_BYTES = 100ull << 20;
// Names a full file may be moved to: "<file>.1", then "<file>.2" and on.
constexpr int LOG_ASIDE_NAMES = 4;

// Masks, in place, the value of every quoted secret key of a line ("password",
// "auxAuthValue", "ticket", "enc_ni" and every key ending in "token"), plain
// or inside a JSON text carried as a string: a value of up to six characters
// becomes as many '*', a longer one "******". Returns the new length (the
// text stays NUL-terminated; `text` must hold len + 1 bytes).
size_t log_mask_secrets(char *text, size_t len);
constexpr uint32_t LOG_FLAG_TIMESTAMP = 1u << 0;

// A consumer of formatted lines besides the file (the log upload channel).
// A sink that goes away must detach itself first (logger::detach_sink).
class logOutPutBase {
public:
    virtual void output(const std::string &line) = 0;
    virtual bool enabled(int level, int module, const char *header, const char *message) = 0;

protected:
    virtual ~logOutPutBase() = default;
};

// The monthly log file "<dir>/<name>-<year>-<month>.log".
class loggerIO {
public:
    virtual bool open();
    virtual void close();
    virtual void write(int level, int module, const char *header, const char *message);
    virtual ~loggerIO();
    // The name the file at its limit is moved to ("<file>.2" up to
    // "<file>.<LOG_ASIDE_NAMES>" when something that is no file stands
    // there and cannot be removed).
    static std::string previous_name(const std::string &file) { return file + ".1"; }

    // open() as if the clock read `now` (the month switch is driven by it).
    bool open_at(time_t now);
    void set_location(const char *dir, const char *name);
    // Path of the file that holds lines written at `now`.
    std::string file_name(time_t now) const;
    bool is_open() const { return fd >= 0; }

    int fd = -1;
    time_t valid_until = 0; // last second of the open file's month
    uint64_t size = 0;      // bytes in the open file
    // A file that would grow past this is moved aside to "<file>.1" (the one
    // there before is dropped) and the month goes on in a fresh file.
    uint64_t size_limit = LOG_FILE_MAX_BYTES;
    std::string path; // the open file's
    char dir[LOG_PATH_MAX] = {};
    char name[LOG_PATH_MAX] = {};

private:
    // Moves the full file aside and opens a fresh one; false when no file is
    // open afterwards (the next open tries again).
    bool _rotate();
};

class logger : public singleton<logger> {
    friend class singleton<logger>;

public:
    static const char *level_letter(int level);
    static const char *module_name(int module);
    // The module's bit, 0 for modules that have none (never pass).
    static uint32_t module_bit(int module);

    // The guard of every log call: level first (one compare), then the module's
    // bit, then the monthly file (opened or switched under the lock).
    bool passes(int level, int module)
    {
        if (!wants(level, module))
            return false;
        return open_file();
    }
    // Level and module bit only: no lock, no file.
    bool wants(int level, int module) const
    {
        return threshold.load(std::memory_order_relaxed) >= level &&
               (module_mask.load(std::memory_order_relaxed) & module_bit(module)) != 0;
    }

    void write(const char *function, const char *path, int line, int level, int module, const char *format,
               ...) __attribute__((format(printf, 7, 8)));

    // Appends one 9-byte record (time, code) to the event file; time 0 is now.
    void record_event(uint8_t code, int64_t when = 0);

    // Setting the threshold to 0 also closes the file.
    void set_threshold(int level);
    int get_threshold() const { return threshold.load(std::memory_order_relaxed); }
    void set_module_mask(uint32_t mask) { module_mask.store(mask, std::memory_order_relaxed); }
    uint32_t get_module_mask() const { return module_mask.load(std::memory_order_relaxed); }
    void set_flags(uint32_t f) { flags.store(f, std::memory_order_relaxed); }
    uint32_t get_flags() const { return flags.load(std::memory_order_relaxed); }
    void set_level_locked(bool on) { level_locked.store(on, std::memory_order_relaxed); }
    bool is_level_locked() const { return level_locked.load(std::memory_order_relaxed); }
    void set_file_output(bool on) { file_output.store(on, std::memory_order_relaxed); }
    bool get_file_output() const { return file_output.load(std::memory_order_relaxed); }

    void set_sink(logOutPutBase *s);
    // Clears the sink when it is `s` (a sink's destructor calls this).
    void detach_sink(logOutPutBase *s);

    void set_event_records(bool on) { event_records.store(on, std::memory_order_relaxed); }
    void set_event_file(const std::string &path);

    // Directory and base name of the log file (copied, at most 255 bytes each).
    void set_location(const char *dir, const char *name);
    std::string current_file_name() const;
    // Closes the file (it is opened again by the next line that passes).
    void close_file();

private:
    logger() = default;
    ~logger();
    bool open_file();

    mutable std::mutex lock;
    std::atomic<bool> file_output{true};
    logOutPutBase *sink = nullptr; // guarded by lock
    std::atomic<uint32_t> module_mask{0};
    std::atomic<int32_t> threshold{0};
    std::atomic<bool> level_locked{false};
    std::atomic<bool> event_records{false};
    std::string event_file; // guarded by lock
    std::atomic<uint32_t> flags{7};
    char log_dir[LOG_PATH_MAX] = {};
    char log_name[LOG_PATH_MAX] = {};
    loggerIO file_writer;
    loggerIO *io = &file_writer; // guarded by lock
};

inline logger &logger_instance()
{
    return logger::instance();
}

// Milliseconds of the monotonic clock: the time source of the rate limits.
inline uint64_t log_monotonic_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// The budget of one log site on a per-packet path (a drop a sender can
// trigger at will): at most `burst` lines in each window of `interval_ms`.
// Lines over the budget are counted instead of written, and the next line
// written ends in " (N suppressed)". Lock-free; several threads may share
// one. The clock is injectable for tests.
class logRateLimit {
public:
    using clockFn = uint64_t (*)();

    explicit constexpr logRateLimit(uint32_t burst = 1, uint32_t interval_ms = 1000,
                                    clockFn clock = &log_monotonic_ms)
        : burst_(burst), interval_ms_(interval_ms), clock_(clock)
    {}
    logRateLimit(const logRateLimit &) = delete;
    logRateLimit &operator=(const logRateLimit &) = delete;

    // True when a line may go out now; `suppressed` then holds how many were
    // held back since the last line let through.
    bool allow(uint32_t &suppressed) { return allow_at(clock_(), suppressed); }

    bool allow_at(uint64_t now_ms, uint32_t &suppressed)
    {
        uint64_t start = window_start_.load(std::memory_order_relaxed);
        if ((now_ms - start >= interval_ms_ || now_ms < start) &&
            window_start_.compare_exchange_strong(start, now_ms, std::memory_order_relaxed))
            used_.store(0, std::memory_order_relaxed);
        // Counted up only while below the budget: no wrap, however long the storm.
        if (used_.load(std::memory_order_relaxed) < burst_ &&
            used_.fetch_add(1, std::memory_order_relaxed) < burst_) {
            suppressed = held_.exchange(0, std::memory_order_relaxed);
            return true;
        }
        held_.fetch_add(1, std::memory_order_relaxed);
        return false;
    }

private:
    const uint32_t burst_;
    const uint32_t interval_ms_;
    const clockFn clock_;
    std::atomic<uint64_t> window_start_{0};
    std::atomic<uint32_t> used_{0};
    std::atomic<uint32_t> held_{0};
};

// The one log call: the guard first, so a line above the threshold costs one
// compare and formats nothing.
#define OLOG(level, module, fmt, ...)                                                                        \
    do {                                                                                                     \
        logger &ostrel_log_ = logger_instance();                                                             \
        if (ostrel_log_.passes((level), (module)))                                                           \
            ostrel_log_.write(__func__, __FILE__, __LINE__, (level), (module),                               \
                              fmt __VA_OPT__(, ) __VA_ARGS__);                                               \
    } while (0)

// The log call of per-packet paths: OLOG under a logRateLimit `limit`. A line
// held back costs the level test and two atomic operations, never the
// logger's lock or a file write.
#define OLOG_LIMITED(limit, level, module, fmt, ...)                                                         \
    do {                                                                                                     \
        logger &ostrel_log_ = logger_instance();                                                             \
        uint32_t ostrel_held_ = 0;                                                                           \
        if (ostrel_log_.wants((level), (module)) && (limit).allow(ostrel_held_) &&                           \
            ostrel_log_.passes((level), (module))) {                                                         \
            if (ostrel_held_ == 0)                                                                           \
                ostrel_log_.write(__func__, __FILE__, __LINE__, (level), (module),                           \
                                  fmt __VA_OPT__(, ) __VA_ARGS__);                                           \
            else                                                                                             \
                ostrel_log_.write(__func__, __FILE__, __LINE__, (level), (module),                           \
                                  fmt " (%u suppressed)" __VA_OPT__(, ) __VA_ARGS__, ostrel_held_);          \
        }                                                                                                    \
    } while (0)
