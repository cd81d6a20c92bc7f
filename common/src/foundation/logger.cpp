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
const char *const module_names[] = {"AUTH", "RX",  "TX",   "AS", "DLK", "DNS",  "ROUTE", "UPDATE", "UI",
                                    "UPNP", "CTL", "SOCK", "GW", "OS",  "DATA", "TUN",   "DIS",    "LC"};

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

// Opens (or creates, 0600) the log file in its folder for appending. Never
// through a link, never blocking on a FIFO or a device: anything but a
// regular file is refused. Lines may tell more than other users should read:
// a file of ours that others can read (an older one) loses those rights.
int open_log_file(const char *dir, const std::string &path)
{
    int d = open_log_dir(dir);
    if (d < 0)
        return -1;
    const char *name = base_name(path.c_str());
    constexpr int flags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    bool made = true;
    int f = ::openat(d, name, flags | O_CREAT | O_EXCL, 0600);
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
    if (made || (st.st_uid == geteuid() && (st.st_mode & 077)))
        fchmod(f, 0600);
    fcntl(f, F_SETFL, O_APPEND); // a regular file: plain blocking writes
    return f;
}

bool secret_key(const char *key, size_t n)
{
    static const char *const exact[] = {"password", "auxAuthValue", "ticket", "enc_ni"};
    for (const char *k : exact)
        if (strlen(k) == n && memcmp(key, k, n) == 0)
            return true;
    // Every token: admin, discovery and session tokens alike.
    static const char suffix[] = "token";
    const size_t m = sizeof suffix - 1;
    if (n < m)
        return false;
    for (size_t i = 0; i < m; ++i) {
        char c = key[n - m + i];
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
        if (c != suffix[i])
            return false;
    }
    return true;
}

// At `at`, a quote: '"' or, inside a JSON text carried as a string, '\"'.
// Its length, or 0.
size_t quote_at(const char *text, size_t at, size_t len)
{
    if (at < len && text[at] == '"')
        return 1;
    if (at + 1 < len && text[at] == '\\' && text[at + 1] == '"')
        return 2;
    return 0;
}

} // namespace

size_t log_mask_secrets(char *text, size_t len)
{
    static const char MASK[] = "******";
    const size_t mask_len = sizeof MASK - 1;
    size_t i = 0;
    while (i < len) {
        const size_t q = quote_at(text, i, len);
        if (!q) {
            ++i;
            continue;
        }
        // A quoted key: up to the next quote of the same kind.
        const size_t key = i + q;
        size_t end = key;
        while (end < len && quote_at(text, end, len) != q && text[end] != '"')
            ++end;
        // Anything else moves on by one character only: the quote may as
        // well open a key of a JSON text carried inside a string.
        if (end >= len || quote_at(text, end, len) != q || !secret_key(text + key, end - key)) {
            ++i;
            continue;
        }
        size_t at = end + q;
        while (at < len && text[at] == ' ')
            ++at;
        if (at >= len || text[at] != ':') {
            ++i;
            continue;
        }
        ++at;
        while (at < len && text[at] == ' ')
            ++at;
        // The value: a quoted text up to its closing quote, or a bare word.
        size_t v = at, v_end;
        const size_t vq = quote_at(text, at, len);
        if (vq) {
            v = at + vq;
            v_end = v;
            while (v_end < len && quote_at(text, v_end, len) != vq) {
                if (vq == 1 && text[v_end] == '\\' && v_end + 1 < len)
                    ++v_end; // an escaped character of the value
                ++v_end;
            }
            if (v_end > len)
                v_end = len;
        } else {
            v_end = v;
            while (v_end < len && text[v_end] != ',' && text[v_end] != '}' && text[v_end] != ']' &&
                   text[v_end] != ' ')
                ++v_end;
        }
        const size_t n = v_end - v;
        if (n <= mask_len) {
            memset(text + v, '*', n);
        } else {
            memcpy(text + v, MASK, mask_len);
            memmove(text + v + mask_len, text + v_end, len - v_end);
            len -= n - mask_len;
            v_end = v + mask_len;
        }
        i = v_end;
    }
    text[len] = '\0';
    return len;
}

// ---- loggerIO ---------------------------------------------------------------

