#pragma once
// The archive reader's one error: a name, a reason text naming the archive or
// the entry, and the minizip (or zlib) result code behind it, 0 when none.

#include <stdexcept>
#include <string>

// Code of the failure to open the archive file itself.
constexpr long OZ_CANT_OPEN = -9001;

class OZZipException : public std::runtime_error {
public:
    OZZipException(long error, const std::string &reason) : std::runtime_error(reason), _error(error) {}

    const char *name() const { return "OZZipException"; }
    const char *reason() const { return what(); }
    long error() const { return _error; }

private:
    long _error;
};
