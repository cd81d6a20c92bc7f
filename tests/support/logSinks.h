#pragma once
// Log outputs for tests: one that keeps every line for the checks, and one
// that writes every line to standard error (the scenario drivers' log).

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/logger.h"

namespace testutil {

// Keeps the log lines the daemon writes, for the checks.
struct lineSink : logOutPutBase {
    std::mutex m;
    std::vector<std::string> lines;
    std::condition_variable added;
    void output(const std::string &line) override
    {
        {
            std::lock_guard<std::mutex> g(m);
            lines.push_back(line);
        }
        added.notify_all();
    }
    bool enabled(int, int, const char *, const char *) override { return true; }
    // How many lines hold the text.
    size_t count(const std::string &needle)
    {
        std::lock_guard<std::mutex> g(m);
        return count_locked(needle);
    }
    // The same once at least `n` lines hold it, or after `timeout_ms`: a
    // thread may write its line after the event the test has seen.
    size_t count_once(const std::string &needle, size_t n, int timeout_ms = 10000)
    {
        std::unique_lock<std::mutex> g(m);
        added.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] { return count_locked(needle) >= n; });
        return count_locked(needle);
    }
    void clear()
    {
        std::lock_guard<std::mutex> g(m);
        lines.clear();
    }

private:
    size_t count_locked(const std::string &needle) const
    {
        return size_t(std::count_if(lines.begin(), lines.end(), [&](const std::string &l) {
            return l.find(needle) != std::string::npos;
        }));
    }
};

// Every line to standard error, at once, each ending in a line feed.
class stderrSink : public logOutPutBase {
public:
    void output(const std::string &line) override
    {
        std::fputs(line.c_str(), stderr);
        if (line.empty() || line.back() != '\n')
            std::fputc('\n', stderr);
        std::fflush(stderr);
    }
    bool enabled(int, int, const char *, const char *) override { return true; }
};

// A test suite's log: every module's lines at every level go to the sink.
inline void capture_log(logOutPutBase &sink)
{
    logger &log = logger_instance();
    log.set_module_mask(~0u);
    log.set_threshold(LL_V);
    log.set_sink(&sink);
}

// The suite's end: the sink detached and the log quiet again.
inline void release_log(logOutPutBase &sink)
{
    logger_instance().detach_sink(&sink);
    logger_instance().set_threshold(0);
}

} // namespace testutil
