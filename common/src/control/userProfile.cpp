// The user profile: the saved accounts in memory and the profile file, a
// compact JSON text enciphered whole with RC4 under a fixed key.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "asciiCase.h"
#include "control/dataCenter.h"
#include "foundation/logger.h"
#include "foundation/rc4.h"
#include "foundation/uniqueFd.h"
#include "os/localtionDefsBase.h"
#include "os/osInterfaceBase.h"
#include "os/stateFile.h"

namespace {

// Values of the wrong JSON type read as absent: the file may have been
// edited by hand, and a stray type must never end the daemon.
bool read_string(const FJson &v, const char *key, std::string &out)
{
    // On a mismatch `out` is left untouched, so a caller's default survives; read_record() and
    // load() build on that.
    const FJson &m = v.get(key);
    if (m.type() != JT_STRING)
        return false;
    out = m.asString();
    return true;
}

// Takes either number type, since save() writes "version", "tun_mtu" and "port" as signed values
// and "vip_feature" as an unsigned one. A negative number is refused and `out` keeps its value.
bool read_uint(const FJson &v, const char *key, uint32_t &out)
{
    const FJson &m = v.get(key);
    if (m.type() == JT_UINT) {
        out = m.asUInt();
        return true;
    }
    if (m.type() == JT_INT && m.asInt() >= 0) {
        out = uint32_t(m.asInt());
        return true;
    }
    return false;
}

// A 32-bit pattern held as a number of either sign: the writer puts values
// above 2147483647 out negative, and other builds wrote them positive.
bool read_bits32(const FJson &v, const char *key, uint32_t &out)
{
    const FJson &m = v.get(key);
    // Unlike read_uint, a negative number is accepted here, because the sign is only the top bit
    // of the pattern.
    if (m.type() != JT_INT && m.type() != JT_UINT)
        return false;
    out = m.asUInt();
    return true;
}

// An unsigned value is cast rather than refused. "sock_fam" needs just the 32 bits: save() casts
// the unsigned family to int32_t and load() casts it back.
bool read_int(const FJson &v, const char *key, int32_t &out)
{
    const FJson &m = v.get(key);
    if (m.type() == JT_INT) {
        out = m.asInt();
        return true;
    }
    if (m.type() == JT_UINT) {
        out = int32_t(m.asUInt());
        return true;
    }
    return false;
}

bool read_bool(const FJson &v, const char *key, bool &out)
{
    const FJson &m = v.get(key);
    if (m.type() != JT_BOOL)
        return false;
    out = m.asBool();
    return true;
}

// RC4 XORs the bytes with a key stream, so the same call enciphers and deciphers, in place and
// without changing the length. Each call begins the stream again from the key, which is why a
// profile has to be processed whole and in one call. `sizeof` needs PROFILE_RC4_KEY to stay an
// array, not a pointer.
void rc4_profile(std::string &bytes)
{
    rc4_apply(PROFILE_RC4_KEY, sizeof PROFILE_RC4_KEY, reinterpret_cast<uint8_t *>(bytes.data()),
              bytes.size());
}

// The whole file (at most 16 MiB); false when it is not a regular file
// (no link followed, no FIFO waited on) or cannot be read.
bool read_file(const std::string &path, std::string &out)
{
    return stateFile::read_all(path, out, size_t(16) << 20);
}

// The deciphered text up to its first zero byte, parsed; false when it is
// not a JSON object.
bool decode_profile(std::string bytes, std::string &text, FJson &root)
{
    // `bytes` is a copy, so the caller's buffer stays enciphered.
    rc4_profile(bytes);
    // strnlen is bounded by the size, so a text without a zero byte is taken whole. save() later
    // compares this same cut text with what it is about to write.
    text = bytes.substr(0, strnlen(bytes.data(), bytes.size()));
    FJsonReader reader;
    return reader.parse(text, root) && root.type() == JT_OBJECT;
}

// The directory whose entry a rename changes, for save() to sync: "/etc/app/profile" gives
// "/etc/app", "/profile" gives "/", and a bare "profile" gives ".".
std::string dir_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Members that are absent or of the wrong type keep the defaults of userRecord. The account name
// is lowered because the accounts map is keyed and searched by lower-case names.
userRecord read_record(const FJson &u)
{
    userRecord r;
    read_string(u, "devid", r.devid);
    read_string(u, "network", r.network);
    read_string(u, "account", r.account);
    r.account = lower_ascii(r.account);
    read_string(u, "password", r.password);
    read_string(u, "last_snid", r.last_snid);
    read_string(u, "devname", r.devname);
    read_bool(u, "hash_pass", r.hash_pass);
    read_bool(u, "dlt_only", r.dlt_only);
    read_bool(u, "dlt", r.dlt);
    read_bool(u, "st", r.st);
    read_uint(u, "vip_feature", r.vip_feature);
    read_uint(u, "algo_level", r.algo_level);
    read_string(u, "as_host", r.as_host);
    return r;
}

// Builds the object from nothing, so a member of a saved user that is not listed here disappears
// at the next write, whereas unknown members of the root are carried over by save().
FJson write_record(const userRecord &r)
{
    FJson u(JT_OBJECT);
    u["devid"] = r.devid;
    u["network"] = r.network;
    u["account"] = r.account;
    u["password"] = r.password;
    u["hash_pass"] = r.hash_pass;
    u["last_snid"] = r.last_snid;
    u["dlt"] = r.dlt;
    u["st"] = r.st;
    u["dlt_only"] = r.dlt_only;
    u["devname"] = r.devname;
    u["vip_feature"] = r.vip_feature;
    u["algo_level"] = r.algo_level;
    if (!r.as_host.empty()) // absent until a log-on proves one: older files stay as they are
        u["as_host"] = r.as_host;
    return u;
}

// An object member that the writer fills, made an object when the previous
// file held something else there.
FJson &object_member(FJson &root, const char *key)
{
    // The reference points into `root`. save() finishes with one such member before it asks for
    // the next, so adding a member cannot disturb a reference still in use.
    FJson &m = root[key];
    if (m.type() != JT_OBJECT)
        m = FJson(JT_OBJECT);
    return m;
}

} // namespace

