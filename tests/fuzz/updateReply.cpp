// The update service's reply as the updater takes it: arbitrary bytes as the
// body of a check POST. Whatever the body, nothing throws, the domains kept
// are host-name strings within the limits, and every file entry read from
// the description has a name (maybe empty) the working directory check
// either accepts as a plain name or refuses.
#include <cstdint>
#include <string>

#include "services/updateManagerBase.h"

namespace {

struct fuzzUpdater : updateManagerBase {
    std::string body;
    fuzzUpdater() { ready = true; }

protected:
    std::string _httpsession_post_msg(const std::string &, const std::string &, const std::string &) override
    {
        return body;
    }
    localtionDefsBase *_defs() override { return nullptr; } // no files written
    osInterfaceBase *_os() override { return nullptr; }
    void _ids(std::string &partner, std::string &app) override { partner = app = ""; }
    bool _check_now() override { return false; }
    void _clear_check_now() override {}
    std::string _account_devid() override { return ""; }
    void _set_new_version(const std::string &) override {}
    void _set_weburl(const std::string &) override {}
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static fuzzUpdater u;
    u.body.assign(reinterpret_cast<const char *>(data), size);
    u._askforUpdate("fuzz.test");

    FJson reply;
    FJsonReader reader;
    if (reader.parse(u.body, reply)) {
        FJson kept = updateManagerBase::domains_object(reply.get("domains"));
        if (kept.get("domains").size() > UPDATE_MAX_DOMAINS)
            __builtin_trap();
        for (const FJson &d : kept.get("domains").elements())
            if (d.type() != JT_STRING || !updateManagerBase::valid_domain(d.asString()))
                __builtin_trap();
    }
    for (const updateFileEntry &f : u.get_files()) {
        bool plain = !f.filename.empty() && f.filename != "." && f.filename != ".." &&
                     f.filename.find('/') == std::string::npos && f.filename.size() <= 255 &&
                     f.filename.find('\0') == std::string::npos;
        if (plain != updateManagerBase::valid_file_name(f.filename))
            __builtin_trap();
    }
    return 0;
}
