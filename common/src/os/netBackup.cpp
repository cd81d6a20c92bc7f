/*
 * Turns a netBackupRecord into JSON text and back. Reading is tolerant: once the text is a JSON
 * object, each member is checked by itself, and a missing or mistyped one leaves its field as it
 * was. netbackup_first_word works on plain text and is independent of the JSON pair.
 */
#include "os/netBackup.h"

#include "FJson.h"

namespace {

constexpr size_t BACKUP_WORD_MAX = 2047;

void read_string(const FJson &root, const char *key, std::string &out)
{
    if (root.isMember(key) && root.get(key).type() == JT_STRING)
        out = root.get(key).asString();
}

// A whole number from 0 up to `limit`; anything else leaves out untouched.
void read_number(const FJson &root, const char *key, uint32_t &out, uint32_t limit = 0xFFFFFFFFu)
{
    if (!root.isMember(key))
        return;
    const FJson &v = root.get(key);
    // The sign is tested before the unsigned read, so -1 is rejected instead of being taken as a
    // number.
    if ((v.type() == JT_UINT || (v.type() == JT_INT && v.asInt() >= 0)) && v.asUInt() <= limit)
        out = v.asUInt();
}

void read_byte(const FJson &root, const char *key, uint32_t &out)
{
    // The route protocol is a one-byte field in rtnetlink, so 255 is accepted and 256 is ignored.
    read_number(root, key, out, 0xFF);
}

} // namespace

std::string netbackup_compose(const netBackupRecord &record)
{
    FJson root(JT_OBJECT);
    root["localip"] = FJson(record.localip);
    root["Router"] = FJson(record.router);
    root["VGateway"] = FJson(record.vgateway);
    root["backupdns"] = FJson(record.backupdns);
    root["dnsExist"] = FJson(record.dns_exist);
    root["PrimaryService"] = FJson(record.primary_service);
    // Both route members depend on the protocol: with protocol 0 a metric is not written either,
    // even if it is set.
    if (record.router_proto != 0) {
        root["RouterProto"] = FJson(record.router_proto);
        root["RouterMetric"] = FJson(record.router_metric);
    }
    return root.toString();
}

bool netbackup_parse(const std::string &text, netBackupRecord &record)
{
    FJson root;
    FJsonReader reader;
    // Failing here leaves the record untouched.
    if (!reader.parse(text, root) || root.type() != JT_OBJECT)
        return false;
    // Nothing is reset first, so pass a fresh record; in a reused one, old values survive for
    // members the text lacks.
    read_string(root, "localip", record.localip);
    read_string(root, "Router", record.router);
    read_string(root, "VGateway", record.vgateway);
    read_string(root, "backupdns", record.backupdns);
    read_string(root, "PrimaryService", record.primary_service);
    if (root.isMember("dnsExist") && root.get("dnsExist").type() == JT_BOOL)
        record.dns_exist = root.get("dnsExist").asBool();
    read_byte(root, "RouterProto", record.router_proto);
    read_number(root, "RouterMetric", record.router_metric);
    return true;
}

std::string netbackup_first_word(const std::string &text)
{
    // Leading white space is skipped, so "  eth0 \n" gives "eth0", and text with nothing but white
    // space gives an empty string.
    size_t begin = text.find_first_not_of(" \t\r\n\v\f");
    if (begin == std::string::npos)
        return std::string();
    size_t end = text.find_first_of(" \t\r\n\v\f", begin);
    std::string word = text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    if (word.size() > BACKUP_WORD_MAX)
        word.resize(BACKUP_WORD_MAX);
    return word;
}
