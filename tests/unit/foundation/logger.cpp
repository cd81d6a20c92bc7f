/*
 * Exercises the logger from the OLOG call down to the bytes, modes and names of the files it
 * leaves on disk. The fixture tests share the one object behind logger_instance(), point it at a
 * new temporary directory, log, and then read the file named by current_file_name(). The loggerIO
 * tests use their own instance with a small size limit or a chosen time, so that rotation and the
 * month switch can be forced. Rate limiting is driven by a fake clock, and masking is tested both
 * alone and through a written line. The line patterns contain logger.cpp, the name of this source
 * file, so renaming it breaks them.
 */
#include "foundation/logger.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Owns a directory for the length of one scope. Do not copy it: each copy's destructor would
// remove the same path.
struct tempDir {
    std::string path;
    tempDir()
    {
        // mkdtemp overwrites the X characters in place, so the template must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/ostrel-logger-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~tempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
};

// A file that does not exist gives an empty vector. Tests rely on this to treat "never created"
// and "nothing written" alike.
std::vector<std::string> read_lines(const std::string &file)
{
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    return lines;
}

// Settings on the shared logger outlive a test, so SetUp sets the ones that tests change instead
// of relying on what the previous test left. For example, SinkGetsLinesButNotLogChannelOnes ends
// with file output off.
class loggerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        log = &logger_instance();
        log->set_location(dir.path.c_str(), "ostrel");
        log->set_threshold(4);
        log->set_module_mask(0xffffffffu);
        log->set_flags(7);
        log->set_file_output(true);
    }
    // Runs after the test body has returned but before the members are destroyed. A sink that was
    // local to the body is already gone, so its pointer is dropped first, and the logger is moved
    // off dir before dir deletes itself.
    void TearDown() override
    {
        log->set_sink(nullptr);
        log->set_threshold(0);
        log->set_location("", "");
    }
    std::vector<std::string> lines() { return read_lines(log->current_file_name()); }

    tempDir dir;
    logger *log = nullptr;
};

TEST_F(loggerTest, LineShapeAndThreshold)
{
    for (int level = 0; level <= 7; ++level)
        OLOG(level, LM_CTL, "level %d", level);
    auto got = lines();
    ASSERT_EQ(got.size(), 5u); // 0..4 pass threshold 4
    const std::regex shape(
        R"(^([NAEWI])/\[\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}:\d{6}\]\(logger\.cpp:\d+\): \(CTL\) level (\d)$)");
    const char *letters = "NAEWI";
    for (size_t i = 0; i < got.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(got[i], m, shape)) << got[i];
        EXPECT_EQ(m[1].str(), std::string(1, letters[i]));
        EXPECT_EQ(m[2].str(), std::to_string(i));
    }
    // The file's name carries the year and the month without a leading zero.
    EXPECT_TRUE(
        std::regex_search(log->current_file_name(), std::regex(R"(/ostrel-\d{4}-([1-9]|1[0-2])\.log$)")));
    struct stat st {};
    ASSERT_EQ(stat(log->current_file_name().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u); // lines may tell what others must not read
}

// Kept outside any object because the rate limit is given a plain function as its clock, which
// cannot capture anything. A test sets it before using the limit.
uint64_t fake_now_ms = 0;
uint64_t fake_clock()
{
    return fake_now_ms;
}

