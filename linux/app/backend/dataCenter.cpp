/*
 * Holds the state that a worker fills from the daemon's replies and the window reads back, as
 * copies or as JSON. Traffic totals come in through setTraffic, become rates and display texts,
 * and pass on to a ring of samples that the graph is drawn from. Lists and texts are replaced or
 * edited under their own locks, while small change flags tell the reader what to fetch again. The
 * locks are not recursive, so a method that holds one must not call another method that takes the
 * same one. The language helpers turn the desktop's locale names into the application's language
 * numbers.
 */
#include "dataCenter.h"

#include <algorithm>

#include <glib.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>

#include "appConstants.h"
#include "asciiCase.h"

namespace app {

// ---- speedHistory

void speedHistory::_add_locked(uint32_t rx, uint32_t tx, uint32_t delay)
{
    // The slot at tail_ is free by rule, so it is written first and tail_ moves after. From slot
    // 99 tail_ wraps to 0. If it then meets head_, head_ moves too, because equal indexes must go
    // on meaning "empty"; a full ring therefore holds 99 samples.
    slots_[tail_] = {rx, tx, delay};
    tail_ = tail_ + 1 >= SLOTS ? 0 : tail_ + 1;
    if (tail_ == head_)
        head_ = head_ + 1 >= SLOTS ? 0 : head_ + 1; // the oldest sample goes
}

void speedHistory::add(uint32_t rx, uint32_t tx, uint32_t delay, bool forced)
{
    // Calls 1 and 2 after a reset only count; call 3 stores its own values and starts the count
    // again, so the two skipped samples are dropped, not averaged. A forced sample leaves the
    // count untouched.
    if (!forced) {
        if (++calls_ < SAMPLE_EVERY)
            return;
        calls_ = 0;
    }
    std::lock_guard<std::mutex> g(lock_);
    _add_locked(rx, tx, delay);
}

void speedHistory::clear()
{
    std::lock_guard<std::mutex> g(lock_);
    for (sample &s : slots_)
        s = {0, 0, 0};
    // Equal indexes are what empties the ring. With calls_ at zero as well, the next unforced
    // sample to be kept is the third from here.
    head_ = tail_ = 0;
    calls_ = 0;
}

void speedHistory::load(const FJson &reply)
{
    // clear() takes lock_ itself, so it has to run before this method locks. Every early return
    // below then leaves an empty ring, and a reader may see it empty while the reply is being
    // parsed.
    clear();
    const FJson &rx = reply.get("rx"), &tx = reply.get("tx"), &delay = reply.get("delay");
    if (rx.type() != JT_ARRAY || tx.type() != JT_ARRAY || delay.type() != JT_ARRAY)
        return;
    size_t n = rx.size();
    if (n == 0 || tx.size() != n || delay.size() != n)
        return;
    // Read whole before anything is stored: a wrong-typed element throws and
    // leaves the history empty rather than half filled.
    std::vector<sample> samples(n);
    for (size_t i = 0; i < n; i++)
        samples[i] = {rx.get(i).asUInt(), tx.get(i).asUInt(), delay.get(i).asUInt()};
    std::lock_guard<std::mutex> g(lock_);
    // Goes round add(), so no sample is thinned out. A reply longer than the ring keeps its newest
    // part: of 150 samples, 51 to 149 (counted from 0) remain.
    for (const sample &s : samples)
        _add_locked(s.rx, s.tx, s.delay);
}

void speedHistory::toJson(FJson &out)
{
    // The ring is copied under the lock and the JSON built after it, so the slower allocations do
    // not hold up add(). Both indexes must come from the same locked section as the slots.
    sample copy[SLOTS];
    uint32_t head, tail;
    {
        std::lock_guard<std::mutex> g(lock_);
        std::copy(std::begin(slots_), std::end(slots_), copy);
        head = head_;
        tail = tail_;
    }
    FJson rx, tx, delay;
    uint32_t rx_max = 0, tx_max = 0, delay_max = 0;
    for (uint32_t i = head; i != tail; i = i + 1 >= SLOTS ? 0 : i + 1) {
        rx.push_back(FJson(copy[i].rx));
        tx.push_back(FJson(copy[i].tx));
        delay.push_back(FJson(copy[i].delay));
        rx_max = std::max(rx_max, copy[i].rx);
        tx_max = std::max(tx_max, copy[i].tx);
        delay_max = std::max(delay_max, copy[i].delay);
    }
    out["rx"] = rx;
    out["tx"] = tx;
    out["delay"] = delay;
    out["rx_max"] = rx_max;
    out["tx_max"] = tx_max;
    out["delay_max"] = delay_max;
}

uint32_t speedHistory::count()
{
    std::lock_guard<std::mutex> g(lock_);
    // When the ring has wrapped, tail_ is below head_: head 5 and tail 4 give 4 + 100 - 5 = 99.
    return tail_ >= head_ ? tail_ - head_ : tail_ + SLOTS - head_;
}

// ---- dataCenter

namespace {

// The desktop's languages in order of preference: LANGUAGE, then the first
// of LC_ALL, LC_MESSAGES and LANG, each followed by its shorter forms
// ("zh_TW.UTF-8", "zh_TW", "zh"), as GLib lists them.
std::vector<std::string> preferred_languages()
{
    std::vector<std::string> out;
    // GLib owns this null-terminated array and its strings: they are copied here and must not be
    // freed.
    for (const gchar *const *n = g_get_language_names(); n && *n; ++n)
        out.emplace_back(*n);
    return out;
}

// True for anything stat can reach, a directory included; false on any failure, such as a parent
// directory that may not be searched.
bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Only the value 1 is kept until it is taken. Any other non-zero value gives way to the next
// non-zero one: 2 then 3 leaves 3, 2 then 1 leaves 1, and 1 then 2 stays 1.
void set_flag(std::mutex &lock, uint8_t &flag, uint8_t value)
{
    if (!value)
        return;
    std::lock_guard<std::mutex> g(lock);
    if (flag != 1)
        flag = value;
}

// Reading and clearing share one locked section, so a flag set at the same moment is either
// returned now or left for the next take, never lost.
uint8_t take_flag(std::mutex &lock, uint8_t &flag)
{
    std::lock_guard<std::mutex> g(lock);
    uint8_t value = flag;
    flag = 0;
    return value;
}

} // namespace

dataCenter::dataCenter()
{
    history_.clear();
    language_ = languageOfList(preferred_languages());
    tray_ = exists(trayAgentPath());
}

dataCenter::~dataCenter() = default;

uint32_t dataCenter::languageOf(const std::string &tag)
{
    // The system gives "zh_CN.UTF-8" or "zh_TW@euro", a browser-style list
    // "zh-Hant-TW": drop the codeset and the modifier, and compare the parts
    // without regard to case.
    std::string t = tag.substr(0, tag.find_first_of(".@"));
    // The loop runs one step past the last character to push the final part, so even an empty tag
    // yields one part and parts[0] is valid. "zh_TW.UTF-8" becomes "zh" and "tw".
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t i = 0; i <= t.size(); ++i)
        if (i == t.size() || t[i] == '_' || t[i] == '-') {
            parts.push_back(lower_ascii(std::string_view(t).substr(start, i - start)));
            start = i + 1;
        }
    if (parts[0] == "en")
        return 1;
    if (parts[0] != "zh")
        return 0;
    // A script, where given, decides; else the region: Taiwan, Hong Kong and
    // Macao write Traditional, the mainland and Singapore (and a bare "zh")
    // Simplified.
    for (size_t i = 1; i < parts.size(); ++i) {
        // All parts are searched for a script before any region is looked at, so "zh-Hans-HK"
        // gives 2 although its region alone would give 3.
        const std::string &p = parts[i];
        if (p == "hant" || p == "cht")
            return 3;
        if (p == "hans" || p == "chs")
            return 2;
    }
    for (size_t i = 1; i < parts.size(); ++i) {
        const std::string &p = parts[i];
        if (p == "tw" || p == "hk" || p == "mo")
            return 3;
    }
    return 2;
}

