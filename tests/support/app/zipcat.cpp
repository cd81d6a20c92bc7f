// zipcat ARCHIVE ENTRY [PASSWORD]: writes the entry's bytes to stdout through
// the application's own archive loader, exit 0; on any failure nothing on
// stdout, the loader's log lines on stderr, exit 1. The password defaults to
// the one the resource archive is built with.
#include <cstdio>
#include <string>

#include "archive/zipURLProtocol.h"
#include "uiPassword.h"

int main(int argc, char **argv)
{
    if (argc < 3 || argc > 4) {
        fprintf(stderr, "usage: zipcat ARCHIVE ENTRY [PASSWORD]\n");
        return 2;
    }
    std::string bytes;
    if (!zipURLProtocol::load(argv[1], argv[2], argc == 4 ? argv[3] : OSTREL_UI_PASSWORD, bytes))
        return 1;
    return fwrite(bytes.data(), 1, bytes.size(), stdout) == bytes.size() ? 0 : 1;
}
