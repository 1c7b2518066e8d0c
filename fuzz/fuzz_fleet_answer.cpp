// Heartbeat and registration answers: any bytes as the answer, with a fixed
// config.ini beside it. Reading must stay in bounds, every decided value
// must respect its limits (no line break can reach config.ini, no queue
// past 8 entries, known names only), and the same answer must decide the
// same steps again. Commands with ids are queued once each and never when
// they ran; the same bytes read as the file of commands run stay bounded
// and read back as written.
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
    // With the record of commands run: none queued twice, none that ran.
    CommandLedger ledger = {};
    command_ledger_record(&ledger, 1, true, "ran");
    CommandQueue q3 = {};
    fleet_heartbeat_plan(doc, kConfig, sizeof(kConfig) - 1, nullptr, &q3, &second, &ledger);
    if (ledger.count > TG_COMMANDS_REMEMBERED || q3.count > TG_COMMAND_QUEUE_MAX)
        abort();
    for (size_t i = 0; i < q3.count; i++) {
        if (q3.ids[i] == 1)
            abort();
        for (size_t j = 0; j < i; j++)
            if (q3.ids[i] != 0 && q3.ids[i] == q3.ids[j])
                abort();
    }
    // The same bytes as the ledger's file: bounded, and its form read back
    // is itself.
    CommandLedger read = {}, again = {};
    command_ledger_parse(text, size, &read);
    std::string form = command_ledger_format(&read);
    command_ledger_parse(form.data(), form.size(), &again);
    if (read.count > TG_COMMANDS_REMEMBERED || command_ledger_format(&again) != form)
        abort();
    return 0;
}