// The caller must hold profile_.mutex for as long as it uses the pointer, which leads into the
// accounts map. Null means that no account is current or that the current name has no record; the
// getters below then return their fallback and the setters drop the value.
userRecord *dataCenter::_current_record()
{
    if (profile_.current_account.empty())
        return nullptr;
    auto it = profile_.accounts.find(profile_.current_account);
    return it == profile_.accounts.end() ? nullptr : &it->second;
}

// Clears the accounts and the auto log-on flag first, so each false return leaves no account
// loaded. The order then matters: accounts, identity and options taken from the current account,
// and last the server and option objects.
bool dataCenter::load()
{
    osInterfaceBase *os = get_os_interface();
    {
        std::lock_guard<std::recursive_mutex> g(profile_.mutex);
        profile_.accounts.clear();
        profile_.current_account.clear();
        profile_.control_server_port = 0;
    }
    auto_logon_.store(false);
    if (!defs_)
        return false;
    // The server list is attached to its file before it is loaded, and both happen before the
    // profile is read, so they take place even when there is no usable profile.
    as_servers_.attach(defs_->get_asgeo_file(), os);
    as_servers_.load();

    std::string dir = defs_->get_config_dir();
    struct stat st {};
    // mkdir creates only the last component of the path, so the parent has to exist. The write is
    // bracketed by begin_file_write and end_file_write, as in save().
    if (!dir.empty() && stat(dir.c_str(), &st) != 0) {
        if (os)
            os->begin_file_write();
        mkdir(dir.c_str(), 0755);
        if (os)
            os->end_file_write();
    }

    // Held to the end of the function. The account getters called further down lock the same mutex
    // again, which works only because it is recursive.
    std::lock_guard<std::recursive_mutex> g(profile_.mutex);
    std::string path = defs_->get_config_file();
    std::string bytes;
    if (!read_file(path, bytes)) {
        OLOG(LL_E, LM_DATA, "can not open user profile : %s", path.c_str());
        return false;
    }
    if (bytes.empty()) {
        OLOG(LL_E, LM_DATA, "user profile size is zero.");
        return false;
    }
    std::string text;
    FJson root;
    if (!decode_profile(bytes, text, root)) {
        OLOG(LL_E, LM_DATA, "can not parse user profile.");
        return false;
    }

    // A missing or non-numeric "version" stays 0 and selects the single-account layout. A number
    // other than 0 and 2 brings in no accounts, but the settings after this block are still read.
    uint32_t version = 0;
    read_uint(root, "version", version);
    if (version == 0) {
        // Version 1: one account.
        userRecord r;
        read_string(root, "devid", r.devid);
        read_string(root, "network", r.network);
        // This layout names the account "id" instead of "account" and has no flags, so the record
        // keeps the userRecord defaults for them.
        read_string(root, "id", r.account);
        read_string(root, "password", r.password);
        r.account = lower_ascii(r.account);
        profile_.accounts.emplace(r.account, r);
        profile_.current_account = r.account;
    } else if (version == 2) {
        const FJson &users = root.get("users");
        if (users.type() == JT_ARRAY) {
            for (const FJson &u : users.elements()) {
                if (u.type() != JT_OBJECT)
                    continue;
                userRecord r = read_record(u);
                // Names are already lowered, so entries "Bob" and "bob" both have the key "bob"
                // and the second emplace does nothing.
                profile_.accounts.emplace(r.account, r); // the first of a name stays
            }
            // Read only when "users" is an array. save() writes a null there when no account is
            // left, and the current account then stays empty.
            std::string current;
            read_string(root, "account", current);
            profile_.current_account = lower_ascii(current);
        }
    }

    std::string text_value;
    // For the partner and app ids, the device class and the machine id, the file only fills a gap:
    // a value already set wins, with 0 meaning unset for the class. The default servers are chosen
    // again only when the app id really came from the file.
    if (read_string(root, "partner_id", text_value) && get_partner_id().empty())
        set_partner_id(text_value);
    if (read_string(root, "app_id", text_value) && get_app_id().empty()) {
        set_app_id(text_value);
        defs_->select_default_servers(text_value);
    }
    uint32_t number = 0;
    if (os && read_uint(root, "device_class", number) && os->get_device_class() == 0)
        os->set_device_class(number);
    if (os && read_string(root, "mid", text_value) && os->get_machine_id().empty())
        os->set_machine_id(text_value);
    // No such check for the MTU: a value in the file replaces the present one, cut to 16 bits.
    if (os && read_uint(root, "tun_mtu", number))
        os->set_tun_mtu(uint16_t(number));

    // Must come after the accounts are filled, since the password, its hash flag and the options
    // are looked up through the current account. Without a record the password is empty.
    set_login_account(profile_.current_account);
    set_password(get_account_password(), get_account_hash_pass());
    apply_account_options();

    const FJson &server = root.get("control_server");
    if (server.type() == JT_OBJECT) {
        if (read_bits32(server, "ip", number)) {
            ipAddress v4{};
            v4.family = IP_FAMILY_V4;
            // The lowest byte is the first part of the address: 16777343 is 0x0100007F and gives
            // 127, 0, 0, 1. A last part of 128 or more sets the top bit, which is why the number
            // is read with read_bits32.
            for (int i = 0; i < 4; ++i)
                v4.addr[i] = uint8_t(number >> (8 * i));
            profile_.control_server_v4 = v4;
        }
        if (read_string(server, "ipv6", text_value)) {
            ipAddress v6{};
            // Text that does not parse stores a blank address, not whatever the failed parse may
            // have left in `v6`.
            if (!ipAddress::parse(v6, text_value))
                v6 = ipAddress{};
            profile_.control_server_v6 = v6;
        }
        if (read_uint(server, "port", number))
            profile_.control_server_port = uint16_t(number);
        int32_t family = 0;
        if (read_int(server, "sock_fam", family))
            set_as_family(uint32_t(family));
    }
    const FJson &option = root.get("option");
    if (option.type() == JT_OBJECT) {
        // The flag was cleared at the start of load(), so only a true value needs any action.
        bool sws = false;
        if (read_bool(option, "sws", sws) && sws)
            auto_logon_.store(true);
        if (read_string(option, "ignore_ver", text_value))
            ignore_ver_ = text_value;
    }
    return true;
}

