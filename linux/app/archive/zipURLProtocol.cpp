/*
 * Loads one archive entry into memory, opening and closing the archive on every call. Failures
 * inside the reader arrive as exceptions and are logged here, so callers see only true or false.
 */
#include "zipURLProtocol.h"

#include <cstdio>
#include <minizip/unzip.h>

#include "OZZipException.h"
#include "OZZipFile.h"

namespace zipURLProtocol {

namespace {
FILE *log_file = nullptr; // null: stderr
}

void set_log(FILE *log)
{
    log_file = log;
}

std::string entry_name(const std::string &path)
{
    // '/ui/index.html' becomes 'ui/index.html'; the first character is dropped without being
    // looked at.
    return path.empty() ? std::string() : path.substr(1);
}

bool load(const std::string &archive_path, const std::string &name, const std::string &password,
          std::string &out)
{
    out.clear();
    bool whole = false;
    try {
        OZZipFile zip(archive_path, OZZipFile::Unzip);
        if (zip.locateFileInZip(name)) {
            OZFileInZipInfo info = zip.getCurrentFileInZipInfo();
            if (info.length > MAX_ENTRY_LENGTH)
                throw OZZipException(UNZ_BADZIPFILE,
                                     "Entry '" + name + "' too large in '" + archive_path + "'");
            // Scoped to this block so that the stream is gone before zip.close() releases the
            // handle it uses.
            std::unique_ptr<OZZipReadStream> stream = zip.readCurrentFileInZipWithPassword(password);
            out.resize(static_cast<size_t>(info.length));
            size_t n = 0;
            if (!out.empty())
                n = stream->readDataWithBuffer(reinterpret_cast<uint8_t *>(out.data()), out.size());
            // Throws on a CRC mismatch, so damaged bytes never reach the success test below.
            stream->finishedReading();
            // Fewer bytes than the directory declares is damage, never a
            // zero-filled tail.
            whole = n > 0 && n == out.size();
        }
        zip.close();
    } catch (const OZZipException &e) {
        fprintf(log_file ? log_file : stderr, "Error : %ld - %s\n", e.error(), e.reason());
        // Needed because zip.close() can throw after whole was already set.
        whole = false;
    }
    if (!whole) {
        out.clear();
        fprintf(log_file ? log_file : stderr, "load error: %s\n", name.c_str());
    }
    return whole;
}

} // namespace zipURLProtocol