uint32_t dataCenter::languageOfList(const std::vector<std::string> &tags)
{
    // Tags that give 0, such as "fr" or GLib's closing "C", are passed over: "fr", "zh_TW", "en"
    // gives 3.
    for (const std::string &tag : tags)
        if (uint32_t language = languageOf(tag))
            return language;
    return 1;
}

void dataCenter::setStatusChanged(uint8_t value)
{
    set_flag(status_changed_lock_, status_changed_, value);
}
void dataCenter::setNetworkChanged(uint8_t value)
{
    set_flag(network_changed_lock_, network_changed_, value);
}
void dataCenter::setDeviceChanged(uint8_t value)
{
    set_flag(device_changed_lock_, device_changed_, value);
}
void dataCenter::setCmdResultReady(uint8_t value)
{
    set_flag(cmd_result_lock_, cmd_result_ready_, value);
}
uint8_t dataCenter::takeStatusChanged()
{
    return take_flag(status_changed_lock_, status_changed_);
}
uint8_t dataCenter::takeNetworkChanged()
{
    return take_flag(network_changed_lock_, network_changed_);
}
uint8_t dataCenter::takeDeviceChanged()
{
    return take_flag(device_changed_lock_, device_changed_);
}
uint8_t dataCenter::takeCmdResultReady()
{
    return take_flag(cmd_result_lock_, cmd_result_ready_);
}

