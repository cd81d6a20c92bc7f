#pragma once
// Reads one entry of an open archive: raw bytes from minizip, decrypted with
// the entry password when the entry is encrypted, inflated when deflated,
// and checked against the entry's CRC-32 and length when reading ends.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <zlib.h>

#include "zipCipher.h"

class OZZipReadStream {
public:
    // `unz` is the archive's minizip handle with the entry already opened raw.
    // `method` 0 (stored) or 8 (deflated); `cipher` null for a plain entry,
    // else already past the entry's encryption header.
    OZZipReadStream(void *unz, std::string fileNameInZip, int method, std::unique_ptr<zipCipher> cipher,
                    uint64_t length, uint32_t crc);
    ~OZZipReadStream();
    OZZipReadStream(const OZZipReadStream &) = delete;
    OZZipReadStream &operator=(const OZZipReadStream &) = delete;

    // Fills up to `len` bytes; fewer only at the end of the entry. Throws
    // OZZipException ("Error reading '<entry>' in the zipfile") on a read or
    // inflate failure.
    size_t readDataWithBuffer(uint8_t *buffer, size_t len);

    // Closes the entry. Throws ("Error closing '<entry>' in the zipfile",
    // code -105) when the whole entry was read yet its CRC-32 or length
    // differs from the directory's, or when minizip fails to close it.
    void finishedReading();

    const std::string &fileNameInZip() const { return _fileNameInZip; }

private:
    size_t _read_raw(uint8_t *buffer, size_t len);
    [[noreturn]] void _fail_read(long code) const;

    void *_unz;
    std::string _fileNameInZip;
    int _method;
    std::unique_ptr<zipCipher> _cipher;
    uint64_t _length;
    uint32_t _crc;

    bool _open = true;
    bool _inflating = false;
    bool _stream_end = false;
    z_stream _z{};
    std::vector<uint8_t> _in;
    uint64_t _produced = 0;
    uint32_t _crc_seen = 0;
};
