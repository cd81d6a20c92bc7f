// The domain-pattern list from the command line:
//   pactool [-n] [-d] FILE NAME...   configure (enabled unless -d, negation
//                                    with -n) from the pattern file FILE ("-":
//                                    none), then Match for each NAME
//   pactool --pairs                  per standard-input line "PATTERN<TAB>NAME":
//                                    a list of that one pattern, Match's answer
// Prints "configure = R" and "NAME = M" lines (--pairs: one answer a line);
// the list's log lines go to standard error.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "foundation/logger.h"
#include "logSinks.h"
#include "services/proxy_auto_config.h"

int main(int argc, char **argv)
{
    testutil::stderrSink sink;
    logger &log = logger_instance();
    char dir[] = "/tmp/pactool.XXXXXX";
    if (!mkdtemp(dir))
        return 1;
    log.set_location(dir, "pactool");
    log.set_sink(&sink);
    log.set_module_mask(~0u);
    log.set_threshold(LL_D); // the per-name "domain ... is matched" lines are level O

    int rc = 0;
    if (argc == 2 && strcmp(argv[1], "--pairs") == 0) {
        std::string line;
        while (std::getline(std::cin, line)) {
            const size_t tab = line.find('\t');
            if (tab == std::string::npos) {
                rc = 2;
                break;
            }
            proxy_auto_config list;
            list.configure(true, "", false);
            list.add_pattern(line.substr(0, tab));
            std::printf("%d\n", list.Match(line.substr(tab + 1)));
        }
    } else {
        bool negation = false, enable = true;
        int i = 1;
        for (; i < argc && argv[i][0] == '-' && argv[i][1]; ++i) {
            if (strcmp(argv[i], "-n") == 0)
                negation = true;
            else if (strcmp(argv[i], "-d") == 0)
                enable = false;
            else
                break;
        }
        if (i >= argc) {
            std::fprintf(stderr, "usage: pactool [-n] [-d] FILE NAME... | pactool --pairs\n");
            rc = 2;
        } else {
            const std::string file = strcmp(argv[i], "-") == 0 ? "" : argv[i];
            proxy_auto_config list;
            std::printf("configure = %d\n", list.configure(enable, file, negation));
            std::printf("patterns = %zu\n", list.size());
            for (++i; i < argc; ++i)
                std::printf("%s = %d\n", argv[i], list.Match(argv[i]));
        }
    }
    std::fflush(stdout);
    log.detach_sink(&sink);
    log.set_threshold(0);
    const std::string file = log.current_file_name();
    unlink(file.c_str());
    rmdir(dir);
    return rc;
}