void dataCenter::setConstant(const std::string &key, const std::string &value)
{
    std::lock_guard<std::mutex> g(constant_lock_);
    // emplace leaves an existing key as it is, so the old entry has to go first.
    constants_.erase(key);
    constants_.emplace(key, value);
}

std::string dataCenter::getConstant(const std::string &key)
{
    std::lock_guard<std::mutex> g(constant_lock_);
    auto it = constants_.find(key);
    return it == constants_.end() ? std::string() : it->second;
}

void dataCenter::setTicket(const std::string &ticket)
{
    setText(&dataTexts::ticket, ticket);
    setConstant("URL_CONTROL_PANEL", std::string("https://") + CONTROL_PANEL_HOST + "/?ticket=" + ticket);
}

std::string dataCenter::formatBytes(uint64_t count)
{
    static const char *const units[] = {"B", "KB", "MB", "GB", "TB", "PB"};
    // The factor below is exactly 1/1024, so scaling adds no rounding to the float's own. The unit
    // bound stops at PB, which is why the largest count reads 16384 PB.
    float v = float(count);
    size_t unit = 0;
    while (v >= 1024.0f && unit + 1 < sizeof units / sizeof units[0]) {
        v *= 0.0009765625f;
        unit++;
    }
    char text[64];
    double d = v;
    // Uses the fewest decimals that show the value, two at most: 2048 gives "2 KB", 1536 gives
    // "1.5 KB" and 1792 gives "1.75 KB".
    if (std::fabs(d - std::floor(d)) < 1e-6)
        snprintf(text, sizeof text, "%.0f %s", d, units[unit]);
    else if (std::fabs(10 * d - std::floor(10 * d)) < 1e-6)
        snprintf(text, sizeof text, "%.1f %s", d, units[unit]);
    else
        snprintf(text, sizeof text, "%.2f %s", d, units[unit]);
    return text;
}

namespace {

// Bytes a second between two totals; `fallback` when there is no earlier
// total, too little time between them, or the counter went back.
uint32_t measured_rate(uint64_t before, uint64_t now, int64_t elapsed_us, uint32_t fallback)
{
    constexpr int64_t MIN_ELAPSED_US = 500000;
    // The check for a counter that went back must precede the subtraction, which is unsigned and
    // would wrap to a huge number.
    if (elapsed_us < MIN_ELAPSED_US || now < before)
        return fallback;
    // 3,000,000 bytes over 2,000,000 µs give 1,500,000 a second. The cap comes before the cast,
    // since a larger value would not fit 32 bits.
    double rate = static_cast<double>(now - before) * 1e6 / static_cast<double>(elapsed_us);
    return rate >= 4294967295.0 ? UINT32_MAX : static_cast<uint32_t>(std::llround(rate));
}

} // namespace

void dataCenter::setTraffic(uint64_t rx_bytes, uint32_t rx_rate, uint64_t tx_bytes, uint32_t tx_rate,
                            uint64_t dlt_rx_bytes, uint32_t dlt_rx_rate, uint64_t dlt_tx_bytes,
                            uint32_t dlt_tx_rate, uint32_t latency)
{
    setTrafficAt(g_get_monotonic_time(), rx_bytes, rx_rate, tx_bytes, tx_rate, dlt_rx_bytes, dlt_rx_rate,
                 dlt_tx_bytes, dlt_tx_rate, latency);
}

void dataCenter::setTrafficAt(int64_t now_us, uint64_t rx_bytes, uint32_t rx_rate, uint64_t tx_bytes,
                              uint32_t tx_rate, uint64_t dlt_rx_bytes, uint32_t dlt_rx_rate,
                              uint64_t dlt_tx_bytes, uint32_t dlt_tx_rate, uint32_t latency)
{
    const uint64_t rx_sum = rx_bytes + dlt_rx_bytes, tx_sum = tx_bytes + dlt_tx_bytes;
    uint32_t rx_total, tx_total;
    {
        std::lock_guard<std::mutex> g(text_lock_);
        // A zero at_us means no earlier poll; the elapsed time of 0 then falls under the minimum
        // and selects the daemon's rates. Receive and send are judged apart, so one counter going
        // back does not affect the other's rate.
        const int64_t elapsed = last_traffic_.at_us ? now_us - last_traffic_.at_us : 0;
        rx_total = measured_rate(last_traffic_.rx, rx_sum, elapsed, rx_rate + dlt_rx_rate);
        tx_total = measured_rate(last_traffic_.tx, tx_sum, elapsed, tx_rate + dlt_tx_rate);
        // The baseline moves on at every call, even one that came too soon to be measured, so the
        // next rate covers only the time since this call.
        last_traffic_ = {now_us, rx_sum, tx_sum};
    }
    std::string rx = formatBytes(rx_total) + "/s (" + formatBytes(rx_sum) + ")";
    std::string tx = formatBytes(tx_total) + "/s (" + formatBytes(tx_sum) + ")";
    {
        // Formatting was done without the lock. The texts and their rates go in together, so a
        // copy from texts() never pairs a new text with an old rate.
        std::lock_guard<std::mutex> g(text_lock_);
        texts_.rx.swap(rx);
        texts_.tx.swap(tx);
        texts_.rx_rate = rx_total;
        texts_.tx_rate = tx_total;
    }
    latency_ = latency;
    history_.add(rx_total, tx_total, latency, false);
}