// Lays the present state over the previous file's object, so root members this code does not know
// survive. True also means that nothing had to be written; false means the new text did not reach
// the profile's name.
bool dataCenter::save()
{
    if (!defs_)
        return false;
    osInterfaceBase *os = get_os_interface();
    const std::string path = defs_->get_config_file();
    const std::string tmp = defs_->get_config_tmp_file();

    FJson root(JT_OBJECT);
    std::string previous;
    {
        std::lock_guard<std::recursive_mutex> g(profile_.mutex);
        std::string bytes;
        FJson parsed;
        std::string text;
        // When the old file is absent, empty or undecipherable, `root` stays an empty object and
        // `previous` an empty text, so the comparison further down cannot mistake the new profile
        // for an unchanged one.
        if (read_file(path, bytes) && !bytes.empty() && decode_profile(bytes, text, parsed)) {
            root = parsed;
            previous = text;
        }
    }

    // Held until the function returns, file work included. The accounts cannot change while they
    // are written, and two saves cannot meet on the one temporary name.
    std::lock_guard<std::recursive_mutex> g(profile_.mutex);
    root["version"] = int32_t(2);
    root["account"] = profile_.current_account;
    root["partner_id"] = get_partner_id();
    root["app_id"] = get_app_id();
    if (os) {
        root["device_class"] = os->get_device_class();
        root["tun_mtu"] = int32_t(os->get_tun_mtu());
        root["mid"] = os->get_machine_id();
    } else {
        // Without an OS interface the values of the previous file are kept, and only missing ones
        // get a default.
        if (!root.isMember("device_class"))
            root["device_class"] = uint32_t(0);
        if (!root.isMember("tun_mtu"))
            root["tun_mtu"] = int32_t(0);
        if (!root.isMember("mid"))
            root["mid"] = "";
    }
    FJson &option = object_member(root, "option");
    option["sws"] = get_auto_logon();
    option["ignore_ver"] = ignore_ver_;
    FJson &server = object_member(root, "control_server");
    uint32_t ip = 0;
    if (profile_.control_server_v4.family == IP_FAMILY_V4)
        for (int i = 0; i < 4; ++i)
            ip |= uint32_t(profile_.control_server_v4.addr[i]) << (8 * i);
    server["ip"] = ip;
    server["ipv6"] = profile_.control_server_v6.family == IP_FAMILY_NONE
                         ? std::string()
                         : ip_to_string(profile_.control_server_v6);
    server["sock_fam"] = int32_t(get_as_family());
    server["port"] = int32_t(profile_.control_server_port);
    if (!profile_.current_account.empty()) {
        // load() reads "id" only from a single-account file; here it follows the current account.
        // With no current account it stays as long as a record of that name exists, so signing out
        // alone does not remove it.
        const FJson &id = root.get("id");
        if (id.type() != JT_STRING || id.asString() != profile_.current_account)
            root["id"] = profile_.current_account;
    } else if (root.isMember("id")) {
        // The name of a deleted account goes with it, like its password.
        const FJson &id = root.get("id");
        if (id.type() == JT_STRING &&
            profile_.accounts.find(lower_ascii(id.asString())) == profile_.accounts.end())
            root.removeMember("id");
    }
    // A version-1 password goes with its account: once no record of the
    // account named by the old "id" remains, it is not kept.
    if (root.isMember("password")) {
        // Has to follow the "id" step, since it judges by the "id" that will be written. A missing
        // "id" gives an empty owner and the password is dropped.
        const FJson &id = root.get("id");
        std::string owner = id.type() == JT_STRING ? lower_ascii(id.asString()) : std::string();
        if (owner.empty() || profile_.accounts.find(owner) == profile_.accounts.end())
            root.removeMember("password");
    }
    if (profile_.accounts.empty()) {
        root["users"] = FJson();
    } else {
        FJson users(JT_ARRAY);
        // Map order is stable, so unchanged accounts produce the same text and the comparison
        // below can skip the write.
        for (const auto &entry : profile_.accounts)
            users.push_back(write_record(entry.second));
        root["users"] = users;
    }

    std::string text = root.toString();
    if (text.empty() || text == previous) {
        OLOG(LL_D, LM_DATA, "do not write user profile length = %d", int(text.size()));
        return true;
    }
    std::string bytes = text;
    rc4_profile(bytes);

    // There is no return between this call and end_file_write below; keep it so, or the bracket
    // stays open on a failure.
    if (os)
        os->begin_file_write();
    bool ok = false;
    // Passwords sit behind a publicly known key: the file is never readable
    // by others, whatever the umask. Whatever is under the temporary name (a
    // crash's leftover, a FIFO, a link) goes first and the file is made new,
    // so nothing is written through it and no open waits on it.
    unlink(tmp.c_str());
    uniqueFd fd(stateFile::open_regular(tmp, O_WRONLY | O_CREAT | O_EXCL, 0600));
    if (!fd) {
        OLOG(LL_E, LM_DATA, "can not open user temp profile : %s", tmp.c_str());
    } else {
        fchmod(fd.get(), 0600);
        bool written = false;
        // Up to four tries, each writing the whole text from the start. A short write, say 300 of
        // 500 bytes, counts as failed, and the next try first rewinds and empties the file so no
        // remains stay behind. A failed rewind uses up a try.
        for (int attempt = 0; attempt < 4 && !written; ++attempt) {
            if (attempt > 0 && (lseek(fd.get(), 0, SEEK_SET) != 0 || ftruncate(fd.get(), 0) != 0))
                continue;
            written = write(fd.get(), bytes.data(), bytes.size()) == ssize_t(bytes.size());
        }
        if (!written) {
            OLOG(LL_E, LM_DATA, "write user temp profile fail");
            fd.reset();
        } else {
            // Synced before the rename: otherwise a crash could leave the profile's name on a file
            // whose contents never reached the disk.
            fsync(fd.get());
            fd.reset();
            // Renamed over the old file, never removing it first: a failed
            // rename leaves the previous profile in place.
            if (rename(tmp.c_str(), path.c_str()) != 0) {
                OLOG(LL_E, LM_DATA, "rename file %s->%s fail", tmp.c_str(), path.c_str());
            } else {
                // The rename itself is a change to the directory, so that is synced too. If the
                // directory cannot be opened or synced the save still counts as done, for the new
                // file is already in place.
                uniqueFd dir(open(dir_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
                if (dir)
                    fsync(dir.get());
                ok = true;
            }
        }
        // A save that did not complete leaves no temporary file behind.
        if (!ok)
            unlink(tmp.c_str());
    }
    std::fill(bytes.begin(), bytes.end(), '\0');
    std::fill(text.begin(), text.end(), '\0');
    if (os)
        os->end_file_write();
    return ok;
}

// Changes memory only; the file keeps the old accounts until the next save(). The auto log-on flag
// and the ignored version are not account data and stay. The tunnel tables are published last,
// after the flags have their new values.
void dataCenter::reset_profile()
{
    {
        std::lock_guard<std::recursive_mutex> g(profile_.mutex);
        profile_.current_account.clear();
        profile_.accounts.clear();
        profile_.control_server_port = 0;
        profile_.control_server_v4 = ipAddress{};
        profile_.control_server_v6 = ipAddress{};
    }
    as_servers_.clear();
    set_login_account("");
    set_password("", false);
    st_.store(true);
    dlt_.store(true);
    dlt_only_.store(false);
    publish_tunnel_tables();
}

// Copies the current account's options into the live flags and then publishes them, so it must run
// after a change of the current account. With no record the getters' fallbacks apply: `st` false,
// `dlt` true, `dlt_only` false.
void dataCenter::apply_account_options()
{
    st_.store(get_account_st());
    dlt_.store(get_account_dlt());
    dlt_only_.store(get_account_dlt_only());
    publish_tunnel_tables();
}

// Not a plain read: with no current account it makes the first one in map order current and keeps
// that choice. A call after clear_current_account() therefore selects an account again, without
// applying its options.
std::string dataCenter::get_current_account()
{
    std::lock_guard<std::recursive_mutex> g(profile_.mutex);
    if (profile_.current_account.empty() && !profile_.accounts.empty())
        profile_.current_account = profile_.accounts.begin()->first;
    return profile_.current_account;
}

// Leaves an empty name empty, for callers that must not select an account by asking.
std::string dataCenter::get_current_account_name()
{
    std::lock_guard<std::recursive_mutex> g(profile_.mutex);
    return profile_.current_account;
}

// The name is not checked against the records; an unknown one becomes current and its options read
// as the fallbacks.
void dataCenter::set_current_account(const std::string &account)
{
    {
        std::lock_guard<std::recursive_mutex> g(profile_.mutex);
        profile_.current_account = lower_ascii(account);
    }
    apply_account_options();
}

void dataCenter::set_user(const std::string &account, const std::string &password, bool hash_pass,
                          const std::string &devid)
{
    {
        std::lock_guard<std::recursive_mutex> g(profile_.mutex);
        std::string name = lower_ascii(account);
        // Creates the record when the name is new. An existing one keeps the fields not set here,
        // such as its network, device name and `as_host`.
        userRecord &r = profile_.accounts[name];
        r.account = name;
        r.password = password;
        r.hash_pass = hash_pass;
        r.devid = devid;
        profile_.current_account = name;
    }
    apply_account_options();
}

// False when there is no such account, and then nothing has changed. With "ann" and "bob" saved
// and "ann" current, deleting "ann" makes "bob" current, while deleting "bob" leaves "ann"
// current. The file follows at the next save().
bool dataCenter::delete_user(const std::string &account)
{
    bool none_left = false;
    {
        std::lock_guard<std::recursive_mutex> g(profile_.mutex);
        std::string name = lower_ascii(account);
        if (profile_.accounts.erase(name) == 0)
            return false;
        if (profile_.current_account == name) {
            // The first remaining account (map order) takes its place.
            profile_.current_account.clear();
            if (!profile_.accounts.empty())
                profile_.current_account = profile_.accounts.begin()->first;
            // Set only when the deleted account was the current one, so removing the last record
            // while no account is current does not trigger the reset.
            none_left = profile_.accounts.empty();
        }
    }
    // Outside the profile lock: the reset takes the identity lock too.
    if (none_left)
        reset_profile();
    return true;
}

// The records stay, passwords included, and so do the live option flags; only the choice of
// account is dropped.
void dataCenter::clear_current_account()
{
    std::lock_guard<std::recursive_mutex> g(profile_.mutex);
    profile_.current_account.clear();
}

// Returns copies, so the caller can go through them without the lock; later changes to the
// accounts do not show in them.
std::vector<userRecord> dataCenter::get_users()
{
    std::lock_guard<std::recursive_mutex> g(profile_.mutex);
    std::vector<userRecord> out;
    for (const auto &entry : profile_.accounts)
        out.push_back(entry.second);
    return out;
}

// The value is returned as a copy made under the lock, so no reference into the map gets out.
// `none` is what callers see when there is no current record.
#define ACCOUNT_GETTER(type, name, field, none)                                                              \
    type dataCenter::name()                                                                                  \
    {                                                                                                        \
        std::lock_guard<std::recursive_mutex> g(profile_.mutex);                                             \
        const userRecord *r = _current_record();                                                             \
        return r ? r->field : (none);                                                                        \
    }

// The last argument is the answer without a current record, and not always zero or false: `dlt`
// reads as true and `algo_level` as 2.
ACCOUNT_GETTER(std::string, get_account_password, password, std::string())
ACCOUNT_GETTER(bool, get_account_hash_pass, hash_pass, false)
ACCOUNT_GETTER(bool, get_account_st, st, false)
ACCOUNT_GETTER(bool, get_account_dlt, dlt, true)
ACCOUNT_GETTER(bool, get_account_dlt_only, dlt_only, false)
ACCOUNT_GETTER(uint32_t, get_account_vip_feature, vip_feature, 0u)
ACCOUNT_GETTER(std::string, get_account_snid, last_snid, std::string())
ACCOUNT_GETTER(uint32_t, get_account_algo_level, algo_level, 2u)
ACCOUNT_GETTER(std::string, get_account_network_id, network, std::string())
ACCOUNT_GETTER(std::string, get_account_devid, devid, std::string())
ACCOUNT_GETTER(std::string, get_account_devname, devname, std::string())
ACCOUNT_GETTER(std::string, get_account_as_host, as_host, std::string())

#define ACCOUNT_SETTER(type, name, field)                                                                    \
    void dataCenter::name(type value)                                                                        \
    {                                                                                                        \
        std::lock_guard<std::recursive_mutex> g(profile_.mutex);                                             \
        if (userRecord *r = _current_record())                                                               \
            r->field = value;                                                                                \
    }

ACCOUNT_SETTER(uint32_t, set_account_algo_level, algo_level)
ACCOUNT_SETTER(bool, set_account_dlt, dlt)
ACCOUNT_SETTER(bool, set_account_st, st)
ACCOUNT_SETTER(bool, set_account_dlt_only, dlt_only)
ACCOUNT_SETTER(const std::string &, set_account_snid, last_snid)
ACCOUNT_SETTER(uint32_t, set_account_vip_feature, vip_feature)
ACCOUNT_SETTER(const std::string &, set_account_network_id, network)
ACCOUNT_SETTER(const std::string &, set_account_devid, devid)
ACCOUNT_SETTER(const std::string &, set_account_devname, devname)
ACCOUNT_SETTER(const std::string &, set_account_as_host, as_host)

void dataCenter::get_control_server(ipAddress &v4, ipAddress &v6, uint16_t &port)
{
    // One lock covers all three values, so the addresses and the port belong to the same moment.
    std::lock_guard<std::recursive_mutex> g(profile_.mutex);
    v4 = profile_.control_server_v4;
    v6 = profile_.control_server_v6;
    port = profile_.control_server_port;
}

void dataCenter::set_control_server(const ipAddress &address, uint16_t port)
{
    std::lock_guard<std::recursive_mutex> g(profile_.mutex);
    // Any family other than IPv6 goes to the IPv4 slot, so a blank address clears that one. The
    // other slot keeps its address, but the port is shared by both.
    if (address.family == IP_FAMILY_V6)
        profile_.control_server_v6 = address;
    else
        profile_.control_server_v4 = address;
    profile_.control_server_port = port;
}

std::string dataCenter::get_ignore_ver()
{
    std::lock_guard<std::recursive_mutex> g(profile_.mutex);
    return ignore_ver_;
}

// Held in memory until the next save() writes it under "option".
void dataCenter::set_ignore_ver(const std::string &version)
{
    std::lock_guard<std::recursive_mutex> g(profile_.mutex);
    ignore_ver_ = version;
}
