// Machine id: the file's 32 hexadecimal digits shown as an upper-case UUID.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <unistd.h>

#include "machineId.h"

// Exactly 32 hexadecimal digits are accepted, with or without a line break, and grouped
// 8-4-4-4-12. Anything else gives an empty string rather than a partial id.
TEST(machineId, format)
{
    struct {
        const char *text;
        const char *want;
    } cases[] = {
        {"0123456789abcdef0123456789abcdef\n", "01234567-89AB-CDEF-0123-456789ABCDEF"},
        {"0123456789ABCDEF0123456789ABCDEF", "01234567-89AB-CDEF-0123-456789ABCDEF"},
        {"0123456789abcdef0123456789abcde\n", ""},   // 31 digits
        {"0123456789abcdef0123456789abcdef0\n", ""}, // 33 digits
        {"0123456789abcdef0123456789abcdeg\n", ""},  // not hexadecimal
        {"uninitialized\n", ""},
        {"", ""},
    };
    for (auto &c : cases)
        EXPECT_EQ(machine_id_format(c.text), c.want) << c.text;
}

TEST(machineId, fallsBackToTheSecondFile)
{
    // A writable array, because mkdtemp replaces the X characters in place.
    char dir[] = "/tmp/machineIdTest.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string bad = std::string(dir) + "/a", good = std::string(dir) + "/b";
    // The temporary stream closes at the end of the statement, so the content is on file before it
    // is read.
    std::ofstream(bad) << "\n"; // empty id, as on a fresh image
    std::ofstream(good) << "ffffffffffffffffffffffffffffffff\n";
    EXPECT_EQ(machine_id_read(bad.c_str(), good.c_str()), "FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF");
    // A missing first file and an unusable second one leave no id.
    EXPECT_EQ(machine_id_read((std::string(dir) + "/none").c_str(), bad.c_str()), "");
    std::remove(bad.c_str());
    std::remove(good.c_str());
    // Comes last, since rmdir removes only an empty directory.
    rmdir(dir);
}
