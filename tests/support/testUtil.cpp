/*
 * Does the tests' byte, file and shell work through the standard library and POSIX calls. The
 * temporary file and folder classes write through write_file and turn its false result into an
 * exception, and both forms of run share one reading of the wait status. ends_beside_held_fifo
 * alone starts a thread, which it joins before it returns.
 */
#include "testUtil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace testutil {

std::string hex(const uint8_t *data, size_t length)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(2 * length);
    for (size_t i = 0; i < length; ++i) {
        s += digits[data[i] >> 4];
        s += digits[data[i] & 15];
    }
    return s;
}

// "abc" gives the single byte 0xab. A pair that does not start with a number makes stoi throw.
std::vector<uint8_t> unhex(const std::string &h)
{
    std::vector<uint8_t> v;
    v.reserve(h.size() / 2);
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        v.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return v;
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool write_file(const std::string &path, const std::string &bytes)
{
    std::ofstream out(path, std::ios::binary);
    out << bytes;
    // Closed before the check, since buffered bytes may reach the file only now and a failed flush
    // must count.
    out.close();
    return !out.fail();
}

namespace {

// Takes a raw wait status, not an exit code; a shell ended by a signal gives -1, like a failed
// call.
int exit_status(int st)
{
    if (st == -1 || !WIFEXITED(st))
        return -1;
    return WEXITSTATUS(st);
}

} // namespace

int run(const std::string &cmd)
{
    return exit_status(std::system(cmd.c_str()));
}

int run(const std::string &cmd, std::string &out)
{
    out.clear();
    FILE *p = ::popen(cmd.c_str(), "r");
    if (!p)
        return -1;
    char buf[4096];
    size_t n;
    // Read to the end first: pclose closes the pipe before it waits, and a command still writing
    // would get SIGPIPE.
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    return exit_status(::pclose(p));
}

std::string capture(const std::string &cmd)
{
    std::string out;
    run(cmd, out);
    return out;
}

// "a\r\n\nb\n" gives "a", "" and "b": empty lines inside count, but the last line feed starts no
// further line.
std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        out.push_back(std::move(line));
        start = end + 1;
    }
    return out;
}

tempFile::tempFile(const std::string &bytes, const std::string &stem)
{
    std::string tmpl = "/tmp/" + stem + "-XXXXXX";
    // mkstemp puts the chosen name into the string itself. The descriptor is not kept, as
    // write_file opens the file by its path.
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0)
        throw std::runtime_error("cannot make a temporary file");
    ::close(fd);
    _path = tmpl;
    // Removed here because no destructor runs for an object whose constructor throws.
    if (!write_file(_path, bytes)) {
        ::unlink(_path.c_str());
        throw std::runtime_error("cannot write the temporary file " + _path);
    }
}

tempFile::~tempFile()
{
    ::unlink(_path.c_str());
}

tempDir::tempDir(const std::string &stem)
{
    std::string tmpl = "/tmp/" + stem + "-XXXXXX";
    if (!::mkdtemp(tmpl.data()))
        throw std::runtime_error("cannot make a temporary folder");
    path = tmpl;
}

tempDir::~tempDir()
{
    run("rm -rf '" + path + "'");
}

std::string tempDir::write(const std::string &name, const std::string &bytes) const
{
    std::string p = path + "/" + name;
    if (!write_file(p, bytes))
        throw std::runtime_error("cannot write " + p);
    return p;
}

bool ends_beside_held_fifo(const std::string &path, const std::string &bytes,
                           const std::function<void()> &call, std::chrono::milliseconds limit)
{
    if (::mkfifo(path.c_str(), 0644) != 0)
        throw std::runtime_error("mkfifo " + path);
    // O_RDWR opens the FIFO without waiting for a reader. With O_NONBLOCK, bytes beyond the pipe's
    // capacity make the write fall short and throw instead of hanging.
    int writer = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (writer < 0 || ::write(writer, bytes.data(), bytes.size()) != ssize_t(bytes.size()))
        throw std::runtime_error("FIFO writer " + path);
    std::atomic<bool> done{false};
    // An exception leaving `call` would end the whole process, as it runs on a thread of its own.
    std::thread caller([&] {
        call();
        done = true;
    });
    auto until = std::chrono::steady_clock::now() + limit;
    while (!done && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Read before the writer closes: the close gives a waiting reader its end of file, and a call
    // ended by that must not count as in time.
    bool ended = done;
    ::close(writer);
    caller.join();
    return ended;
}

} // namespace testutil