loggerIO::~loggerIO()
{
    loggerIO::close();
}

void loggerIO::set_location(const char *d, const char *n)
{
    copy_bounded(dir, d);
    copy_bounded(name, n);
}

std::string loggerIO::file_name(time_t now) const
{
    struct tm tm {};
    localtime_r(&now, &tm);
    char file[2 * LOG_PATH_MAX + 32];
    snprintf(file, sizeof file, "%s/%s-%d-%d.log", dir, name, tm.tm_year + 1900, tm.tm_mon + 1);
    return file;
}

bool loggerIO::open()
{
    return open_at(time(nullptr));
}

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

    std::string file = file_name(now);
    int f = open_log_file(dir, file);
    if (f < 0)
        return false;
    fd = f;
    path = std::move(file);
    valid_until = until - 1;
    struct stat st {};
    size = fstat(f, &st) == 0 ? uint64_t(st.st_size) : 0;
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
    const size_t prefix_len = std::min(size_t(n), sizeof prefix - 1);
    const size_t message_len = strlen(message);
    // A month's file is bounded, so a client that raises the level cannot
    // fill the disk; but the log never goes quiet (errors most of all): the
    // full file is moved aside, the one moved aside before is dropped, and
    // the month goes on in a fresh file that says where the rest went.
    if (size > 0 && size + prefix_len + message_len + 1 > size_limit && !_rotate())
        return;
    write_all(fd, prefix, prefix_len);
    write_all(fd, message, message_len);
    write_all(fd, "\n", 1);
    size += prefix_len + message_len + 1;
    fsync(fd);
}

namespace {

const char *kind_of(mode_t mode)
{
    if (S_ISDIR(mode))
        return "folder";
    if (S_ISFIFO(mode))
        return "FIFO";
    if (S_ISLNK(mode))
        return "symbolic link";
    if (S_ISSOCK(mode))
        return "socket";
    return "special file";
}

} // namespace

bool loggerIO::_rotate()
{
    // Whatever stands at the name the full file goes to, the log goes on
    // and says what it did: a regular file there is replaced; anything else
    // is removed, or left and another name taken; with no name to be had the
    // lines before are dropped. Never a silent log.
    char what[LOG_PATH_MAX + 128] = "";
    std::string aside;
    int d = open_log_dir(dir);
    for (int k = 1; d >= 0 && k <= LOG_ASIDE_NAMES; ++k) {
        const std::string candidate = k == 1 ? previous_name(path) : path + "." + std::to_string(k);
        const char *base = base_name(candidate.c_str());
        struct stat st {};
        if (fstatat(d, base, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISREG(st.st_mode)) {
            aside = candidate; // free, or a file of ours to replace
            break;
        }
        if (unlinkat(d, base, S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) == 0) {
            if (k == 1)
                snprintf(what, sizeof what, " (a %s stood at that name: removed)", kind_of(st.st_mode));
            aside = candidate;
            break;
        }
        if (k == 1)
            snprintf(what, sizeof what, " (a %s stands at %s: left there)", kind_of(st.st_mode), base);
    }
    if (d >= 0)
        ::close(d);
    const bool moved = !aside.empty() && ::rename(path.c_str(), aside.c_str()) == 0;
    ::close(fd);
    fd = open_log_file(dir, path);
    size = 0;
    if (fd < 0)
        return false;
    if (!moved) {
        // No name to move it to: the month starts over in the same file.
        if (ftruncate(fd, 0) != 0)
            return false;
    }
    char note[2 * LOG_PATH_MAX + 256];
    int k = moved
                ? snprintf(note, sizeof note, "log file reached %llu bytes: the lines before are in %s%s\n",
                           static_cast<unsigned long long>(size_limit), base_name(aside.c_str()), what)
                : snprintf(note, sizeof note,
                           "log file reached %llu bytes: the lines before are dropped, no name to move them "
                           "to%s\n",
                           static_cast<unsigned long long>(size_limit), what);
    if (k > 0) {
        const size_t len = std::min(size_t(k), sizeof note - 1);
        write_all(fd, note, len);
        size = len;
    }
    return true;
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
        // No secret reaches the file or a sink, whoever logged it.
        log_mask_secrets(message, n);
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
