// Cloud state (server URL, enrolment) and the fleet calls other areas make.
// Without a server URL the agent is standalone and none of these contacts
// anything.
#pragma once

#include <string>
#include <vector>

struct CloudState {
    char server_url[512];
    char install_id[64];
    char install_token[128];
    long sigs_version;
};
extern CloudState g_cloud;

// The guards' operations that fleet policies switch. The guards are a
// sibling area: the front door's wiring fills these in (a null one is
// skipped).
struct CloudGuardHooks {
    void (*firewall_set_enabled)(int on);
    void (*webprotect_set_enabled)(int on);
    void (*advanced_rtp_set)(int on);
    void (*usb_guard_set)(int on);
    int (*feed_sync)(); // a threat-feed sync now (firewall or web protection switched on)
};
extern CloudGuardHooks g_cloud_guards;

// Reads server_url, install_id, install_token and sigs_version from config.ini
// into g_cloud. The fleet calls of the protection loop read it again before
// each use, so that what another run stored (--set-server, a repair) counts
// from the next one on.
void cloud_load_state();
// A value beginning with "http://" or "https://" is copied as it stands;
// any other is joined to the server URL of the cloud state (g_cloud) with one "/"
// (none added when the value begins with "/"). Cut to `size` (at most
// TG_URL_SIZE is ever needed).
void cloud_make_url(const char* path_or_url, char* out, size_t size);
// A copy of g_cloud, for threads beside the one that loads it.
CloudState cloud_state();
// Sets the install id and token given by the server at `server_url` and
// writes those two keys to config.ini, emptying a non-empty enrol_secret in
// the same write (an enrolment secret is kept only until the agent is
// enrolled). False, and nothing set or written, when config.ini no longer
// names that server (--set-server, the setup or a repair changed it while
// the registration ran): an enrolment with another server is never paired
// with the new one.
bool cloud_set_enrolment(const char* server_url, const char* install_id, const char* install_token);
// Whether the fleet policy allows real-time protection (on until a policy
// switches it off; not persisted).
int cloud_realtime_allowed();
// Sets that flag (the heartbeat's policy_realtime).
void cloud_set_realtime_allowed(int on);
// Tells the server about one detection (threat name and path, ANSI; sent as
// UTF-8); nothing while the agent is standalone or not enrolled. The answer
// and any failure are ignored.
void cloud_report_detection(const char* threat, const char* path, const char* rule,
                            const char* sha256);
// Sends a bug report (ANSI texts). 1 when the server answered 2xx with a
// body; 0 without traffic when standalone or not enrolled, and on failure.
int cloud_send_bug_report(const char* description, const char* diagnostics);
// The threat feed's JSON text (heap, new[]; the caller frees it with
// delete[]), or null: without traffic unless server URL, install id and
// token are all set; on a failed request or an answer that is not one JSON
// object.
char* cloud_fetch_threat_feed();

// The addresses the server URL's host stands for (numeric text, IPv4 and
// IPv6), so that a feed never blocks the server that could correct it;
// none when standalone or when the name does not resolve.
void cloud_server_addresses(std::vector<std::string>* out);
