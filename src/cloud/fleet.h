// The fleet protocol's pure half: request bodies and the threat-feed query,
// the remote-command queue, and what a registration or heartbeat answer
// asks of the agent. The shell (fleet_win32.cpp) sends, reads config.ini,
// and carries out the steps decided here in their order.
#pragma once

#include "cloud/commands.h"
#include "common/json.h"
#include "detect/allowlist.h"

#include <cstddef>
#include <string>
#include <vector>

// Remote commands: at most 8 pending names, each under TG_COMMAND_NAME_SIZE.
constexpr size_t TG_COMMAND_QUEUE_MAX = 8;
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
constexpr size_t TG_DETECTION_RULE_MAX = 255;
// The escaped description and diagnostics of a bug report are each cut to
// this many bytes (never inside an escape or a character).
constexpr size_t TG_BUG_TEXT_MAX = 2042;

struct CommandQueue {
    char names[TG_COMMAND_QUEUE_MAX][TG_COMMAND_NAME_SIZE];
    long long ids[TG_COMMAND_QUEUE_MAX]; // the server's id, 0 for a command without one
    size_t count;
};
// One of the names of TG_REMOTE_COMMANDS (case-sensitive).
bool fleet_command_known(const char* name);
// Queues a known name unless it is queued already or the queue is full;
// true when it was queued.
bool command_queue_push(CommandQueue* q, const char* name);
// Takes the oldest name into dest (cut to size): true, or false when empty.
bool command_queue_pop(CommandQueue* q, char* dest, size_t size);
// A command with the server's id (above 0): queued unless that id is queued
// already or the queue is full (the same name under another id is queued:
// the server sends each id until it is acknowledged).
bool command_queue_push_id(CommandQueue* q, const char* name, long long id);
// command_queue_pop that also gives the command's id (0 when it has none).
bool command_queue_pop_id(CommandQueue* q, char* dest, size_t size, long long* id);

// The commands with ids this agent ran: the last TG_COMMANDS_REMEMBERED of
// them with their outcomes, kept in a file so that a restart runs none of
// them again. An entry is acknowledged in every heartbeat until the server
// has answered one that carried it.
constexpr size_t TG_COMMANDS_REMEMBERED = 64;
// Its file, in the data folder.
#define TG_COMMAND_LEDGER_FILE "commands.txt"
constexpr size_t TG_COMMAND_TEXT_MAX = 95;
struct RanCommand {
    long long id;
    bool ok;        // outcome "done" (true) or "failed"
    bool confirmed; // the server has answered a heartbeat that acknowledged it
    char text[TG_COMMAND_TEXT_MAX + 1];
};
struct CommandLedger {
    RanCommand ran[TG_COMMANDS_REMEMBERED]; // oldest first
    size_t count;
};
// One acknowledgement as sent: id, outcome and text.
struct FleetAck {
    long long id;
    bool ok;
    std::string text;
};
bool command_ledger_has(const CommandLedger* l, long long id);
// Records (or replaces) the outcome of `id`, unconfirmed; the text is cut to
// TG_COMMAND_TEXT_MAX bytes at a character boundary, control characters
// made spaces. The oldest entry goes when the ledger is full.
void command_ledger_record(CommandLedger* l, long long id, bool ok, const char* text);
// Makes a remembered id's outcome be acknowledged again (the server sent
// it again). false when the id is not remembered.
bool command_ledger_reack(CommandLedger* l, long long id);
// The unconfirmed outcomes, oldest first.
std::vector<FleetAck> command_ledger_pending(const CommandLedger* l);
// After an accepted answer: the outcomes sent (as they were sent) are
// confirmed; one recorded anew since then stays pending.
void command_ledger_confirm(CommandLedger* l, const std::vector<FleetAck>& sent);
// The file form: one line a command, oldest first: id, "done" or
// "failed", 1 or 0 (confirmed), then the text to the end of the line.
std::string command_ledger_format(const CommandLedger* l);
// Reads the file form; lines that do not fit it are skipped, and only the
// last TG_COMMANDS_REMEMBERED entries are kept.
void command_ledger_parse(const char* text, size_t len, CommandLedger* out);

