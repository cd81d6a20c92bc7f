#pragma once
// The client for the home router's Internet Gateway Device (IGD): finds the
// router that serves this computer's LAN, adds UDP/TCP port mappings (each
// read back to verify it), remembers the mappings it made and deletes them
// one by one, by label or all at once when it is released, and reports the
// router and the mappings as an XML document. The protocol work is
// miniupnpc's; every operation that touches the IGD or the list is
// serialised by the object's mutex.

#include <miniupnpc/miniupnpc.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

// Results of the mapping operations.
enum upnpResult : int {
    UPNP_OK = 0,
    UPNP_BAD_ARGUMENT = 1, // missing text, or a protocol other than TCP/UDP
    UPNP_NO_IGD = 2,       // none found, or none chosen yet
    UPNP_REFUSED = 3,      // the IGD refused the mapping or its verification
    UPNP_EXISTS = 4,       // same external port and protocol already in the list
    UPNP_NOT_FOUND = 5,    // no such mapping in the list
};

class localtionDefsBase;

// A mapping this client made and verified.
struct upnpMapping {
    std::string external_port;
    std::string internal_port;
    std::string protocol; // "TCP" or "UDP"
    std::string label;    // the description sent to the IGD
};

// Entries of the IGD's own table that a walk by label asks for at most: an
// IGD that keeps listing an entry it has deleted cannot hold the caller.
constexpr int UPNP_LABEL_WALK_MAX = 1024;

class upnp {
public:
    // The one instance, created on first use. The control worker creates it
    // (and initialises it) before any mapping operation runs.
    static upnp *instance();
    // Deletes every own mapping on the IGD, releases what discovery kept and
    // frees the instance.
    static void release();
    // The path table whose identity text names the mappings, handed at
    // start-up (null: the built-in identity).
    static void set_paths(localtionDefsBase *defs);

    // Forgets (and frees) the device list and IGD data, clears the texts and
    // the mapping list. Always 0.
    int initialize();
    // 0 when an IGD was chosen, 1 when the arguments allow no search (delay
    // 0, or neither address), 2 when none was found.
    int discover(const char *igd_wan_ip, const char *igd_lan_ip, unsigned delay_ms);
    // Ports and lease are decimal texts (lease "0", no limit, when absent).
    int add_port_mapping(const char *external_port, const char *internal_port, const char *protocol,
                         const char *label, const char *lease);
    int del_port_mapping(const char *external_port, const char *protocol);
    // Forgets every own mapping with the label's description and deletes
    // every entry of the IGD's table that carries it (earlier runs' too).
    void del_port_mapping_by_label(const char *label);
    // On success with content, *out receives a malloc'ed, zero-terminated
    // copy of the XML document (the caller frees it).
    int get_port_mapping_entries(char **out);

    // The mapping description for a label: the identity text alone for an
    // empty label, else "<identity>[<label>]".
    static std::string description(const char *label);
    // A protocol text of exactly three letters spelling TCP or UDP in any
    // case: true with the upper-case form in `upper`.
    static bool protocol_accepted(const char *protocol, std::string &upper);
    // The control-URL rule: igd_lan_ip occurs in the URL and the character
    // after its first occurrence is not a decimal digit; an empty igd_lan_ip
    // matches at the start.
    static bool control_url_matches(const char *control_url, const char *igd_lan_ip);

private:
    upnp();
    ~upnp();
    upnp(const upnp &) = delete;
    upnp &operator=(const upnp &) = delete;

    void _uninitialize();
    void _free_igd_locked();
    bool _has_igd_locked() const { return chosen_; }

    UPNPDev *devices_ = nullptr;        // mutex_; owned (freeUPNPDevlist)
    UPNPUrls urls_{};                   // mutex_; owned (FreeUPNPUrls)
    IGDdatas data_{};                   // mutex_
    std::string lan_address_;           // mutex_; this computer's LAN address, as the IGD lookup reported it
    std::string wan_address_;           // mutex_; the IGD's external address
    std::string igd_lan_ip_;            // mutex_; the IGD LAN address the caller asked for
    std::string desc_url_;              // mutex_
    std::string st_;                    // mutex_
    std::string usn_;                   // mutex_
    std::vector<upnpMapping> mappings_; // mutex_
    bool chosen_ = false;               // mutex_; an IGD has been chosen
    std::mutex mutex_;
};
