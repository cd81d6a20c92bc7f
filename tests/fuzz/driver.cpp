// Stand-alone driver for the fuzz harnesses when libFuzzer is not in use:
// replays every file named on the command line (or found in the harness's
// seed directory), then feeds -runs=N inputs made by mutating those seeds and
// by plain random bytes, with a fixed seed so that a failure repeats.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

// Each input reaches the harness through this one entry point, and its return value is ignored: a
// harness signals failure by ending the process, so the closing message is printed only if no
// input did that. Paths are gathered first, then loaded into the corpus, which is replayed
// unchanged before any generated input. One generator drives both the choice of input and its
// edits, so a failing run repeats only with the same corpus in the same order.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

// A file that cannot be opened gives an empty vector, which still counts as a seed.
std::vector<uint8_t> read_file(const std::filesystem::path &p)
{
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Applies one to eight edits in place. The empty checks keep the modulo from dividing by zero; an
// empty buffer can grow again only through the insertion case.
void mutate(std::vector<uint8_t> &buf, std::mt19937_64 &rng)
{
    int edits = 1 + static_cast<int>(rng() % 8);
    for (int i = 0; i < edits; ++i) {
        switch (rng() % 5) {
        case 0:
            if (!buf.empty())
                buf[rng() % buf.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
            break;
        case 1:
            if (!buf.empty())
                buf[rng() % buf.size()] = static_cast<uint8_t>(rng());
            break;
        case 2:
            // The + 1 admits the end position: three bytes give offsets 0 to 3.
            buf.insert(buf.begin() + static_cast<long>(buf.empty() ? 0 : rng() % (buf.size() + 1)),
                       static_cast<uint8_t>(rng()));
            break;
        case 3:
            if (!buf.empty())
                buf.erase(buf.begin() + static_cast<long>(rng() % buf.size()));
            break;
        default:
            // The new size is at most the old one, so this truncates, possibly to nothing.
            if (!buf.empty())
                buf.resize(rng() % (buf.size() + 1));
            break;
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    long runs = 10000;
    std::vector<std::filesystem::path> seeds;
    for (int i = 1; i < argc; ++i) {
        // With -runs=0, or text that is no number, only the replay happens.
        if (std::strncmp(argv[i], "-runs=", 6) == 0)
            runs = std::strtol(argv[i] + 6, nullptr, 10);
        else
            seeds.emplace_back(argv[i]);
    }
#ifdef OSTREL_SOURCE_DIR
    if (seeds.empty()) {
        std::string name = std::filesystem::path(argv[0]).filename().string();
        // For example, fuzz_pidText reads tests/fuzz/seeds/pidText.
        if (name.rfind("fuzz_", 0) == 0)
            name = name.substr(5);
        std::filesystem::path dir = std::filesystem::path(OSTREL_SOURCE_DIR) / "tests/fuzz/seeds" / name;
        std::error_code ec;
        // The error_code overload makes a missing directory mean no seeds instead of an exception.
        if (std::filesystem::is_directory(dir, ec))
            for (auto &e : std::filesystem::directory_iterator(dir))
                if (e.is_regular_file())
                    seeds.push_back(e.path());
    }
#endif
    std::vector<std::vector<uint8_t>> corpus;
    for (auto &p : seeds) {
        if (std::filesystem::is_directory(p)) {
            for (auto &e : std::filesystem::directory_iterator(p))
                if (e.is_regular_file())
                    corpus.push_back(read_file(e.path()));
        } else {
            corpus.push_back(read_file(p));
        }
    }
    for (auto &c : corpus)
        LLVMFuzzerTestOneInput(c.data(), c.size());

    std::mt19937_64 rng(0x05724e1dULL);
    std::vector<uint8_t> buf;
    for (long i = 0; i < runs; ++i) {
        // About three runs in four mutate a seed; an empty corpus must be ruled out before the
        // modulo below.
        if (!corpus.empty() && (rng() % 4) != 0) {
            buf = corpus[rng() % corpus.size()];
            mutate(buf, rng);
        } else {
            buf.resize(rng() % 512);
            for (auto &b : buf)
                b = static_cast<uint8_t>(rng());
        }
        LLVMFuzzerTestOneInput(buf.data(), buf.size());
    }
    std::printf("fuzz driver: %zu seeds, %ld runs, no failure\n", corpus.size(), runs);
    return 0;
}
