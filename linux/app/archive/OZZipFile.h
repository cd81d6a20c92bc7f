#pragma once
// A zip archive opened for reading (the reading side of the archive wrapper):
// find an entry by its exact name, describe it, and open a read stream on it
// with the entry password. Every failure throws OZZipException.

#include <memory>
#include <string>

#include "OZFileInZipInfo.h"
#include "OZZipReadStream.h"

class OZZipFile {
public:
    enum Mode {
        Unzip = 0,
        Create = 1,
        Append = 2
    };

    // Only Unzip is built: the application never writes archives. Throws
    // "Can't open '<path>'" (-9001) when the archive cannot be opened.
    OZZipFile(const std::string &fileName, int mode, bool legacy32BitMode = false);
    ~OZZipFile();
    OZZipFile(const OZZipFile &) = delete;
    OZZipFile &operator=(const OZZipFile &) = delete;

    // Makes the entry of exactly this name (byte comparison) current; false
    // when there is none.
    bool locateFileInZip(const std::string &fileNameInZip);
    OZFileInZipInfo getCurrentFileInZipInfo();
    // Opens the current entry. A wrong password fails here: the encryption
    // header's check byte does not match.
    std::unique_ptr<OZZipReadStream> readCurrentFileInZipWithPassword(const std::string &password);
    void close();

    const std::string &fileName() const { return _fileName; }

private:
    void _check_unzip_mode() const;

    std::string _fileName;
    int _mode;
    void *_unz = nullptr;
};