// Why an agent stops, as its last heartbeat says it.
constexpr const char* TG_STOP_SERVICE = "service stop";
constexpr const char* TG_STOP_UNINSTALL = "uninstall";
constexpr const char* TG_STOP_UPDATE = "update";
constexpr const char* TG_STOP_MODE_SWITCH = "mode switch";
constexpr const char* TG_STOP_SHUTDOWN = "shutdown";

// A yes/no the heartbeat reports when the agent knows it; Unknown leaves
// the field out.
enum class Reported : unsigned char { Unknown, No, Yes };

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
    // The outcomes to acknowledge; null leaves `acked` out (an empty list
    // is sent: it tells the server that this agent acknowledges).
    const std::vector<FleetAck>* acked;
    const char* stopping; // a stop reason, or null
    // Whether realtime protection is on (the fleet policy allows it) and
    // whether the user paused protection.
    Reported realtime;
    Reported paused;
};
std::string fleet_heartbeat_body(const HeartbeatFields& f);
// With a non-empty `enrol_secret`, the body carries it as "enrol_secret".
std::string fleet_register_body(const char* hostname, const char* version,
                                const char* enrol_secret = nullptr);
// Whether `secret` has the form of an enrolment secret (TG_ENROL_SECRET_MAX):
// what is stored in config.ini and sent is checked with this first.
bool fleet_enrol_secret_ok(const char* secret);
// The path is cut to TG_DETECTION_PATH_MAX bytes (at a character boundary),
// the rule (what fired) to 255. `sha256` is the file's digest: sent only
// when it is 64 lower-case hex digits, "" otherwise (the file not hashed).
std::string fleet_detection_body(const char* install_id, const char* token, const char* threat,
                                 const char* path, const char* rule = "", const char* sha256 = "");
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
    AllowSync,   // fetch the fleet allow list; text: the version the answer named
};

struct FleetAction {
    FleetOp op;
    const char* level; // Log: "INFO", "WARN"
    std::string key;   // WriteConfig
    std::string text;  // Log text, WriteConfig value
    int flag;          // SetRealtime, SwitchGuard
    FleetGuard guard;  // SwitchGuard
};

// server_url + "/api/allow-list?install_id=..&token=.." encoded as
// fleet_feed_url encodes the feed's.
std::string fleet_allow_list_url(const char* server_url, const char* install_id, const char* token);
// The allow-list answer {"ok":true,"version":N,"entries":[{"sha256":"<64
// lower-case hex>","expires":<Unix seconds, 0 never>},...]}: false, nothing
// taken, unless it is one JSON object with "ok" true, a "version" of 0 or
// more and an "entries" array of at most TG_ALLOW_MAX_ENTRIES elements.
// Elements that are not such objects (wrong types, a digest of another
// form, a negative expiry, the EICAR digest) are skipped and counted in
// *skipped. The notes of the entries say "fleet".
bool fleet_read_allow_list(const char* text, size_t len, long long* version, AllowList* out,
                           size_t* skipped);
// The stored allow_list_version of config.ini's text: its decimal value,
// 0 when missing or not a number of 0 or more.
long long fleet_allow_version(const char* config, size_t config_len);

// What a heartbeat answer asks, in order: the policies as the table of
// policy.h lists them (each only when its key is present and its value
// accepted), then the remote commands, pushed into *queue with one log line
// each, then an AllowSync when the answer's "allow_list_version" (an integer
// of 0 or more) differs from config.ini's allow_list_version. With `command_ids` beside `commands`
// (as many, in the same order) each command is queued with its id, unless `ledger` remembers
// running it (its outcome is then acknowledged again); an unknown name is recorded as failed so
// that the server hears of it. A `command_ids` that does not match `commands` queues nothing.
// `config` is config.ini's text (null when there is none): current guard switches, schedule and
// exclusions are read from it. false, with nothing decided, when "ok" is not true.
bool fleet_heartbeat_plan(const JsonDoc& doc, const char* config, size_t config_len,
                          FleetToLocal to_local, CommandQueue* queue, std::vector<FleetAction>* out,
                          CommandLedger* ledger = nullptr);
