#pragma once
// The traffic counter file: one JSON object whose members "rx_bytes",
// "tx_bytes", "dlt_rx_bytes" and "dlt_tx_bytes" hold unsigned 64-bit counts as
// decimal strings.
#include <cstdint>
#include <string>

struct flowTotals {
    uint64_t rx = 0;
    uint64_t tx = 0;
    uint64_t dlt_rx = 0;
    uint64_t dlt_tx = 0;
};

std::string flow_info_compose(const flowTotals &counters);

// False when the text is not a JSON object. A member given as a decimal
// string or as a number sets its counter; a missing member, or one of any
// other type, leaves that counter as it was.
bool flow_info_parse(const std::string &text, flowTotals &counters);
