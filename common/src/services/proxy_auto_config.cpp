#include "services/proxy_auto_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "foundation/logger.h"
#include "foundation/rc4.h"

namespace {

void decipher(uint8_t *data, size_t length)
{
    rc4_apply(PAC_FILE_KEY, sizeof PAC_FILE_KEY, data, length);
}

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

size_t pac_file_read(FILE *in, const std::function<void(const std::string &)> &add)
{
    size_t records = 0;
    for (;;) {
        uint8_t length = 0;
        if (fread(&length, 1, 1, in) != 1)
            break;
        decipher(&length, 1);
        if (length == 0)
            break;
        uint8_t text[PAC_RECORD_MAX + 1] = {};
        if (fread(text, 1, length, in) != length)
            break; // a short last record is left out
        decipher(text, length);
        add(std::string(reinterpret_cast<const char *>(text), strnlen(reinterpret_cast<const char *>(text), length)));
        ++records;
    }
    return records;
}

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
            p = p_mark;
            s = s_mark++;
        } else {
            return false;
        }
    }
    while (*p == '*')
        ++p;
    return *p == '\0';
}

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

uint8_t proxy_auto_config::configure(bool enable, const std::string &file, int fd, bool negation)
{
    std::lock_guard<std::mutex> g(mutex_);
    negation_ = negation ? 1 : 0;
    enabled_ = enable ? 1 : 0;
    groups_.clear();
    if (!enable) {
        if (fd >= 0)
            ::close(fd);
        return 0;
    }
    groups_.push_back(std::make_unique<pac_pattern>(std::string()));
    if (file.empty()) {
        if (fd >= 0)
            ::close(fd);
        return 1;
    }
    OLOG(LL_D, LM_DNS, "load pac file %s", file.c_str());
    if (fd < 0)
        return 0;
    FILE *in = ::fdopen(fd, "rb");
    if (!in) {
        ::close(fd);
        return 0;
    }
    size_t count = _load_pac_file(in);
    fclose(in);
    OLOG(LL_D, LM_DNS, "pac size %lu, negation is '%s'", static_cast<unsigned long>(count),
         negation_ ? "true" : "false");
    return 1;
}

size_t proxy_auto_config::_load_pac_file(FILE *in)
{
    return pac_file_read(in, [this](const std::string &text) { _add_locked(text); });
}

uint8_t proxy_auto_config::add_pattern(const std::string &pattern)
{
    std::lock_guard<std::mutex> g(mutex_);
    _add_locked(pattern);
    return 1;
}

void proxy_auto_config::_add_locked(const std::string &pattern)
{
    std::string text = lower_case(pattern);
    if (groups_.empty()) // no configure yet: the default group comes first
        groups_.push_back(std::make_unique<pac_pattern>(std::string()));
    std::string label;
    if (!last_label(text, label)) {
        groups_.front()->patterns.push_back(std::move(text));
        return;
    }
    for (auto &group : groups_) {
        if (group->name == label) {
            group->patterns.push_back(std::move(text));
            return;
        }
    }
    groups_.push_back(std::make_unique<pac_pattern>(label));
    groups_.back()->patterns.push_back(std::move(text));
}

uint8_t proxy_auto_config::Match(const std::string &domain)
{
    std::lock_guard<std::mutex> g(mutex_);
    bool matched = false;
    const std::string *hit = nullptr;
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
        for (size_t i = 0; !matched && i < groups_.size(); ++i)
            if (groups_[i].get() != first)
                matched = test(*groups_[i]);
    }
    OLOG(LL_O, LM_DNS, "domain '%s' is %s (%s), negation is %s", domain.c_str(), matched ? "matched" : "unmatched",
         hit ? hit->c_str() : "", negation_ ? "true" : "false");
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
