#include "resolverFile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/uniqueFd.h"

namespace {

// Lines of text, each without its newline; a last line without one counts.
std::vector<std::string> split_lines(const std::string &text)
{
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) {
            lines.push_back(text.substr(pos));
            break;
        }
        lines.push_back(text.substr(pos, nl - pos));
        pos = nl + 1;
    }
    return lines;
}

bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r';
}

// The address of a "nameserver ADDR" line, or "" for any other line.
std::string nameserver_of(const std::string &line)
{
    static const std::string key = "nameserver";
    size_t i = 0;
    while (i < line.size() && is_blank(line[i]))
        ++i;
    if (line.compare(i, key.size(), key) != 0)
        return {};
    i += key.size();
    if (i >= line.size() || !is_blank(line[i]))
        return {};
    while (i < line.size() && is_blank(line[i]))
        ++i;
    size_t end = i;
    while (end < line.size() && !is_blank(line[end]) && line[end] != '#' && line[end] != ';')
        ++end;
    return line.substr(i, end - i);
}

bool write_all(int fd, const std::string &data)
{
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// True for a regular file, which is then put in blocking mode; opened with
// O_NONBLOCK so that a FIFO or a device under the name never holds us up.
bool regular_blocking(int fd)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return true;
}

// Rewrites an existing (or new) file in place: same inode, so bind mounts
// and symbolic links keep pointing at it. The new text is written over the
// old one before the file is cut to its length, so a failed write or a kill
// midway never leaves an empty file: it starts with the new text (our marker)
// and a restore still knows it for ours.
bool write_in_place(const std::string &path, const std::string &data)
{
    uniqueFd fd(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644));
    // Every program reads the resolver file, whatever the daemon's umask
    // (the service runs with 0077).
    if (fd)
        ::fchmod(fd.get(), 0644);
    if (!fd && errno == EEXIST)
        fd.reset(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd && errno == ELOOP)
        fd.reset(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK, 0644)); // a link: write its target
    if (!fd || !regular_blocking(fd.get()))
        return false;
    bool ok = write_all(fd.get(), data) && ::ftruncate(fd.get(), static_cast<off_t>(data.size())) == 0 &&
              ::fsync(fd.get()) == 0;
    return fd.reset() == 0 && ok;
}

// Writes a private state file whole: temporary file, sync, rename.
bool write_replace(const std::string &path, const std::string &data)
{
    std::string tmp = path + ".tmp";
    // Made new: whatever stands under the temporary name is not written through.
    ::unlink(tmp.c_str());
    uniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd)
        return false;
    bool ok = write_all(fd.get(), data) && ::fsync(fd.get()) == 0;
    ok = fd.reset() == 0 && ok;
    if (ok && ::rename(tmp.c_str(), path.c_str()) == 0)
        return true;
    ::unlink(tmp.c_str());
    return false;
}

std::string absent_marker(const std::string &saved)
{
    return saved + ".absent";
}

bool exists(const std::string &path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

} // namespace

bool resolver_read_file(const std::string &path, std::string &out, size_t max, bool follow_links)
{
    uniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow_links ? 0 : O_NOFOLLOW)));
    if (!fd || !regular_blocking(fd.get()))
        return false;
    out.clear();
    char buf[4096];
    bool ok = true;
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ok = false;
            break;
        }
        if (n == 0)
            break;
        if (out.size() + static_cast<size_t>(n) > max) {
            ok = false;
            break;
        }
        out.append(buf, static_cast<size_t>(n));
    }
    return ok;
}

resolverFile::resolverFile(std::string path, std::string saved_path)
    : path_(std::move(path)), saved_path_(std::move(saved_path))
{}

void resolverFile::set_paths(std::string path, std::string saved_path)
{
    path_ = std::move(path);
    saved_path_ = std::move(saved_path);
}

std::vector<std::string> resolverFile::parse_nameservers(const std::string &text)
{
    std::vector<std::string> out;
    for (const std::string &line : split_lines(text)) {
        std::string ns = nameserver_of(line);
        if (!ns.empty())
            out.push_back(ns);
    }
    return out;
}

