/*
 * Builds JSON replies from record lists the caller passes in, keeping no state between calls. The
 * network and device queries compile the filter text once and search each candidate record's
 * fields with it, while the history query takes no filter and cuts one page out of the events.
 * Device replies need two passes, because a row's number depends on how many rows of the earlier
 * kinds matched.
 */
#include "bridgeLists.h"

#include <ctime>
#include <optional>
#include <regex>

namespace bridgeLists {

namespace {

// The compiled filter; none for the empty text or one that does not compile
// (which then filters nothing out).
std::optional<std::regex> compile(const std::string &filter)
{
    if (filter.empty())
        return std::nullopt;
    try {
        return std::regex(filter, std::regex::ECMAScript | std::regex::icase);
    } catch (const std::regex_error &) {
        return std::nullopt;
    }
}

bool matches(const std::regex &re, const std::string &field)
{
    try {
        // A search, not a full match: "lap" finds "Laptop-3" unless the filter has anchors.
        return std::regex_search(field, re);
    } catch (const std::regex_error &) {
        // Too complex for the library on this text: no match.
        return false;
    }
}

// Takes pointers because an initializer_list of strings would copy each field for every record
// tested.
bool any_field(const std::regex &re, std::initializer_list<const std::string *> fields)
{
    for (const std::string *f : fields)
        if (matches(re, *f))
            return true;
    return false;
}

// A kind other than these three is selected by no mask, so getDevices neither counts it nor passes
// it to kind_place, which would put it among the gateways.
bool selected(uint32_t kind, uint32_t mask)
{
    return (kind == app::DK_DEVICE && (mask & MASK_DEVICES)) ||
           (kind == app::DK_SMARTNODE && (mask & MASK_SMARTNODES)) ||
           (kind == app::DK_GATEWAY && (mask & MASK_GATEWAYS));
}

} // namespace

FJson getNetworks(const std::string &current_id, const std::vector<app::networkRecord> &list,
                  const std::string &filter)
{
    std::optional<std::regex> re = compile(filter);
    FJson out(JT_OBJECT);
    // Counted before filtering, so the reply can hold fewer items than this.
    out["total"] = static_cast<uint32_t>(list.size());
    out["data"] = FJson();
    for (const app::networkRecord &n : list) {
        bool current = n.id == current_id;
        // The current network is tested first, so it stays listed whatever the filter says and
        // costs no search.
        if (re && !current && !any_field(*re, {&n.name, &n.owner}))
            continue;
        FJson item(JT_OBJECT);
        item["id"] = n.id;
        item["name"] = n.name;
        item["owner"] = n.owner;
        item["current"] = current;
        out["data"].push_back(item);
    }
    return out;
}

namespace {

// 0, 1, 2: devices, supernodes, gateways, the order the list shows them in.
int kind_place(uint32_t kind)
{
    return kind == app::DK_DEVICE ? 0 : kind == app::DK_SMARTNODE ? 1 : 2;
}

// The fields searched differ by kind and are all ones device_item puts in the reply: a plain
// device's id is neither searched nor sent. Keep the two in step, or a row could match on text the
// reply does not contain.
bool device_matches(const app::deviceRecord &d, const std::optional<std::regex> &re)
{
    if (!re)
        return true;
    if (d.kind == app::DK_DEVICE)
        return any_field(*re, {&d.owner, &d.domain, &d.ad_domain, &d.name, &d.vip, &d.version});
    if (d.kind == app::DK_SMARTNODE)
        return any_field(*re, {&d.id, &d.owner, &d.domain, &d.name, &d.vip, &d.version});
    return any_field(*re, {&d.id, &d.name, &d.vip});
}

FJson device_item(const app::deviceRecord &d)
{
    FJson item(JT_OBJECT);
    if (d.kind == app::DK_GATEWAY) {
        item["id"] = d.id;
        item["name"] = d.name;
        item["vip"] = d.vip;
        item["feature"] = d.feature;
        return item;
    }
    if (d.kind == app::DK_SMARTNODE)
        item["id"] = d.id;
    item["owner"] = d.owner;
    item["domain"] = d.domain;
    if (d.kind == app::DK_DEVICE)
        item["ad_domain"] = d.ad_domain;
    item["name"] = d.name;
    item["device_class"] = d.device_class;
    item["vip"] = d.vip;
    item["ver"] = d.version;
    item["dlk"] = d.direct_link;
    item["feature"] = d.feature;
    return item;
}

} // namespace

FJson getDevices(const std::vector<app::deviceRecord> &list, const std::string &filter, uint32_t mask,
                 uint32_t first, uint32_t count)
{
    static const char *const NAMES[] = {"devices", "smartnodes", "gateways"};
    std::optional<std::regex> re = compile(filter);
    FJson out(JT_OBJECT);
    for (const char *name : NAMES)
        out[name] = FJson();
    // First the rows that match, a kind at a time (the filter is run once a
    // record); then the records of the rows asked for.
    uint32_t total = 0;
    uint32_t per_kind[3] = {};
    // One flag per record carries the filter's result into the second pass, which cannot start
    // until per_kind is complete.
    std::vector<bool> hit(list.size());
    for (size_t i = 0; i < list.size(); ++i) {
        if (!selected(list[i].kind, mask))
            continue;
        ++total;
        if (device_matches(list[i], re)) {
            hit[i] = true;
            ++per_kind[kind_place(list[i].kind)];
        }
    }
    // The first row number of each kind. With 3 devices, 2 supernodes and 1 gateway matched this
    // is {0, 3, 5}; first = 2 and count = 2 then list rows 2 and 3, the last device and the first
    // supernode.
    const uint32_t before[3] = {0, per_kind[0], per_kind[0] + per_kind[1]};
    const uint64_t end = count ? uint64_t(first) + count : UINT64_MAX;
    uint32_t rank[3] = {};
    for (size_t i = 0; i < list.size(); ++i) {
        if (!hit[i])
            continue;
        const int k = kind_place(list[i].kind);
        // The rank advances before the window test, since rows outside the window must still be
        // numbered.
        const uint64_t row = before[k] + rank[k]++;
        if (count && (row < first || row >= end))
            continue;
        out[NAMES[k]].push_back(device_item(list[i]));
    }
    out["total"] = total;
    out["matched"] = per_kind[0] + per_kind[1] + per_kind[2];
    return out;
}

FJson getEventHistory(const std::vector<app::dataCenter::eventRecord> &events, int32_t direction,
                      uint32_t time, uint32_t per_page)
{
    const uint64_t c = events.size();
    // Position: one past the last record older than `time`.
    uint64_t p = 0;
    // Runs backwards from the end and stops at the first older record; if there is none, p stays 0
    // and the page starts at the first event.
    for (uint64_t i = c; i-- > 0;) {
        if (events[i].seconds < time) {
            p = i + 1;
            break;
        }
    }
    // 64-bit: d * n and start + n cannot wrap (|d| < 2^31, n < 2^32).
    const int64_t step = static_cast<int64_t>(direction) * static_cast<int64_t>(per_page);
    // Moves by whole pages and clamps at both ends. With 10 events, p = 4 and 3 per page,
    // direction 0 lists 4 to 6, 1 lists 7 to 9, -1 lists 1 to 3, and -2 stops at 0. The comparison
    // comes before the subtraction because p is unsigned.
    if (direction > 0)
        p = std::min<uint64_t>(p + static_cast<uint64_t>(step), c);
    else if (direction < 0)
        p = p > static_cast<uint64_t>(-step) ? p - static_cast<uint64_t>(-step) : 0;
    const uint64_t start = std::min(p, c);
    const uint64_t end = std::min(start + per_page, c);

    FJson out(JT_OBJECT);
    out["events"] = FJson();
    for (uint64_t i = start; i < end; ++i) {
        time_t t = static_cast<time_t>(events[i].seconds);
        struct tm tm_local {};
        char ts[30] = "";
        // If the time cannot be converted, ts stays empty and the event is still listed.
        if (localtime_r(&t, &tm_local))
            strftime(ts, sizeof ts, "%Y-%m-%d %H:%M:%S", &tm_local);
        FJson item(JT_OBJECT);
        item["ts"] = ts;
        item["event"] = static_cast<uint32_t>(events[i].event);
        out["events"].push_back(item);
    }
    out["prev"] = start != 0;
    out["next"] = start + per_page < c;
    return out;
}

} // namespace bridgeLists
