// Heartbeat and registration answers: any bytes as the answer, with a fixed
// config.ini beside it. Reading must stay in bounds, every decided value
// must respect its limits (no line break can reach config.ini, no queue
// past 8 entries, known names only), and the same answer must decide the
// same steps again.
#include "cloud/fleet.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

static const char kConfig[] = "firewall=1\nwebprotect=0\nadvanced_rtp=1\nusb_guard=0\n"
                              "scan_days=1\nscan_time=02:00\nscan_sched_managed=1\n"
                              "exclusions=C:\\x\nexclusions_managed=0\n";

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* text = reinterpret_cast<const char*>(data);
    RegisterAnswer reg;
    if (fleet_read_register(text, size, &reg)) {
        if (reg.install_id.size() > TG_INSTALL_ID_MAX || reg.token.size() > TG_TOKEN_MAX ||
            reg.error.size() > TG_REGISTER_ERROR_MAX)
            abort();
    }
    JsonDoc doc = json_parse_object(text, size);
    CommandQueue q = {};
    std::vector<FleetAction> first, second;
    bool ok = fleet_heartbeat_plan(doc, kConfig, sizeof(kConfig) - 1, nullptr, &q, &first);
    if (q.count > TG_COMMAND_QUEUE_MAX || (!ok && (!first.empty() || q.count != 0)))
        abort();
    for (size_t i = 0; i < q.count; i++)
        if (!fleet_command_known(q.names[i]))
            abort();
    for (const FleetAction& a : first)
        if (a.op == FleetOp::WriteConfig &&
            (a.key.find_first_of("=\r\n") != std::string::npos ||
             a.text.find_first_of("\r\n") != std::string::npos || a.text.size() > 4096))
            abort();
    CommandQueue q2 = {};
    fleet_heartbeat_plan(doc, kConfig, sizeof(kConfig) - 1, nullptr, &q2, &second);
    if (first.size() != second.size() || q2.count != q.count)
        abort();
    return 0;
}
