/*
 * Turns an entry opened raw into its plain bytes: each chunk from minizip is decrypted in place if
 * there is a cipher, then inflated or handed straight to the caller. Every read adds to a running
 * CRC and byte count, which finishedReading compares with the directory's values. Reads go forward
 * only, since the cipher and inflate both carry state from one chunk to the next.
 */
#include "OZZipReadStream.h"

#include <minizip/unzip.h>

#include "OZZipException.h"

namespace {
constexpr size_t RAW_CHUNK = 16384;
}

OZZipReadStream::OZZipReadStream(void *unz, std::string fileNameInZip, int method,
                                 std::unique_ptr<zipCipher> cipher, uint64_t length, uint32_t crc)
    : _unz(unz),
      _fileNameInZip(std::move(fileNameInZip)),
      _method(method),
      _cipher(std::move(cipher)),
      _length(length),
      _crc(crc)
{
    if (_method == Z_DEFLATED) {
        // Negative window bits mean bare deflate data, as zip entries hold no zlib header or
        // trailer.
        if (inflateInit2(&_z, -MAX_WBITS) != Z_OK)
            throw OZZipException(UNZ_INTERNALERROR, "Error reading '" + _fileNameInZip + "' in the zipfile");
        _inflating = true;
        _in.resize(RAW_CHUNK);
    }
}

OZZipReadStream::~OZZipReadStream()
{
    if (_inflating)
        inflateEnd(&_z);
    if (_open)
        unzCloseCurrentFile(_unz);
}

void OZZipReadStream::_fail_read(long code) const
{
    throw OZZipException(code, "Error reading '" + _fileNameInZip + "' in the zipfile");
}

size_t OZZipReadStream::_read_raw(uint8_t *buffer, size_t len)
{
    int n = unzReadCurrentFile(_unz, buffer, static_cast<unsigned>(len));
    if (n < 0)
        _fail_read(n);
    if (_cipher)
        _cipher->decrypt(buffer, static_cast<size_t>(n));
    return static_cast<size_t>(n);
}

size_t OZZipReadStream::readDataWithBuffer(uint8_t *buffer, size_t len)
{
    if (!_open)
        _fail_read(UNZ_PARAMERROR);
    size_t out = 0;
    if (!_inflating) {
        while (out < len) {
            size_t n = _read_raw(buffer + out, std::min(len - out, RAW_CHUNK));
            if (n == 0)
                break;
            out += n;
        }
    } else {
        while (out < len && !_stream_end) {
            // Input left over from an earlier call is used up first; refilling sooner would
            // overwrite bytes inflate has not yet read.
            if (_z.avail_in == 0) {
                size_t n = _read_raw(_in.data(), _in.size());
                if (n == 0)
                    break; // raw data ended before the deflate stream did
                _z.next_in = _in.data();
                _z.avail_in = static_cast<uInt>(n);
            }
            // avail_out is narrower than size_t, so one pass offers at most 1 GiB.
            size_t room = std::min<size_t>(len - out, 1u << 30);
            _z.next_out = buffer + out;
            _z.avail_out = static_cast<uInt>(room);
            int rc = inflate(&_z, Z_NO_FLUSH);
            // With room 1000 and avail_out left at 200, 800 bytes were produced.
            out += room - _z.avail_out;
            if (rc == Z_STREAM_END)
                _stream_end = true;
            else if (rc != Z_OK && rc != Z_BUF_ERROR)
                _fail_read(rc);
        }
    }
    _crc_seen = static_cast<uint32_t>(::crc32(_crc_seen, buffer, static_cast<uInt>(out)));
    _produced += out;
    return out;
}

void OZZipReadStream::finishedReading()
{
    if (!_open)
        return;
    // The CRC can be compared only once every declared byte was produced; stopping early is not
    // treated as damage.
    bool whole = _produced == _length;
    bool damaged = whole && (_crc_seen != _crc || (_inflating && !_stream_end));
    // Marked closed before any throw, so the destructor does not close the entry twice.
    _open = false;
    int rc = unzCloseCurrentFile(_unz);
    if (damaged)
        rc = UNZ_CRCERROR;
    if (rc != UNZ_OK)
        throw OZZipException(rc, "Error closing '" + _fileNameInZip + "' in the zipfile");
}
