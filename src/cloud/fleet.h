// The fleet protocol's pure half: request bodies and the threat-feed query,
// the remote-command queue, and what a registration or heartbeat answer
// asks of the agent. The shell (fleet_win32.cpp) sends, reads config.ini,
// and carries out the steps decided here in their order.
#pragma once

#include "common/json.h"

#include <cstddef>
#include <string>
#include <vector>

// Remote commands: at most 8 pending names, each under 32 bytes.
constexpr size_t TG_COMMAND_QUEUE_MAX = 8;
constexpr size_t TG_COMMAND_NAME_SIZE = 32;
// A commands element longer than this is dropped.
constexpr size_t TG_COMMAND_ELEMENT_MAX = 39;
// Field limits of the cloud state and the bodies.
constexpr size_t TG_HOSTNAME_MAX = 127;
constexpr size_t TG_INSTALL_ID_MAX = 63;
constexpr size_t TG_TOKEN_MAX = 127;
constexpr size_t TG_REGISTER_ERROR_MAX = 255;
// What the agent says when the server refuses its registration (HTTP 403).
constexpr const char* TG_REGISTER_REFUSED_TEXT =
    "Registration refused by the server: enrolment secret required or not valid.";
// An enrolment secret: 1 to this many printable ASCII characters, no blanks.
constexpr size_t TG_ENROL_SECRET_MAX = 128;
constexpr size_t TG_LAST_SCAN_MAX = 63;
constexpr size_t TG_DETECTION_PATH_MAX = 1023;
// The escaped description and diagnostics of a bug report are each cut to
// this many bytes (never inside an escape or a character).
constexpr size_t TG_BUG_TEXT_MAX = 2042;

struct CommandQueue {
    char names[TG_COMMAND_QUEUE_MAX][TG_COMMAND_NAME_SIZE];
    size_t count;
};
// One of "scan-now", "update-now", "reboot-now", "uninstall" (case-sensitive).
bool fleet_command_known(const char* name);
// Queues a known name unless it is queued already or the queue is full;
// true when it was queued.
bool command_queue_push(CommandQueue* q, const char* name);
// Takes the oldest name into dest (cut to size): true, or false when empty.
bool command_queue_pop(CommandQueue* q, char* dest, size_t size);

// Every text field below is UTF-8 (the shell converts the agent's ANSI text
// first) and is escaped into the body, so no value can end its string or
// add a field.
struct HeartbeatFields {
    const char* install_id;
    const char* token;
    const char* hostname;
    const char* version;
    long sigs_version;
    long scanned;
    long detected;
    const char* last_quick;
    const char* last_full;
};
std::string fleet_heartbeat_body(const HeartbeatFields& f);
// With a non-empty `enrol_secret`, the body carries it as "enrol_secret".
std::string fleet_register_body(const char* hostname, const char* version,
                                const char* enrol_secret = nullptr);
// Whether `secret` has the form of an enrolment secret (TG_ENROL_SECRET_MAX):
// what is stored in config.ini and sent is checked with this first.
bool fleet_enrol_secret_ok(const char* secret);
// The path is cut to TG_DETECTION_PATH_MAX bytes (at a character boundary).
std::string fleet_detection_body(const char* install_id, const char* token, const char* threat,
                                 const char* path);
std::string fleet_bug_report_body(const char* install_id, const char* token, const char* version,
                                  const char* description, const char* diagnostics);
// server_url + "/api/threat-feed?install_id=..&token=.." with both values
// percent-encoded.
std::string fleet_feed_url(const char* server_url, const char* install_id, const char* token);

// A registration answer.
struct RegisterAnswer {
    bool accepted;     // "ok" is true
    std::string error; // the rejection's "error" (cut to 255), "" when none
    bool has_id;       // install_id present (a string, cut to 63)
    std::string install_id;
    bool has_token; // token present (a string, cut to 127)
    std::string token;
};
// false when the text is not one JSON object (a failed request).
bool fleet_read_register(const char* text, size_t len, RegisterAnswer* out);

// Converts a UTF-8 text of an answer into the agent's ANSI text: false when
// some character has no exact form there (the value is then not applied).
typedef bool (*FleetToLocal)(const std::string& utf8, std::string* local);

enum class FleetGuard { Firewall, WebProtect, AdvancedRtp, UsbGuard };

enum class FleetOp {
    Log,         // level + text
    SetRealtime, // flag
    WriteConfig, // key = value (ANSI)
    SwitchGuard, // guard, flag: through the guard's set-enabled operation
    FeedSync,    // a threat-feed sync now
};

struct FleetAction {
    FleetOp op;
    const char* level; // Log: "INFO", "WARN"
    std::string key;   // WriteConfig
    std::string text;  // Log text, WriteConfig value
    int flag;          // SetRealtime, SwitchGuard
    FleetGuard guard;  // SwitchGuard
};

// What a heartbeat answer asks, in order: the policies as the table of
// policy.h lists them (each only when its key is present and its value
// accepted), then the remote commands, pushed into *queue with one log line
// each. `config` is config.ini's text (null when there is none): current
// guard switches, schedule and exclusions are read from it. false, with
// nothing decided, when "ok" is not true.
bool fleet_heartbeat_plan(const JsonDoc& doc, const char* config, size_t config_len,
                          FleetToLocal to_local, CommandQueue* queue,
                          std::vector<FleetAction>* out);
