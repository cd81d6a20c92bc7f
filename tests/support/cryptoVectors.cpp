/*
 * Locates the installed vector directory and parses its response files into records. Each load
 * resolves the directory through a lookup done once per process, then reads line by line,
 * collecting fields into a current record. A blank line, a bracket line or the end of the file
 * closes that record, which takes the section state in force at that moment.
 */
#include "cryptoVectors.h"

#include <cstdio>
#include <fstream>
#include <sys/stat.h>

#include <gtest/gtest.h>

namespace crypto_vectors {

namespace {

bool is_dir(const std::string &p)
{
    struct stat st {};
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string trim(const std::string &s)
{
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return {};
    const auto e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

std::string find_dir()
{
    const char *fixed = "/usr/lib/python3/dist-packages/cryptography_vectors";
    if (is_dir(fixed))
        return fixed;
    // Elsewhere: ask the package database where the package put its files.
    FILE *p = popen("dpkg -L python3-cryptography-vectors 2>/dev/null", "r");
    if (!p)
        return {};
    std::string found;
    char line[4096];
    while (fgets(line, sizeof line, p)) {
        std::string s = trim(line);
        const std::string tail = "/cryptography_vectors";
        // The listing names every file of the package; only the directory itself ends with this
        // tail.
        if (s.size() > tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0 &&
            is_dir(s)) {
            found = s;
            break;
        }
    }
    pclose(p);
    return found;
}

} // namespace

std::string dir()
{
    // An empty result is kept as well, so a failed search is not repeated.
    static const std::string d = find_dir();
    return d;
}

std::vector<record> load(const std::string &relative)
{
    std::vector<record> out;
    const std::string base = dir();
    EXPECT_FALSE(base.empty()) << "python3-cryptography-vectors is not installed (tools/install-deps.sh)";
    // EXPECT_FALSE records the failure without leaving the function, hence the explicit return.
    if (base.empty())
        return out;
    std::ifstream in(base + "/" + relative);
    EXPECT_TRUE(in.good()) << "cannot read " << base << "/" << relative;
    std::string section, line;
    std::vector<std::string> run;
    bool record_since_bracket = false;
    record cur;
    // Stores the current record only if it has fields, so repeated blank lines add nothing.
    auto flush = [&] {
        if (!cur.fields.empty()) {
            cur.section = section;
            cur.sections = run;
            out.push_back(std::move(cur));
            record_since_bracket = true;
        }
        cur = record{};
    };
    while (std::getline(in, line)) {
        line = trim(line);
        if (line.empty()) {
            flush();
            continue;
        }
        if (line[0] == '#')
            continue;
        if (line.front() == '[' && line.back() == ']') {
            // Must run before section and run change, or a record not followed by a blank line
            // would get the new section.
            flush();
            section = line.substr(1, line.size() - 2);
            // Adjacent brackets accumulate until a record is stored: "[A]", "[B]", record gives
            // sections {A, B}; a following "[C]" starts again with {C}.
            if (record_since_bracket)
                run.clear();
            record_since_bracket = false;
            run.push_back(section);
            continue;
        }
        const auto eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        // Splits at the first '='; "Msg =" stores an empty value, and a name repeated within a
        // record keeps the last one.
        cur.fields[trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
    }
    // The last record may end at the end of the file without a blank line.
    flush();
    return out;
}

} // namespace crypto_vectors
