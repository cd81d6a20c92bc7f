// The daemon's entry on Linux: builds the process-wide components, stores the
// built-in identifiers and hands everything to the main loop.

#include <curl/curl.h>

#include <cstdlib>

#include "ctlsocket/uiAccess.h"
#include "daemonRoot.h"

int main(int argc, char **argv)
{
    curl_global_init(CURL_GLOBAL_ALL); // once, before any thread can make an HTTP session
    daemonParts &parts = assemble_daemon();
    // The group whose members drive the daemon, when the service names one
    // other than the default.
    if (const char *group = std::getenv(UI_OPERATOR_GROUP_ENV); group && *group)
        parts.context.operator_group = group;
    return run(parts.context, argc, argv);
}
