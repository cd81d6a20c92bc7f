#pragma once
// What the AS session asks of the central state's network picture: the
// network list, the device changes and the tables a network switch empties
// and fills again. One place for these calls, so the pushes read as steps;
// each is handed the session's central state.

#include <string>
#include <vector>

#include "control/dataCenter.h"
#include "foundation/deviceTable.h"

class CDLKConteroller;

// The network list: a copy of the record with this id.
bool as_find_network(dataCenter &state, const std::string &id, networkRecord &out);
// The network list replaced whole, in the given order (ids already present
// are not added twice).
void as_replace_networks(dataCenter &state, const std::vector<networkRecord> &list);
// One device change: added (or replaced) or removed, with the device
// message when `notify` is set.
void as_update_device(dataCenter &state, const deviceInfo &device, bool remove, bool notify);
// The device found by its virtual address (a copy).
bool as_find_device_by_vip(dataCenter &state, const ipAddress &vip, deviceInfo &out);
// Before the device list of an accepted switch: the exit and protected
// routes and the selected supernodes emptied (the tunnel routes of the
// devices follow the list's difference).
void as_reset_exit_routes(dataCenter &state);
void as_clear_select_sn(dataCenter &state);
// The switch's devices as the difference to the device table: those named
// as before keep their records, peer links and routes, those no longer
// named leave with theirs; the domain map is entered afresh under the
// network's directory suffix.
void as_apply_device_list(dataCenter &state, const std::vector<deviceInfo> &listed,
                          const std::string &suffix);
// The network's own full domain and directory suffix; the own name.
void as_set_network_domain(dataCenter &state, const std::string &netid);
void as_add_own_domain(dataCenter &state);
// The directory suffix of the current network ("" when it has none).
std::string as_directory_suffix(dataCenter &state);
