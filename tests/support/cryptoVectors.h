#pragma once
// Reader for the published known-answer files (NIST response format: "[SECTION]"
// lines, "NAME = value" lines, records separated by blank lines) as the
// Debian package python3-cryptography-vectors installs them.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace crypto_vectors {

struct record {
    std::string section;               // last "[...]" seen before the record, without brackets
    std::vector<std::string> sections; // the run of "[...]" lines that section ends
    std::map<std::string, std::string> fields;
    bool has(const std::string &k) const { return fields.count(k) != 0; }
    const std::string &at(const std::string &k) const { return fields.at(k); }
};

// Directory of the installed vector files; empty when the package is missing.
std::string dir();
// Records of one file (path relative to dir()); fails the running test when
// the file cannot be read.
std::vector<record> load(const std::string &relative);

std::vector<uint8_t> unhex(const std::string &hex);
std::string hex(const uint8_t *data, size_t length);
inline std::string hex(const std::vector<uint8_t> &v) { return hex(v.data(), v.size()); }

} // namespace crypto_vectors
