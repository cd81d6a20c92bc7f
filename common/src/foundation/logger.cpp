#include "foundation/logger.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

const char *const level_letters[] = {"N", "A", "E", "W", "I", "D", "O", "V"};
const char *const module_names[] = {"AUTH", "RX",   "TX",  "AS",   "DLK", "DNS",
                                    "ROUTE", "UPDATE", "UI", "UPNP", "CTL", "SOCK",
                                    "GW",   "OS",   "DATA", "TUN", "DIS", "LC"};

void copy_bounded(char (&to)[LOG_PATH_MAX], const char *from)
{
    snprintf(to, sizeof to, "%s", from ? from : "");
}

const char *base_name(const char *path)
{
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

void write_all(int fd, const char *data, size_t len)
{
    while (len > 0) {
        ssize_t n = ::write(fd, data, len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        data += n;
        len -= size_t(n);
    }
}

// Opens the log folder: made (0755) when missing; a symbolic link, a
// non-folder or a folder of another owner is refused, so that no line and no
// mode change ever goes through a name someone else controls.
int open_log_dir(const char *dir)
{
    bool made = false;
    if (mkdir(dir, 0755) == 0)
        made = true;
    else if (errno != EEXIST)
        return -1;
    int d = ::open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (d < 0)
        return -1;
    struct stat st {};
    if (fstat(d, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
        ::close(d);
        return -1;
    }
    if (made)
        fchmod(d, 0755); // whatever the process's umask
    return d;
}

// Opens (or creates, 0644) the log file in its folder for appending. Never
// through a link, never blocking on a FIFO or a device: anything but a
// regular file is refused; only a file just created has its mode set.
int open_log_file(const char *dir, const std::string &path)
{
    int d = open_log_dir(dir);
    if (d < 0)
        return -1;
    const char *name = base_name(path.c_str());
    constexpr int flags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    bool made = true;
    int f = ::openat(d, name, flags | O_CREAT | O_EXCL, 0644);
    if (f < 0 && errno == EEXIST) {
        made = false;
        f = ::openat(d, name, flags);
    }
    ::close(d);
    if (f < 0)
        return -1;
    struct stat st {};
    if (fstat(f, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(f);
        return -1;
    }
    if (made)
        fchmod(f, 0644);
    fcntl(f, F_SETFL, O_APPEND); // a regular file: plain blocking writes
    return f;
}

} // namespace

// ---- loggerIO ---------------------------------------------------------------

loggerIO::~loggerIO() { loggerIO::close(); }

void loggerIO::set_location(const char *d, const char *n)
{
    copy_bounded(dir, d);
    copy_bounded(name, n);
}

std::string loggerIO::file_name(time_t now) const
{
    struct tm tm {};
    localtime_r(&now, &tm);
    char path[2 * LOG_PATH_MAX + 32];
    snprintf(path, sizeof path, "%s/%s-%d-%d.log", dir, name, tm.tm_year + 1900, tm.tm_mon + 1);
    return path;
}

bool loggerIO::open() { return open_at(time(nullptr)); }

bool loggerIO::open_at(time_t now)
{
    if (fd >= 0) {
        if (now <= valid_until)
            return true;
        close();
    }
    if (!dir[0] || !name[0])
        return false;

    struct tm tm {};
    localtime_r(&now, &tm);
    // The month ends one second before the first day of the next month, local
    // time; mktime works out whether daylight saving time is in effect then.
    struct tm next {};
    next.tm_year = tm.tm_mon == 11 ? tm.tm_year + 1 : tm.tm_year;
    next.tm_mon = (tm.tm_mon + 1) % 12;
    next.tm_mday = 1;
    next.tm_isdst = -1;
    time_t until = mktime(&next);
    if (until == time_t(-1))
        return false;

    int f = open_log_file(dir, file_name(now));
    if (f < 0)
        return false;
    fd = f;
    valid_until = until - 1;
    return true;
}

void loggerIO::close()
{
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

void loggerIO::write(int level, int module, const char *header, const char *message)
{
    if (fd < 0)
        return;
    char prefix[256];
    int n = snprintf(prefix, sizeof prefix, "%s/%s(%s) ", logger::level_letter(level), header,
                     logger::module_name(module));
    if (n < 0)
        return;
    write_all(fd, prefix, std::min(size_t(n), sizeof prefix - 1));
    write_all(fd, message, strlen(message));
    write_all(fd, "\n", 1);
    fsync(fd);
}

// ---- logger -----------------------------------------------------------------

logger::~logger()
{
    std::lock_guard<std::mutex> g(lock);
    sink = nullptr;
    io->close();
}

const char *logger::level_letter(int level)
{
    return level >= 1 && level <= 7 ? level_letters[level] : level_letters[0];
}

const char *logger::module_name(int module)
{
    return module >= 0 && module <= LM_LC ? module_names[module] : "OTHER";
}

uint32_t logger::module_bit(int module)
{
    return module >= 0 && module < 32 ? 1u << module : 0;
}

bool logger::open_file()
{
    std::lock_guard<std::mutex> g(lock);
    return io->open();
}

void logger::close_file()
{
    std::lock_guard<std::mutex> g(lock);
    io->close();
}

void logger::set_threshold(int level)
{
    threshold.store(level, std::memory_order_relaxed);
    if (level == 0)
        close_file();
}

void logger::set_sink(logOutPutBase *s)
{
    std::lock_guard<std::mutex> g(lock);
    sink = s;
}

void logger::detach_sink(logOutPutBase *s)
{
    std::lock_guard<std::mutex> g(lock);
    if (sink == s)
        sink = nullptr;
}

void logger::set_event_file(const std::string &path)
{
    std::lock_guard<std::mutex> g(lock);
    event_file = path;
}

void logger::set_location(const char *dir, const char *name)
{
    std::lock_guard<std::mutex> g(lock);
    copy_bounded(log_dir, dir);
    copy_bounded(log_name, name);
    // A new place takes effect with the next line.
    io->close();
    io->set_location(log_dir, log_name);
}

std::string logger::current_file_name() const
{
    std::lock_guard<std::mutex> g(lock);
    return io->file_name(time(nullptr));
}

void logger::write(const char *function, const char *path, int line, int level, int module,
                   const char *format, ...)
{
    (void)function; // passed by every call, never printed

    char time_text[64] = "";
    if (flags.load(std::memory_order_relaxed) & LOG_FLAG_TIMESTAMP) {
        struct timeval tv {};
        gettimeofday(&tv, nullptr);
        struct tm tm {};
        time_t secs = tv.tv_sec;
        localtime_r(&secs, &tm);
        char clock[30];
        strftime(clock, sizeof clock, "%Y/%m/%d %H:%M:%S", &tm);
        snprintf(time_text, sizeof time_text, "[%s:%06d]", clock, int(tv.tv_usec));
    }

    char message[LOG_MESSAGE_MAX];
    va_list args;
    va_start(args, format);
    int len = vsnprintf(message, sizeof message, format, args);
    va_end(args);
    // One record a line: a line break inside a message (some carry text from
    // peers) would otherwise start a forged record.
    if (len > 0) {
        size_t n = std::min(size_t(len), sizeof message - 1);
        for (size_t i = 0; i < n; ++i)
            if (message[i] == '\n' || message[i] == '\r')
                message[i] = ' ';
    }

    char header[LOG_PATH_MAX + 96];
    snprintf(header, sizeof header, "%s(%s:%d): ", time_text, base_name(path ? path : ""), line);

    std::lock_guard<std::mutex> g(lock);
    if (sink && sink->enabled(level, module, header, message) && module != LM_LC) {
        std::string text;
        text.reserve(strlen(header) + strlen(message) + 16);
        text += level_letter(level);
        text += '/';
        text += header;
        text += '(';
        text += module_name(module);
        text += ") ";
        text += message;
        sink->output(text);
    }
    if (file_output.load(std::memory_order_relaxed))
        io->write(level, module, header, message);
}

void logger::record_event(uint8_t code, int64_t when)
{
    if (!event_records.load(std::memory_order_relaxed))
        return;
    if (when == 0)
        when = int64_t(time(nullptr));
    unsigned char record[9];
    memcpy(record, &when, 8);
    record[8] = code;
    std::string path;
    {
        std::lock_guard<std::mutex> g(lock);
        path = event_file;
    }
    if (path.empty())
        return;
    int f = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (f < 0)
        return;
    write_all(f, reinterpret_cast<const char *>(record), sizeof record);
    ::close(f);
}