bool resolverFile::has_marker(const std::string &text)
{
    for (const std::string &line : split_lines(text))
        if (line == RESOLVER_MARKER)
            return true;
    return false;
}

std::string resolverFile::compose(const std::string &original, const std::vector<std::string> &servers)
{
    std::string out = RESOLVER_MARKER;
    out += '\n';
    for (const std::string &s : servers)
        out += "nameserver " + s + "\n";
    for (const std::string &line : split_lines(original)) {
        if (line == RESOLVER_MARKER || !nameserver_of(line).empty())
            continue;
        out += line;
        out += '\n';
    }
    return out;
}

bool resolverFile::read_nameservers(std::vector<std::string> &out) const
{
    std::string text;
    if (!resolver_read_file(path_, text))
        return false;
    out = parse_nameservers(text);
    return true;
}

bool resolverFile::_ours(const std::string &text) const
{
    if (has_marker(text))
        return true;
    // The start of the marker line (an empty file at the least) is what a
    // write of ours cut short leaves, as long as the original is still kept.
    std::string first = std::string(RESOLVER_MARKER) + '\n';
    return first.compare(0, text.size(), text) == 0 && text.size() < first.size() &&
           (exists(saved_path_) || exists(absent_marker(saved_path_)));
}

bool resolverFile::is_ours() const
{
    std::string text;
    return resolver_read_file(path_, text) && _ours(text);
}

bool resolverFile::set_nameservers(const std::vector<std::string> &servers)
{
    if (servers.empty())
        return false;
    for (const std::string &s : servers)
        if (s.empty() || s.find_first_of(" \t\r\n#;") != std::string::npos)
            return false;

    std::string current;
    bool present = resolver_read_file(path_, current);
    if (!present && exists(path_))
        return false; // there but unreadable (or too big): leave it alone
    bool ours = present && _ours(current);

    if (!ours) {
        // The file is the machine's own: keep it as the original.
        if (present) {
            if (!write_replace(saved_path_, current))
                return false;
            ::unlink(absent_marker(saved_path_).c_str());
        } else {
            if (!write_replace(absent_marker(saved_path_), ""))
                return false;
            ::unlink(saved_path_.c_str());
        }
    }
    // The lines other than nameservers come from the original.
    std::string original;
    if (ours && !resolver_read_file(saved_path_, original, RESOLVER_MAX_BYTES, false))
        original = current;
    else if (!ours)
        original = current;
    if (write_in_place(path_, compose(original, servers)))
        return true;
    // Put back what was there. A file that was the machine's own is then its
    // own again; when even that fails the saved copy stays for restore.
    bool back = present ? write_in_place(path_, current) : (::unlink(path_.c_str()) == 0 || errno == ENOENT);
    if (back && !ours) {
        ::unlink(saved_path_.c_str());
        ::unlink(absent_marker(saved_path_).c_str());
    }
    return false;
}

bool resolverFile::adopt()
{
    std::string text;
    if (resolver_read_file(path_, text) && has_marker(text)) {
        std::string own;
        for (const std::string &line : split_lines(text)) {
            if (line == RESOLVER_MARKER)
                continue;
            own += line;
            own += '\n';
        }
        if (!write_in_place(path_, own))
            return false;
    }
    ::unlink(saved_path_.c_str());
    ::unlink(absent_marker(saved_path_).c_str());
    return true;
}

bool resolverFile::restore()
{
    bool saved = exists(saved_path_);
    bool absent = exists(absent_marker(saved_path_));
    if (!saved && !absent)
        return true; // nothing was changed
    if (!is_ours()) {
        // Someone else rewrote the file since: theirs stands.
        ::unlink(saved_path_.c_str());
        ::unlink(absent_marker(saved_path_).c_str());
        return true;
    }
    if (saved) {
        std::string original;
        if (!resolver_read_file(saved_path_, original, RESOLVER_MAX_BYTES, false) ||
            !write_in_place(path_, original))
            return false;
        ::unlink(saved_path_.c_str());
    } else if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
        return false;
    }
    ::unlink(absent_marker(saved_path_).c_str());
    return true;
}
