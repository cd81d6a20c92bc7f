#pragma once
// Small helpers the unit and scenario tests share: hex text of byte strings,
// whole-file reading and writing, shell commands with their output, and
// temporary files and folders that remove themselves.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace testutil {

// Lower-case hex digits, two per byte.
std::string hex(const uint8_t *data, size_t length);
inline std::string hex(const std::vector<uint8_t> &v)
{
    return hex(v.data(), v.size());
}
inline std::string hex(const std::string &bytes)
{
    return hex(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
}
// Bytes of hex text (pairs of digits; a lone last digit is ignored).
std::vector<uint8_t> unhex(const std::string &hex);

// The whole file as bytes; empty when it cannot be read.
std::string read_file(const std::string &path);
// Replaces the file with the bytes; false when they could not all be written.
bool write_file(const std::string &path, const std::string &bytes);

// Runs a shell command; its exit status, -1 when it did not run or exit.
int run(const std::string &cmd);
// The same, collecting what the command writes to its standard output.
int run(const std::string &cmd, std::string &out);
// Standard output of a shell command.
std::string capture(const std::string &cmd);
// The text split into lines, without their line ends.
std::vector<std::string> lines(const std::string &text);

// The C string a call throws; "" when it throws none.
template <class F>
std::string thrown_text(F f)
{
    try {
        f();
    } catch (const char *text) {
        return text;
    }
    return "";
}

// Makes a FIFO at `path` that a writer holds open with `bytes` in it (a
// reader that opens it gets them, then waits for more) and runs `call` on a
// thread beside it. True when the call ended within `limit`; the writer is
// closed afterwards in any case, so that a call waiting on the FIFO ends too.
bool ends_beside_held_fifo(const std::string &path, const std::string &bytes,
                           const std::function<void()> &call,
                           std::chrono::milliseconds limit = std::chrono::seconds(5));

// A fresh file under /tmp holding the bytes, removed with the object. It
// throws (failing the running test) when the file cannot be made or written.
class tempFile {
public:
    explicit tempFile(const std::string &bytes = {}, const std::string &stem = "ostrel-test");
    ~tempFile();
    tempFile(const tempFile &) = delete;
    tempFile &operator=(const tempFile &) = delete;
    const std::string &path() const { return _path; }

private:
    std::string _path;
};

// A fresh folder under /tmp, removed with all it holds with the object. It
// throws (failing the running test) when the folder cannot be made.
struct tempDir {
    explicit tempDir(const std::string &stem = "ostrel-test");
    ~tempDir();
    tempDir(const tempDir &) = delete;
    tempDir &operator=(const tempDir &) = delete;
    // Writes a file of that name into the folder; its path.
    std::string write(const std::string &name, const std::string &bytes) const;

    std::string path;
};

} // namespace testutil
