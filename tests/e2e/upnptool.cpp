// Drives the UPnP client one call a word group, in one process (the client
// remembers its own mappings between calls), and prints each call's result:
//   discover WAN LAN DELAY_MS        ("-" for an empty address)
//   add EXT INT PROTO LABEL [LEASE]  ("-" for an empty label)
//   del EXT PROTO
//   dellabel LABEL
//   entries FILE                     (the XML document written to FILE; "-" none)
//   init | release | wait            (wait: reads one line of standard input)
// Lines: "<call> = <result>". The client's log lines go to standard error.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include "foundation/logger.h"
#include "logSinks.h"
#include "services/upnp.h"

namespace {

const char *arg(const char *text)
{
    return strcmp(text, "-") == 0 ? "" : text;
}

int usage()
{
    std::fprintf(stderr, "usage: upnptool CALL ARGS... [CALL ARGS...]\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    testutil::stderrSink sink;
    logger &log = logger_instance();
    // The logger writes through its monthly file: a private one, removed at the end.
    char dir[] = "/tmp/upnptool.XXXXXX";
    if (!mkdtemp(dir))
        return 1;
    log.set_location(dir, "upnptool");
    log.set_sink(&sink);
    log.set_module_mask(~0u);
    log.set_threshold(LL_V);

    upnp *client = upnp::instance();
    client->initialize();
    for (int i = 1; i < argc;) {
        const std::string call = argv[i];
        auto need = [&](int n) { return i + n < argc; };
        int result = 0;
        if (call == "discover" && need(3)) {
            result = client->discover(arg(argv[i + 1]), arg(argv[i + 2]),
                                      static_cast<unsigned>(strtoul(argv[i + 3], nullptr, 10)));
            i += 4;
        } else if (call == "add" && need(4)) {
            const char *lease = nullptr;
            int used = 5;
            if (need(5) && strspn(argv[i + 5], "0123456789") == strlen(argv[i + 5]) && argv[i + 5][0]) {
                lease = argv[i + 5];
                used = 6;
            }
            result = client->add_port_mapping(argv[i + 1], argv[i + 2], argv[i + 3], arg(argv[i + 4]), lease);
            i += used;
        } else if (call == "del" && need(2)) {
            result = client->del_port_mapping(argv[i + 1], argv[i + 2]);
            i += 3;
        } else if (call == "dellabel" && need(1)) {
            client->del_port_mapping_by_label(arg(argv[i + 1]));
            i += 2;
        } else if (call == "entries" && need(1)) {
            char *text = nullptr;
            result = client->get_port_mapping_entries(&text);
            if (text && strcmp(argv[i + 1], "-") != 0) {
                FILE *f = std::fopen(argv[i + 1], "w");
                if (f) {
                    std::fputs(text, f);
                    std::fclose(f);
                }
            }
            std::free(text);
            i += 2;
        } else if (call == "init") {
            result = client->initialize();
            i += 1;
        } else if (call == "release") {
            upnp::release();
            client = upnp::instance();
            i += 1;
        } else if (call == "wait") {
            std::printf("waiting\n");
            std::fflush(stdout);
            char line[64];
            if (!std::fgets(line, sizeof line, stdin))
                result = 1;
            i += 1;
        } else {
            return usage();
        }
        std::printf("%s = %d\n", call.c_str(), result);
        std::fflush(stdout);
    }
    upnp::release();
    log.detach_sink(&sink);
    log.set_threshold(0);
    const std::string file = log.current_file_name();
    unlink(file.c_str());
    rmdir(dir);
    return 0;
}