TEST_F(loggerTest, RateLimitedLinesCountWhatTheyHoldBack)
{
    // Two lines are allowed per window of 1000 ms. Steps 0 and 1 use up the first window, and
    // steps 2 and 4 are held back. Step 5, at exactly 1000, opens the next window and reports
    // those 2. Step 7 is held back and reported by step 8. Step 9, at 4000, lies before the window
    // opened at 5000 and still gets through.
    logRateLimit limit(2, 1000, &fake_clock);
    struct step {
        uint64_t at_ms;
        int level;
        const char *want; // the line written, or nullptr when held back (or below the threshold)
    } steps[] = {
        {0, LL_W, "drop 0"},
        {10, LL_W, "drop 1"},
        {20, LL_W, nullptr},
        {30, LL_V, nullptr}, // above the threshold: neither written nor counted
        {999, LL_W, nullptr},
        {1000, LL_W, "drop 5 (2 suppressed)"},
        {1001, LL_W, "drop 6"},
        {1500, LL_W, nullptr},
        {5000, LL_W, "drop 8 (1 suppressed)"},
        {4000, LL_W, "drop 9"}, // a clock that went back starts a new window
    };
    // Counts the lines expected in the file so far. A held-back step must leave the file at this
    // length, and a written one must add exactly one line.
    size_t written = 0;
    for (size_t i = 0; i < std::size(steps); ++i) {
        fake_now_ms = steps[i].at_ms;
        OLOG_LIMITED(limit, steps[i].level, LM_SOCK, "drop %d", int(i));
        auto got = lines();
        if (steps[i].want == nullptr) {
            EXPECT_EQ(got.size(), written) << "step " << i;
            continue;
        }
        ASSERT_EQ(got.size(), ++written) << "step " << i;
        const std::string tail = std::string("(SOCK) ") + steps[i].want;
        // The min keeps the start position from wrapping below zero when a line is shorter than
        // the expected tail; the comparison then fails normally instead of substr throwing.
        EXPECT_EQ(got.back().substr(got.back().size() - std::min(got.back().size(), tail.size())), tail)
            << got.back();
    }
}

TEST(logRateLimit, SharedByThreadsKeepsItsBudget)
{
    // The clock stands still at 0, so all 40000 calls from the four threads fall into a single
    // window with a budget of 3.
    fake_now_ms = 0;
    logRateLimit limit(3, 1000, &fake_clock);
    std::atomic<uint32_t> allowed{0}, reported{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                uint32_t held = 0;
                if (limit.allow(held)) {
                    ++allowed;
                    reported += held;
                }
            }
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(allowed.load(), 3u);
    uint32_t held = 0;
    // allow_at() takes the time as an argument, so the next window can be opened without touching
    // the clock. Its first allowed call hands over the number held back before it. Adding what the
    // threads were already told must give 39997; a lost or doubled count changes that sum.
    ASSERT_TRUE(limit.allow_at(1000, held));
    EXPECT_EQ(held + reported.load(), 40000u - 3u); // every line held back is counted once
}

TEST_F(loggerTest, LevelZeroPassesAtThresholdZero)
{
    // Level 0 is not above threshold 0, so the lowest threshold still lets LL_N lines through.
    log->set_threshold(0);
    OLOG(LL_A, LM_CTL, "hidden");
    OLOG(LL_N, LM_SOCK, "always");
    auto got = lines();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].substr(0, 2), "N/");
    EXPECT_NE(got[0].find("(SOCK) always"), std::string::npos);
}

TEST_F(loggerTest, NamesAndMask)
{
    struct {
        int level, module;
        bool in_mask;
        const char *expect; // substring of the line, or null: no line
    } cases[] = {
        {LL_E, LM_AUTH, true, "E/"},        {LL_I, LM_LC, true, "(LC) "},
        {LL_I, LM_OTHER, true, "(OTHER) "}, {LL_I, LM_OTHER, false, nullptr}, // module 18 has its own bit
        {9, LM_TUN, true, nullptr},                                           // above the threshold
        {-1, LM_TUN, true, "N/"},                                             // unknown levels print N
        {LL_I, 40, true, nullptr},                                            // no bit: never passes
        {LL_I, -2, true, nullptr},
    };
    // Rows with the same module and in_mask value share a log file. The two LM_TUN rows do: level
    // 9 must leave the file empty, and it has to come before level -1, which expects exactly one
    // line there.
    for (auto &c : cases) {
        log->set_location(dir.path.c_str(),
                          ("m" + std::to_string(c.module) + "_" + std::to_string(c.in_mask)).c_str());
        // Starts with all 32 bits set, so the rows for modules 40 and -2 show that a module
        // without a bit is refused even by a full mask.
        uint32_t mask = 0xffffffffu;
        if (!c.in_mask)
            mask &= ~logger::module_bit(c.module);
        log->set_module_mask(mask);
        OLOG(c.level, c.module, "x");
        auto got = read_lines(log->current_file_name());
        if (!c.expect) {
            EXPECT_TRUE(got.empty()) << c.level << "/" << c.module;
        } else {
            ASSERT_EQ(got.size(), 1u) << c.level << "/" << c.module;
            EXPECT_NE(got[0].find(c.expect), std::string::npos) << got[0];
        }
    }
}

