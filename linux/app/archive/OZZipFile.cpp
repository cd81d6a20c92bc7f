/*
 * Wraps one minizip handle to read a zip archive. The constructor opens it, locateFileInZip moves
 * the handle's current entry, and the calls that describe or open an entry act on that current
 * one, so locate first to choose it. Entries are opened raw, and the returned stream does the
 * decrypting and inflating on the same handle, so this object must outlive its streams. A name
 * that is absent gives a plain false, not an exception.
 */
#include "OZZipFile.h"

#include <minizip/unzip.h>

#include "OZZipException.h"
#include "zipCipher.h"

namespace {

// Bit 0: encrypted; bit 3: sizes and CRC follow in a data descriptor, so the
// encryption header checks the DOS time instead of the CRC.
constexpr unsigned long FLAG_ENCRYPTED = 0x1;
constexpr unsigned long FLAG_DATA_DESCRIPTOR = 0x8;

std::string quoted(const char *format_head, const std::string &name, const char *tail)
{
    return std::string(format_head) + "'" + name + "'" + tail;
}

} // namespace

OZZipFile::OZZipFile(const std::string &fileName, int mode, bool legacy32BitMode)
    : _fileName(fileName), _mode(mode)
{
    // Both mode refusals come before the open, so a rejected mode leaves no handle behind; the
    // destructor does not run when a constructor throws.
    if (mode == Create || mode == Append)
        throw OZZipException(0, "Operation permitted only in Unzip mode");
    if (mode != Unzip)
        throw OZZipException(0, "Unknown mode " + std::to_string(mode));
    _unz = legacy32BitMode ? unzOpen(fileName.c_str()) : unzOpen64(fileName.c_str());
    if (!_unz)
        throw OZZipException(OZ_CANT_OPEN, quoted("Can't open ", fileName, ""));
}

OZZipFile::~OZZipFile()
{
    // Null after close(), which has already released the handle.
    if (_unz)
        unzClose(_unz);
}

void OZZipFile::_check_unzip_mode() const
{
    if (_mode != Unzip || !_unz)
        throw OZZipException(0, "Operation permitted only in Unzip mode");
}

bool OZZipFile::locateFileInZip(const std::string &fileNameInZip)
{
    _check_unzip_mode();
    // A name holding a NUL would be cut short by minizip and match another.
    if (fileNameInZip.find('\0') != std::string::npos)
        return false;
    // The 1 asks minizip for a case-sensitive match: 'Index.html' does not find 'index.html'.
    int rc = unzLocateFile(_unz, fileNameInZip.c_str(), 1);
    if (rc == UNZ_END_OF_LIST_OF_FILE)
        return false;
    if (rc != UNZ_OK)
        throw OZZipException(rc, quoted("Error localting file in zip of ", _fileName, ""));
    return true;
}

OZFileInZipInfo OZZipFile::getCurrentFileInZipInfo()
{
    _check_unzip_mode();
    unz_file_info64 fi{};
    char name[1024];
    int rc = unzGetCurrentFileInfo64(_unz, &fi, name, sizeof name, nullptr, 0, nullptr, 0);
    if (rc != UNZ_OK)
        throw OZZipException(rc, quoted("Error getting current file info of ", _fileName, ""));
    OZFileInZipInfo info;
    // size_filename is the name's full length, even when the buffer held less: a 2000-byte name is
    // cut to 1023 bytes here.
    info.name.assign(name, std::min<size_t>(fi.size_filename, sizeof name - 1));
    info.length = fi.uncompressed_size;
    info.size = fi.compressed_size;
    info.crc32 = static_cast<uint32_t>(fi.crc);
    info.crypted = (fi.flag & FLAG_ENCRYPTED) != 0;
    if (fi.compression_method == 0) {
        info.level = 0;
    } else {
        // Flag 0x2 gives 1 here and so level 9; 0x4 and 0x6 give 2 and 3, and both become level 1.
        switch ((fi.flag >> 1) & 3) {
        case 0:
            info.level = -1;
            break;
        case 1:
            info.level = 9;
            break;
        default:
            info.level = 1;
            break;
        }
    }
    struct tm t {};
    t.tm_sec = static_cast<int>(fi.tmu_date.tm_sec);
    t.tm_min = static_cast<int>(fi.tmu_date.tm_min);
    t.tm_hour = static_cast<int>(fi.tmu_date.tm_hour);
    t.tm_mday = static_cast<int>(fi.tmu_date.tm_mday);
    t.tm_mon = static_cast<int>(fi.tmu_date.tm_mon);
    // minizip gives the full year, while struct tm counts from 1900: 2024 becomes 124. Its month
    // already counts from 0, so that one is copied as it is.
    t.tm_year = static_cast<int>(fi.tmu_date.tm_year) - 1900;
    // -1 leaves it to mktime to decide whether daylight saving applied on that date.
    t.tm_isdst = -1;
    info.date = mktime(&t);
    return info;
}

