/*
 * Decides whether a domain name matches a list of wildcard patterns, loaded from an enciphered
 * file or added one at a time. Patterns are stored in lower case and grouped by the label after
 * their last dot, with a nameless first group for those without one. Match tries the group of the
 * name's own label first and then the others. configure builds a whole new list and swaps it in
 * under mutex_, which also guards adding, matching and counting.
 */
#include "services/proxy_auto_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <unordered_map>

#include "foundation/logger.h"
#include "foundation/rc4.h"

namespace {

// Each call starts the key stream anew, so a record's length byte and its text have to be
// deciphered in separate calls.
void decipher(uint8_t *data, size_t length)
{
    rc4_apply(PAC_FILE_KEY, sizeof PAC_FILE_KEY, data, length);
}

// Changes ASCII letters alone and does not depend on the locale; other bytes pass unchanged.
std::string lower_case(const std::string &text)
{
    std::string out(text);
    for (char &c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The part after the last '.'; false when there is none (no dot, or the text
// ends with one).
bool last_label(const std::string &text, std::string &label)
{
    size_t dot = text.rfind('.');
    if (dot == std::string::npos || dot + 1 == text.size())
        return false;
    label = text.substr(dot + 1);
    return true;
}

} // namespace

// Reads records of one length byte followed by the text. It ends at a limit, at the end of the
// file, at a length that deciphers to 0 or at a short record, and returns how many records went to
// add.
size_t pac_file_read(FILE *in, const std::function<void(const std::string &)> &add, size_t max_records,
                     size_t max_bytes, bool *cut)
{
    size_t records = 0;
    size_t bytes = 0;
    if (cut)
        *cut = false;
    for (;;) {
        if (records >= max_records || bytes >= max_bytes) {
            // More than the limits allow only when a record follows.
            int next = fgetc(in);
            if (cut)
                *cut = next != EOF;
            break;
        }
        uint8_t length = 0;
        if (fread(&length, 1, 1, in) != 1)
            break;
        decipher(&length, 1);
        if (length == 0)
            break;
        // The length byte counts too: with a limit of 100 and 90 bytes used, a text of 9 just
        // fits, while one of 10 makes 101 and is refused.
        if (bytes + 1 + length > max_bytes) {
            if (cut)
                *cut = true;
            break;
        }
        uint8_t text[PAC_RECORD_MAX + 1] = {};
        if (fread(text, 1, length, in) != length)
            break; // a short last record is left out
        bytes += 1 + size_t(length);
        decipher(text, length);
        // The text ends at its first NUL, if it holds one; the record counts in full either way.
        add(std::string(reinterpret_cast<const char *>(text),
                        strnlen(reinterpret_cast<const char *>(text), length)));
        ++records;
    }
    return records;
}

// '*' stands for a run of characters, also an empty one, and '?' for exactly one. Both sides are
// compared as they are, so the caller brings them to the same case.
bool pac_wildcard_match(const char *p, const char *s)
{
    // Compare up to the first '*'.
    while (*s && *p != '*') {
        if (*p != *s && *p != '?')
            return false;
        ++p;
        ++s;
    }
    // One backtrack point: the text position after the last '*' tried.
    const char *p_mark = nullptr;
    const char *s_mark = nullptr;
    while (*s) {
        if (*p == '*') {
            if (*++p == '\0')
                return true;
            p_mark = p;
            s_mark = s + 1;
        } else if (*p == *s || *p == '?') {
            ++p;
            ++s;
        } else if (p_mark) {
            // The last '*' swallows one more character and the rest is tried again. For "*.a.com"
            // on "x.a.a.com", the try at index 1 fails at the second 'a', index 2 fails at once,
            // and index 3 matches to the end. Going back to an earlier '*' is not needed, as the
            // last one can absorb whatever that would.
            p = p_mark;
            s = s_mark++;
        } else {
            return false;
        }
    }
    // The text is used up, so what is left of the pattern must be stars: "a*" matches "a".
    while (*p == '*')
        ++p;
    return *p == '\0';
}

// Opens the file and passes the descriptor on to the other overload, which closes it. A file that
// cannot be used arrives there as -1.
uint8_t proxy_auto_config::configure(bool enable, const std::string &file, bool negation)
{
    int fd = -1;
    if (enable && !file.empty()) {
        // Non-blocking: a FIFO at the path must not hold the caller; only a
        // regular file is read.
        fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        struct stat st;
        if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
            ::close(fd);
            fd = -1;
        }
    }
    return configure(enable, file, fd, negation);
}

// Takes ownership of fd and closes it on each path. Returns 1 when enabled and the file, if one is
// named, could be opened as a stream. After a failed open the list is still enabled but holds no
// patterns; disabling also drops the old ones.
uint8_t proxy_auto_config::configure(bool enable, const std::string &file, int fd, bool negation)
{
    // The new content is built aside; the lock only swaps it in, so a long
    // read never holds up the names matched meanwhile.
    groupList fresh;
    size_t count = 0;
    uint8_t result = 0;
    if (enable) {
        // The nameless group has to be at index 0, where _add_to puts patterns without a label.
        fresh.push_back(std::make_unique<pac_pattern>(std::string()));
        result = 1;
        if (!file.empty()) {
            OLOG(LL_D, LM_DNS, "load pac file %s", file.c_str());
            FILE *in = fd >= 0 ? ::fdopen(fd, "rb") : nullptr;
            if (in) {
                fd = -1; // closed with the stream
                count = _load_pac_file(in, fresh, file);
                fclose(in);
                OLOG(LL_D, LM_DNS, "pac size %lu, negation is '%s'", static_cast<unsigned long>(count),
                     negation ? "true" : "false");
            } else {
                result = 0;
            }
        }
    }
    if (fd >= 0)
        ::close(fd);
    {
        std::lock_guard<std::mutex> g(mutex_);
        negation_ = negation ? 1 : 0;
        enabled_ = enable ? 1 : 0;
        groups_.swap(fresh);
        count_ = count;
        full_told_ = false;
    }
    return result; // the old groups are freed here, off the lock
}

size_t proxy_auto_config::_load_pac_file(FILE *in, groupList &groups, const std::string &file)
{
    bool cut = false;
    // The groups by name while loading: a file of many labels is not a walk
    // of every group per pattern.
    std::unordered_map<std::string, pac_pattern *> index;
    size_t count = pac_file_read(
        in, [&](const std::string &text) { _add_to(groups, text, &index); }, PAC_LIST_MAX, PAC_FILE_MAX_BYTES,
        &cut);
    if (cut)
        OLOG(LL_W, LM_DNS,
             "pac file %s: only the first %lu patterns (at most %lu bytes) kept, the rest refused",
             file.c_str(), static_cast<unsigned long>(count), static_cast<unsigned long>(PAC_FILE_MAX_BYTES));
    return count;
}

// Returns 0 once the list is full. The warning is logged once and can appear again after the next
// configure.
uint8_t proxy_auto_config::add_pattern(const std::string &pattern)
{
    std::lock_guard<std::mutex> g(mutex_);
    if (count_ >= PAC_LIST_MAX) {
        if (!full_told_)
            OLOG(LL_W, LM_DNS, "pattern list holds %lu patterns: the rest refused",
                 static_cast<unsigned long>(PAC_LIST_MAX));
        full_told_ = true;
        return 0;
    }
    _add_to(groups_, pattern);
    ++count_;
    return 1;
}

// Files a pattern under its last label: "*.Example.com" is stored as "*.example.com" in group
// "com". The index serves bulk loading; without it the groups are searched in turn. Its pointers
// stay valid while the vector grows, because the groups are held by unique_ptr and do not move.
void proxy_auto_config::_add_to(groupList &groups, const std::string &pattern,
                                std::unordered_map<std::string, pac_pattern *> *index)
{
    std::string text = lower_case(pattern);
    if (groups.empty()) // no configure yet: the default group comes first
        groups.push_back(std::make_unique<pac_pattern>(std::string()));
    std::string label;
    if (!last_label(text, label)) {
        groups.front()->patterns.push_back(std::move(text));
        return;
    }
    if (index) {
        auto it = index->find(label);
        if (it != index->end()) {
            it->second->patterns.push_back(std::move(text));
            return;
        }
    } else {
        for (auto &group : groups) {
            if (group->name == label) {
                group->patterns.push_back(std::move(text));
                return;
            }
        }
    }
    groups.push_back(std::make_unique<pac_pattern>(label));
    groups.back()->patterns.push_back(std::move(text));
    if (index)
        (*index)[label] = groups.back().get();
}

uint8_t proxy_auto_config::Match(const std::string &domain)
{
    std::lock_guard<std::mutex> g(mutex_);
    bool matched = false;
    // Points into groups_, so it is valid only under the lock, which is why the log line below is
    // written before the lock is released.
    const std::string *hit = nullptr;
    // A disabled list counts as a match for every name; negation still applies to that.
    if (!enabled_) {
        matched = true;
    } else {
        const std::string name = lower_case(domain);
        std::string label;
        const pac_pattern *first = nullptr;
        if (last_label(name, label)) {
            for (const auto &group : groups_)
                if (group->name == label) {
                    first = group.get();
                    break;
                }
        }
        auto test = [&](const pac_pattern &group) {
            for (const auto &p : group.patterns)
                if (pac_wildcard_match(p.c_str(), name.c_str())) {
                    hit = &p;
                    return true;
                }
            return false;
        };
        if (first)
            matched = test(*first);
        // The remaining groups must be tried as well, since "*" or "foo.*" can match a name with a
        // different last label. The grouping affects the order of the search and the pattern
        // logged, not the result.
        for (size_t i = 0; !matched && i < groups_.size(); ++i)
            if (groups_[i].get() != first)
                matched = test(*groups_[i]);
    }
    OLOG(LL_O, LM_DNS, "domain '%s' is %s (%s), negation is %s", domain.c_str(),
         matched ? "matched" : "unmatched", hit ? hit->c_str() : "", negation_ ? "true" : "false");
    // Negation flips the answer: a match (1) with negation 1 gives 0, and no match gives 1.
    return static_cast<uint8_t>((matched ? 1 : 0) ^ negation_);
}

size_t proxy_auto_config::size()
{
    std::lock_guard<std::mutex> g(mutex_);
    size_t n = 0;
    for (const auto &group : groups_)
        n += group->patterns.size();
    return n;
}