TEST_F(loggerTest, LongMessageIsCut)
{
    // Has to stay longer than LOG_MESSAGE_MAX, or nothing is cut and the length check fails.
    std::string big(20000, 'q');
    OLOG(LL_I, LM_DATA, "%s", big.c_str());
    auto got = lines();
    ASSERT_EQ(got.size(), 1u);
    auto pos = got[0].find("(DATA) ");
    ASSERT_NE(pos, std::string::npos);
    // 7 is the length of "(DATA) ", so what remains is the message alone. The limit includes the
    // terminating null, hence one character less.
    EXPECT_EQ(got[0].size() - pos - 7, LOG_MESSAGE_MAX - 1);
}

TEST_F(loggerTest, DirectoryCreatedOnceMissingParentFails)
{
    std::string sub = dir.path + "/logs";
    log->set_location(sub.c_str(), "ostrel");
    // Under this mask a plain mkdir with 0755 would give 0750. The 0755 expected below therefore
    // shows that the folder's mode does not depend on the caller's umask. The old mask is put back
    // right after the line is logged, as it applies to the whole process.
    mode_t old = umask(027);
    OLOG(LL_I, LM_OS, "one");
    umask(old);
    struct stat st {};
    ASSERT_EQ(stat(sub.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    ASSERT_EQ(stat(log->current_file_name().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u); // lines may tell what others must not read

    // Two levels are missing here, and just the last folder of a location is ever created.
    // passes() turns false although level and module are allowed, so it also reflects whether the
    // file can be opened.
    std::string deep = dir.path + "/missing/logs";
    log->set_location(deep.c_str(), "ostrel");
    EXPECT_FALSE(log->passes(LL_I, LM_OS));
    EXPECT_NE(stat((dir.path + "/missing").c_str(), &st), 0);
}

// What someone else put at the log's names is never written through nor
// changed: a folder that is a link or not ours, a file that is a link, a
// FIFO (which must not block either). A file of ours already there is
// made 0600.
TEST_F(loggerTest, NothingWrittenThroughForeignNames)
{
    // The two places a planted link leads to. The checks after each row compare them with this
    // starting state: 4 bytes ("keep") and mode 0600 for the file, 0700 for the folder.
    const std::string target_dir = dir.path + "/elsewhere", target = dir.path + "/secret";
    ASSERT_EQ(mkdir(target_dir.c_str(), 0700), 0);
    std::ofstream(target) << "keep";
    ASSERT_EQ(chmod(target.c_str(), 0600), 0);
    struct {
        const char *what;
        // Returns void because the ASSERT_ macros need that. A failing one leaves just this
        // callback, and the row then goes on.
        std::function<void(const std::string &logs, const std::string &file)> plant;
        bool writes;
    } cases[] = {
        {"folder is a link",
         [&](const std::string &logs, const std::string &) {
             ASSERT_EQ(symlink(target_dir.c_str(), logs.c_str()), 0);
         },
         false},
        {"file is a link",
         [&](const std::string &logs, const std::string &file) {
             ASSERT_EQ(mkdir(logs.c_str(), 0755), 0);
             ASSERT_EQ(symlink(target.c_str(), file.c_str()), 0);
         },
         false},
        {"file is a FIFO",
         [&](const std::string &logs, const std::string &file) {
             ASSERT_EQ(mkdir(logs.c_str(), 0755), 0);
             // Nothing reads from this FIFO, so an ordinary blocking open for writing would hang
             // the test here.
             ASSERT_EQ(mkfifo(file.c_str(), 0644), 0);
         },
         false},
        {"folder of another owner",
         [&](const std::string &logs, const std::string &) {
             ASSERT_EQ(mkdir(logs.c_str(), 0755), 0);
             // Giving a folder away needs root. For other users the row becomes an ordinary folder
             // of their own, which is why its expected result below also depends on geteuid().
             if (geteuid() == 0) {
                 ASSERT_EQ(chown(logs.c_str(), 65534, 65534), 0);
             }
         },
         geteuid() != 0},
        {"file of ours, mode 0644 (an older one)",
         [&](const std::string &logs, const std::string &file) {
             ASSERT_EQ(mkdir(logs.c_str(), 0755), 0);
             std::ofstream(file) << "";
             // Set explicitly because the mode a new file gets from ofstream depends on the umask.
             ASSERT_EQ(chmod(file.c_str(), 0644), 0);
         },
         true},
        {"file of ours, mode 0600",
         [&](const std::string &logs, const std::string &file) {
             ASSERT_EQ(mkdir(logs.c_str(), 0755), 0);
             std::ofstream(file) << "";
             ASSERT_EQ(chmod(file.c_str(), 0600), 0);
         },
         true},
    };
    int round = 0;
    for (auto &c : cases) {
        // A new folder name per row, so that nothing planted for one row is met by the next.
        const std::string logs = dir.path + "/logs" + std::to_string(round++);
        // The order matters: the location is set first to learn the file name, then the obstacle
        // is planted, and only then is a line logged. Logging earlier would create the folder and
        // make the mkdir in plant fail.
        log->set_location(logs.c_str(), "ostrel");
        const std::string file = log->current_file_name();
        c.plant(logs, file);
        OLOG(LL_I, LM_OS, "a line");
        EXPECT_EQ(log->passes(LL_I, LM_OS), c.writes) << c.what;
        struct stat st {};
        ASSERT_EQ(stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << c.what;
        EXPECT_EQ(st.st_size, 4) << c.what;
        ASSERT_EQ(stat(target_dir.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u) << c.what;
        // The log's file name placed inside the link's target folder. If the folder link had been
        // followed, the new file would turn up here.
        const std::string through = target_dir + file.substr(file.rfind('/'));
        EXPECT_NE(access(through.c_str(), F_OK), 0) << c.what << ": a file made through the link";
        if (c.writes) {
            // lstat looks at the name itself, so a link to a 0600 file would not pass for the log
            // file.
            ASSERT_EQ(lstat(file.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600u) << c.what;
            EXPECT_EQ(read_lines(file).size(), 1u) << c.what;
        }
        log->close_file();
    }
}

// Secrets never reach a line, whoever logs them and however they are
// quoted: the value of a secret key is masked, everything around it stays.
TEST(logMaskSecrets, Table)
{
    // The rows fix the length of the mask: a one-character value becomes one star, while six
    // characters or more become six, so longer lengths do not show. Keys must match as a whole,
    // which keeps "tokens" and "password_hint" readable. A value cut off before its closing quote
    // is masked without a quote being added.
    struct {
        const char *in, *out;
    } cases[] = {
        {R"({"password":"hunter22","account":"a"})", R"({"password":"******","account":"a"})"},
        {R"({"auxAuthValue":"123456"})", R"({"auxAuthValue":"******"})"},
        {R"(device information: {"name":"pc","auxAuthValue" : "9876543210"})",
         R"(device information: {"name":"pc","auxAuthValue" : "******"})"},
        {R"(Device logon:{"ticket":"T-0123456789abcdef","vip":"10.8.0.2"})",
         R"(Device logon:{"ticket":"******","vip":"10.8.0.2"})"},
        {R"({"admin_token":"abcdefghij","disco_token":"k","Token":"xyzxyzxyz"})",
         R"({"admin_token":"******","disco_token":"*","Token":"******"})"},
        {R"({"ni":"n1","enc_ni":"0011223344556677"})", R"({"ni":"n1","enc_ni":"******"})"},
        // A JSON text carried as a string, and an escaped quote in a value.
        {R"({"data":"{\"ticket\":\"secret-ticket\"}"})", R"({"data":"{\"ticket\":\"******\"}"})"},
        {R"({"password":"a\"bcdefgh","x":1})", R"({"password":"******","x":1})"},
        // A number value, and keys that only look alike.
        {R"({"ticket":1234567,"tokens":"keep","password_hint":"keep"})",
         R"({"ticket":******,"tokens":"keep","password_hint":"keep"})"},
        // Cut lines: no read past the end.
        {R"({"password":"abcdefghijk)", R"({"password":"******)"},
        {R"({"password")", R"({"password")"},
        {"no quotes at all", "no quotes at all"},
    };
    for (const auto &c : cases) {
        // The masking works in place, so it needs a writable copy with its terminator; the length
        // passed in leaves the terminator out.
        std::string buffer(c.in);
        buffer.push_back('\0');
        size_t n = log_mask_secrets(&buffer[0], buffer.size() - 1);
        // Reading through c_str() stops at the first null, so this also checks that the terminator
        // moved to the end of the shortened text. The returned length must agree with it.
        EXPECT_EQ(std::string(buffer.c_str()), c.out) << c.in;
        EXPECT_EQ(n, strlen(c.out)) << c.in;
    }
}

TEST_F(loggerTest, SecretsMaskedInTheFile)
{
    // The secrets arrive through a %s argument and not in the format string, so they are found
    // only if masking runs on the formatted message.
    OLOG(LL_I, LM_AUTH, "device information: %s", R"({"auxAuthValue":"314159265","ticket":"TICKET-XYZ"})");
    auto got = lines();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].find("314159265"), std::string::npos) << got[0];
    EXPECT_EQ(got[0].find("TICKET-XYZ"), std::string::npos) << got[0];
    EXPECT_NE(got[0].find(R"("auxAuthValue":"******")"), std::string::npos) << got[0];
}

// A month's file at its limit is moved aside and the month goes on in a
// fresh one: the error line written after the limit is in the file, also
// after the file is opened again (a restart), and the month never holds more
// than the two files.
TEST(loggerIOTest, PastItsLimitTheNextErrorLineIsWritten)
{
    tempDir dir;
    loggerIO io;
    // Small enough for a few lines to fill. A line here is "I/h (OS) " plus 50 characters and a
    // line break, 60 bytes in all, so six lines take 360 and a seventh would make 420.
    io.size_limit = 400;
    io.set_location(dir.path.c_str(), "ostrel");
    const time_t now = time(nullptr);
    const std::string file = io.file_name(now), aside = file + ".1";
    ASSERT_TRUE(io.open_at(now));
    const std::string line(50, 'x');
    // Twenty lines are 1200 bytes, so the file is moved aside more than once and the earlier ".1"
    // has to give way each time.
    for (int i = 0; i < 20; ++i)
        io.write(LL_I, LM_OS, "h ", line.c_str());
    io.write(LL_E, LM_UI, "h ", "the error after the limit");
    auto got = read_lines(file);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), "E/h (UI) the error after the limit");
    // rfind with position 0 can match at the start alone, so a result of 0 means "begins with this
    // text".
    EXPECT_EQ(got[0].rfind("log file reached 400 bytes: the lines before are in ", 0), 0u) << got[0];
    auto before = read_lines(aside);
    ASSERT_FALSE(before.empty());
    // Holds when the last line moved aside ends with the complete text, so the move did not cut a
    // line.
    EXPECT_EQ(before.back().find(line), before.back().size() - line.size());

    struct stat st {};
    for (const std::string &f : {file, aside}) {
        ASSERT_EQ(stat(f.c_str(), &st), 0) << f;
        EXPECT_LE(uint64_t(st.st_size), 400u) << f;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
    }
    // Opened again: the lines go on into the same file, past its limit
    // again into a fresh one; two files in all.
    io.close();
    ASSERT_TRUE(io.open_at(now));
    for (int i = 0; i < 10; ++i)
        io.write(LL_I, LM_OS, "h ", line.c_str());
    io.write(LL_E, LM_UI, "h ", "the error after a restart");
    EXPECT_EQ(read_lines(file).back(), "E/h (UI) the error after a restart");
    int files = 0;
    // is_regular_file() counts as 0 or 1, so the sum is the number of files left in the directory.
    for (const auto &entry : std::filesystem::directory_iterator(dir.path))
        files += entry.is_regular_file();
    EXPECT_EQ(files, 2);
}

// Whatever stands at the name the full file goes to, the log goes on and
// its fresh file says what happened: a FIFO or a link there is removed (the
// link's target untouched), a folder with something in it is left and the
// next name taken.
TEST(loggerIOTest, RotationNeverGoesSilent)
{
    struct row {
        const char *what;
        // Gets the name the full file would be moved to and the log's directory, and puts the
        // obstacle there.
        std::function<void(const std::string &aside, const std::string &dir)> plant;
        const char *moved_to; // suffix of the file the lines before are in
        const char *says;
    } rows[] = {
        {"a folder with a file in it",
         [](const std::string &aside, const std::string &) {
             ASSERT_EQ(mkdir(aside.c_str(), 0700), 0);
             // The file inside keeps the folder from being removed or replaced by a rename, which
             // forces the step to the ".2" name.
             std::ofstream(aside + "/x") << "x";
         },
         ".2", "(a folder stands at "},
        {"a FIFO",
         [](const std::string &aside, const std::string &) { ASSERT_EQ(mkfifo(aside.c_str(), 0600), 0); },
         ".1", "(a FIFO stood at that name: removed)"},
        {"a link to another file",
         [](const std::string &aside, const std::string &dir) {
             std::ofstream(dir + "/target") << "kept\n";
             ASSERT_EQ(symlink((dir + "/target").c_str(), aside.c_str()), 0);
         },
         ".1", "(a symbolic link stood at that name: removed)"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        tempDir dir;
        loggerIO io;
        io.size_limit = 400;
        io.set_location(dir.path.c_str(), "ostrel");
        const time_t now = time(nullptr);
        const std::string file = io.file_name(now);
        // Planted before the first write, so that the obstacle is in place when the limit is
        // reached.
        r.plant(file + ".1", dir.path);
        ASSERT_TRUE(io.open_at(now));
        // Lines of 60 bytes: the seventh would pass the limit, so the six
        // before it are moved aside, once; the seventh and the error line
        // after it go on in the fresh file.
        const std::string line(50, 'x');
        for (int i = 0; i < 7; ++i)
            io.write(LL_I, LM_OS, "h ", line.c_str());
        io.write(LL_E, LM_UI, "h ", "the error after the limit");
        auto got = read_lines(file);
        // The three lines are the notice about the move, the seventh line and the error line.
        ASSERT_EQ(got.size(), 3u);
        EXPECT_EQ(got.back(), "E/h (UI) the error after the limit");
        const std::string aside = file + r.moved_to;
        // The notice gives the bare file name, so the directory part is cut off before comparing.
        EXPECT_EQ(got[0].rfind("log file reached 400 bytes: the lines before are in " +
                                   aside.substr(aside.rfind('/') + 1),
                               0),
                  0u)
            << got[0];
        EXPECT_NE(got[0].find(r.says), std::string::npos) << got[0];
        struct stat st {};
        // lstat does not follow links, so the check fails if the planted link still stands at that
        // name. The FIFO fails the regular-file test in the same way.
        ASSERT_EQ(lstat(aside.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(read_lines(aside).size(), 6u);
        // Only the link row creates this file. Its single line must survive, which shows that the
        // log was moved over the link and not written through it.
        if (std::filesystem::exists(dir.path + "/target")) {
            EXPECT_EQ(read_lines(dir.path + "/target"), std::vector<std::string>{"kept"});
        }
    }
}

// Stores the lines it is offered and can decline them through take. It has no lock of its own, and
// the test using it logs from one thread.
struct recordingSink : logOutPutBase {
    std::vector<std::string> got;
    bool take = true;
    void output(const std::string &line) override { got.push_back(line); }
    bool enabled(int, int, const char *, const char *) override { return take; }
};

// Four lines are logged in the first part and all four reach the file. The sink keeps just the
// first: the LM_LC line bypasses it, the third is declined through take, and the fourth comes
// after it was detached.
TEST_F(loggerTest, SinkGetsLinesButNotLogChannelOnes)
{
    recordingSink sink;
    log->set_sink(&sink);
    OLOG(LL_W, LM_GW, "to both");
    OLOG(LL_W, LM_LC, "file only");
    sink.take = false;
    OLOG(LL_W, LM_GW, "declined");
    log->detach_sink(&sink);
    OLOG(LL_W, LM_GW, "after detach");

    ASSERT_EQ(sink.got.size(), 1u);
    EXPECT_TRUE(std::regex_match(sink.got[0], std::regex(R"(^W/\[.*\]\(logger\.cpp:\d+\): \(GW\) to both$)")))
        << sink.got[0];
    EXPECT_EQ(lines().size(), 4u);

    // Sink only: no file line.
    log->set_sink(&sink);
    sink.take = true;
    // With file output off the sink must still be served, so its count rises to 2 while the file
    // stays at 4 lines.
    log->set_file_output(false);
    OLOG(LL_W, LM_GW, "sink only");
    EXPECT_EQ(sink.got.size(), 2u);
    EXPECT_EQ(lines().size(), 4u);
}

TEST_F(loggerTest, LineBreaksInMessagesStayInTheirRecord)
{
    // Each line break character becomes one space, so the leading one gives two spaces after
    // "(CTL)" and the trailing one a space at the end. In the next message "\r\n" turns into two
    // spaces. Left alone, it would start a new line that looks like a genuine record.
    OLOG(LL_I, LM_CTL, "\nreceived exit signal.\n");
    OLOG(LL_I, LM_AS, "name %s", "evil\r\nI/[2026/01/01 00:00:00:000000](x.cpp:1): (CTL) forged");
    auto got = lines();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(std::regex_match(
        got[0], std::regex(R"(^I/\[.*\]\(logger\.cpp:\d+\): \(CTL\)  received exit signal\. $)")))
        << got[0];
    EXPECT_NE(got[1].find("(AS) name evil  I/["), std::string::npos) << got[1];
}

TEST_F(loggerTest, NoTimestampWhenFlagClear)
{
    // The fixture uses 7; clearing the lowest bit drops the bracketed time and leaves the source
    // position and module name.
    log->set_flags(6);
    OLOG(LL_I, LM_UI, "plain");
    auto got = lines();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(std::regex_match(got[0], std::regex(R"(^I/\(logger\.cpp:\d+\): \(UI\) plain$)"))) << got[0];
}

TEST_F(loggerTest, ThreadsNeverInterleave)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i)
                OLOG(LL_I, LM_RX, "thread %d line %d %s", t, i, "payload-payload-payload");
        });
    for (auto &th : threads)
        th.join();
    auto got = lines();
    ASSERT_EQ(got.size(), 800u);
    // Anchored at both ends, so a line holding parts of two messages does not match. The count of
    // 800 (4 threads of 200) catches lost or split ones.
    const std::regex shape(
        R"(^I/\[.*\]\(logger\.cpp:\d+\): \(RX\) thread \d line \d+ payload-payload-payload$)");
    for (auto &l : got)
        ASSERT_TRUE(std::regex_match(l, shape)) << l;
}

TEST_F(loggerTest, EventRecords)
{
    std::string file = dir.path + "/events";
    log->set_event_file(file);
    log->record_event(3, 1000); // off: nothing written
    log->set_event_records(true);
    log->record_event(5, 0x0102030405060708LL);
    log->record_event(7, -5);
    log->set_event_records(false);

    std::ifstream in(file, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A record is 9 bytes: the 64-bit time in the machine's own byte order, then the event number
    // in one byte. Two records make 18, so the call made while recording was off left nothing.
    ASSERT_EQ(data.size(), 18u);
    int64_t t;
    memcpy(&t, data.data(), 8);
    EXPECT_EQ(t, 0x0102030405060708LL);
    EXPECT_EQ(uint8_t(data[8]), 5);
    // The second time starts at offset 9, which is not aligned for an int64_t, so it is copied out
    // and not read through a cast pointer.
    memcpy(&t, data.data() + 9, 8);
    EXPECT_EQ(t, -5);
    EXPECT_EQ(uint8_t(data[17]), 7);
}

// Takes ordinary calendar numbers and shifts them to what struct tm expects: years since 1900 and
// months from 0. The result depends on the TZ in force at the call.
time_t local_time(int year, int mon, int day, int h, int m, int s)
{
    struct tm tm {};
    tm.tm_year = year - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = day;
    tm.tm_hour = h;
    tm.tm_min = m;
    tm.tm_sec = s;
    // Lets mktime work out whether daylight saving time applies on that date; a fixed 0 or 1 could
    // shift the result by an hour.
    tm.tm_isdst = -1;
    return mktime(&tm);
}

// The month switch, also where daylight saving time is in effect when the
// month changes (its last hour must not go into the old month's file).
TEST(loggerIOTest, MonthSwitch)
{
    tempDir dir;
    const char *old_tz = getenv("TZ");
    // Copied because the setenv calls below may invalidate the pointer from getenv. Afterwards
    // old_tz serves just to tell "was set" from "was not set".
    std::string saved = old_tz ? old_tz : "";
    // The second zone puts summer time between the last Sundays of March and October. In 2027
    // these are 28 March and 31 October, so March starts in winter time and ends in summer time,
    // while October does the reverse on its very last day. An offset taken from the start of the
    // month would miss the end by an hour.
    struct {
        const char *tz;
        int y, mo, d, h, mi, s; // last second of a month
        const char *before, *after;
    } cases[] = {
        {"UTC0", 2026, 12, 31, 23, 59, 59, "/ostrel-2026-12.log", "/ostrel-2027-1.log"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", 2027, 3, 31, 23, 59, 59, "/ostrel-2027-3.log", "/ostrel-2027-4.log"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", 2027, 10, 31, 23, 59, 59, "/ostrel-2027-10.log",
         "/ostrel-2027-11.log"},
    };
    for (auto &c : cases) {
        setenv("TZ", c.tz, 1);
        tzset();
        loggerIO io;
        io.set_location(dir.path.c_str(), "ostrel");
        time_t last = local_time(c.y, c.mo, c.d, c.h, c.mi, c.s);
        ASSERT_TRUE(io.open_at(last - 3600));
        // valid_until is the last second that still belongs to the open file, not the first of the
        // next month. Hence open_at(last) keeps the file and open_at(last + 1) switches.
        EXPECT_EQ(io.valid_until, last) << c.tz << " " << c.mo;
        EXPECT_EQ(io.file_name(last), dir.path + c.before);
        int fd = io.fd;
        ASSERT_TRUE(io.open_at(last));
        EXPECT_EQ(io.fd, fd); // still the same month: no reopen
        ASSERT_TRUE(io.open_at(last + 1));
        EXPECT_EQ(io.file_name(last + 1), dir.path + c.after);
        struct stat st {};
        EXPECT_EQ(stat((dir.path + c.after).c_str(), &st), 0);
    }
    // An unset TZ and an empty one are different settings, so the variable is removed if it was
    // not there before. The tzset() after it makes later tests see the old zone again.
    if (old_tz)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

} // namespace