std::unique_ptr<OZZipReadStream> OZZipFile::readCurrentFileInZipWithPassword(const std::string &password)
{
    _check_unzip_mode();
    unz_file_info64 fi{};
    char name[1024];
    int rc = unzGetCurrentFileInfo64(_unz, &fi, name, sizeof name, nullptr, 0, nullptr, 0);
    if (rc != UNZ_OK)
        throw OZZipException(rc, quoted("Error getting current file info of ", _fileName, ""));
    std::string entry(name, std::min<size_t>(fi.size_filename, sizeof name - 1));
    const std::string open_error = quoted("Error opening current file of ", _fileName, "");

    if (fi.compression_method != 0 && fi.compression_method != Z_DEFLATED)
        throw OZZipException(UNZ_BADZIPFILE, open_error);
    int method = 0, level = 0;
    // Raw: minizip hands over the bytes as stored; decryption and inflate are ours.
    rc = unzOpenCurrentFile2(_unz, &method, &level, 1);
    if (rc != UNZ_OK)
        throw OZZipException(rc, open_error);

    std::unique_ptr<zipCipher> cipher;
    if (fi.flag & FLAG_ENCRYPTED) {
        uint8_t header[zipCipher::HEADER_LEN];
        int n = unzReadCurrentFile(_unz, header, sizeof header);
        // The low half of dosDate is the DOS time, so 0x5A8F6C21 gives 0x6C; a CRC of 0xA1B2C3D4
        // gives 0xA1.
        uint8_t check = (fi.flag & FLAG_DATA_DESCRIPTOR) ? static_cast<uint8_t>(fi.dosDate >> 8)
                                                         : static_cast<uint8_t>(fi.crc >> 24);
        cipher = std::make_unique<zipCipher>(password);
        // Reading the header leaves the raw position at the entry's data, and decrypting it brings
        // the keys to the same point, so the stream must be given this very cipher.
        if (n != static_cast<int>(sizeof header) || !cipher->take_header(header, check)) {
            // No stream exists yet to close the entry, so it is closed here before the throw.
            unzCloseCurrentFile(_unz);
            // zlib's data error: what the entry would give inflate with a wrong key.
            throw OZZipException(n < 0 ? n : Z_DATA_ERROR, open_error);
        }
    }
    return std::make_unique<OZZipReadStream>(_unz, entry, method, std::move(cipher), fi.uncompressed_size,
                                             static_cast<uint32_t>(fi.crc));
}

void OZZipFile::close()
{
    _check_unzip_mode();
    int rc = unzClose(_unz);
    // Cleared before the result is checked, so that even after a throw the destructor does not
    // close the handle again and later calls are refused.
    _unz = nullptr;
    if (rc != UNZ_OK)
        throw OZZipException(rc, quoted("Error closing ", _fileName, ""));
}
