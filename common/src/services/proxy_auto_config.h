#pragma once
// The domain-pattern list the DNS proxy asks for every queried name: patterns
// with the wildcards '*' and '?', grouped by their last label so that a name
// is tested first against the few patterns that share its top-level label.
// Filled from an enciphered pattern file and single patterns (control command
// 26) and from the plain-text list file the main loop reloads.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

// ---- the pattern file ----
// A sequence of records: one length byte n (1 to 255), then n bytes of text;
// the length byte and the text are each enciphered with RC4 from a fresh state
// under PAC_FILE_KEY. Reading stops at the end, at a length byte that reads as
// 0, or at a short record.
constexpr uint8_t PAC_FILE_KEY[16] = {0x9c, 0x41, 0xe7, 0x02, 0x8d, 0xb3, 0x5f, 0x6a,
                                      0x17, 0xc0, 0x2e, 0x94, 0xb8, 0x5d, 0x3a, 0xf1};
constexpr size_t PAC_RECORD_MAX = 255;
// Bounds of what one client can make the daemon hold: the bytes of a pattern
// file read and the patterns in the list. What lies past them is refused,
// with a log line.
constexpr size_t PAC_FILE_MAX_BYTES = 2u << 20;
constexpr size_t PAC_LIST_MAX = 16384;

// Reads the whole records of `in` and hands each deciphered text (up to its
// first zero byte) to `add`, stopping before a record that would pass
// `max_records` records or `max_bytes` bytes read; returns the number of
// records read. `cut`, when given, tells whether a limit stopped the reading.
size_t pac_file_read(FILE *in, const std::function<void(const std::string &)> &add,
                     size_t max_records = SIZE_MAX, size_t max_bytes = SIZE_MAX, bool *cut = nullptr);

// '*' matches any run of characters (none too), '?' any one; every other byte
// only itself; the whole text must be consumed.
bool pac_wildcard_match(const char *pattern, const char *text);

// One group: the patterns that share a last label (empty name: the default
// group, for patterns without one).
class pac_pattern {
public:
    explicit pac_pattern(std::string group_name) : name(std::move(group_name)) {}
    virtual ~pac_pattern() = default;
    pac_pattern(const pac_pattern &) = delete;
    pac_pattern &operator=(const pac_pattern &) = delete;

    std::string name;
    std::vector<std::string> patterns; // lower-cased, in insertion order
};

class proxy_auto_config {
public:
    // Empty and disabled.
    proxy_auto_config() = default;
    ~proxy_auto_config() = default;
    proxy_auto_config(const proxy_auto_config &) = delete;
    proxy_auto_config &operator=(const proxy_auto_config &) = delete;

    // Replaces the whole content: stores the flags, drops every group and,
    // when enabled, creates the default group and loads the pattern file at
    // `file` (when one is named), up to PAC_FILE_MAX_BYTES and PAC_LIST_MAX.
    // The file is read into a new list without the lock, which is taken only
    // to put the new list in place: names are matched meanwhile. 1 when
    // enabled and the file (if any) could be read; 0 when disabled or the
    // file could not be opened.
    uint8_t configure(bool enable, const std::string &file, bool negation);
    // The same for a file the caller opened (a descriptor it hands over;
    // -1: the file named `file` could not be opened).
    uint8_t configure(bool enable, const std::string &file, int fd, bool negation);
    // Adds one pattern (lower-cased, grouped by its last label); 0 when the
    // list already holds PAC_LIST_MAX. Call configure with enable set first,
    // so that the default group exists.
    uint8_t add_pattern(const std::string &pattern);
    // 1 when the domain counts as listed (after negation), else 0. A disabled
    // list counts every name as listed.
    uint8_t Match(const std::string &domain);

    // Patterns held (all groups).
    size_t size();

private:
    typedef std::vector<std::unique_ptr<pac_pattern>> groupList;
    // `index`, when given, holds the named groups of `groups` by name.
    static void _add_to(groupList &groups, const std::string &pattern,
                        std::unordered_map<std::string, pac_pattern *> *index = nullptr);
    size_t _load_pac_file(FILE *in, groupList &groups, const std::string &file);

    std::mutex mutex_;
    uint8_t negation_ = 0;   // mutex_
    uint8_t enabled_ = 0;    // mutex_
    groupList groups_;       // mutex_; [0] the default group once enabled
    size_t count_ = 0;       // mutex_; patterns in groups_
    bool full_told_ = false; // mutex_; the refusal at the limit was logged
};