std::string dataCenter::getSpeedHistoryJson()
{
    FJson out(JT_OBJECT);
    history_.toJson(out);
    return out.toString();
}

std::vector<networkRecord> dataCenter::networks()
{
    std::lock_guard<std::mutex> g(network_list_lock_);
    return networks_;
}

void dataCenter::setNetworks(std::vector<networkRecord> list)
{
    std::lock_guard<std::mutex> g(network_list_lock_);
    // The swap leaves the old list in the parameter, which is destroyed after the lock is
    // released.
    networks_.swap(list);
}

std::vector<deviceRecord> dataCenter::devices()
{
    std::lock_guard<std::mutex> g(device_list_lock_);
    return devices_;
}

void dataCenter::setDevices(std::vector<deviceRecord> list)
{
    std::lock_guard<std::mutex> g(device_list_lock_);
    devices_.swap(list);
}

bool dataCenter::applyDevice(const deviceRecord &device, bool online)
{
    // Compares every field but id, which the search has already matched. A field added to
    // deviceRecord must be added here too, or a change in it alone is reported as no change and
    // not stored.
    auto same = [](const deviceRecord &a, const deviceRecord &b) {
        return a.kind == b.kind && a.name == b.name && a.vip == b.vip && a.feature == b.feature &&
               a.owner == b.owner && a.domain == b.domain && a.ad_domain == b.ad_domain &&
               a.device_class == b.device_class && a.version == b.version && a.direct_link == b.direct_link;
    };
    std::lock_guard<std::mutex> g(device_list_lock_);
    auto it = std::find_if(devices_.begin(), devices_.end(),
                           [&](const deviceRecord &d) { return d.id == device.id; });
    if (!online) {
        // Going offline while not listed changes nothing, and the false spares the window a
        // needless device flag.
        if (it == devices_.end())
            return false;
        devices_.erase(it);
        return true;
    }
    if (it == devices_.end()) {
        devices_.push_back(device);
        return true;
    }
    if (same(*it, device))
        return false;
    *it = device;
    return true;
}

std::string dataCenter::getNetworkName()
{
    // text() has released the text lock by the time the list lock is taken, so the two are never
    // held together and cannot deadlock.
    std::string netid = text(&dataTexts::netid);
    std::lock_guard<std::mutex> g(network_list_lock_);
    for (const networkRecord &n : networks_)
        if (n.id == netid)
            return n.name;
    return std::string();
}

bool dataCenter::isSupernodeOnline(const std::string &id)
{
    // A listed record may have an empty id, which an empty argument would otherwise match.
    if (id.empty())
        return false;
    std::lock_guard<std::mutex> g(device_list_lock_);
    for (const deviceRecord &d : devices_)
        if ((d.kind == DK_SMARTNODE || d.kind == DK_GATEWAY) && d.id == id)
            return true;
    return false;
}

dataTexts dataCenter::texts()
{
    std::lock_guard<std::mutex> g(text_lock_);
    return texts_;
}

std::string dataCenter::text(std::string dataTexts::*field)
{
    // Each call locks by itself, so two calls may see different states. Fields that must agree
    // should be read from one texts() copy, as waitEvent does for netid and switch_asked.
    std::lock_guard<std::mutex> g(text_lock_);
    return texts_.*field;
}

void dataCenter::setText(std::string dataTexts::*field, const std::string &value)
{
    std::lock_guard<std::mutex> g(text_lock_);
    texts_.*field = value;
}

std::vector<std::string> dataCenter::users()
{
    std::lock_guard<std::mutex> g(text_lock_);
    return texts_.users;
}

void dataCenter::setUsers(std::vector<std::string> list)
{
    std::lock_guard<std::mutex> g(text_lock_);
    texts_.users.swap(list);
}

bool dataCenter::removeUser(const std::string &acc)
{
    std::lock_guard<std::mutex> g(text_lock_);
    for (auto it = texts_.users.begin(); it != texts_.users.end(); ++it)
        if (*it == acc) {
            // erase invalidates the iterator, so the loop must end here.
            texts_.users.erase(it);
            return true;
        }
    return false;
}

} // namespace app
