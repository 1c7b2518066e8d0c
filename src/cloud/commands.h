// The remote commands a fleet server may queue for an agent, by the names
// they travel under. This list is the one place they are named: the fleet
// client queues only these, the engine maps each to what it does, and the
// server's admin command queues only these.
#pragma once

#include <cstddef>

enum class RemoteCommand {
    Unknown,
    ScanNow,
    UpdateNow,
    RebootNow,
    Uninstall,
};

struct RemoteCommandName {
    const char* name; // as sent: exact and case-sensitive
    RemoteCommand command;
};

constexpr RemoteCommandName TG_REMOTE_COMMANDS[] = {
    {"scan-now", RemoteCommand::ScanNow},
    {"update-now", RemoteCommand::UpdateNow},
    {"reboot-now", RemoteCommand::RebootNow},
    {"uninstall", RemoteCommand::Uninstall},
};
constexpr size_t TG_REMOTE_COMMAND_COUNT =
    sizeof(TG_REMOTE_COMMANDS) / sizeof(TG_REMOTE_COMMANDS[0]);

// A name buffer holds every command name with its NUL: 31 characters, so a
// longer text cut to fit never names a known command.
constexpr size_t TG_COMMAND_NAME_SIZE = 32;

constexpr size_t remote_command_name_length(const char* s)
{
    return *s == '\0' ? 0 : 1 + remote_command_name_length(s + 1);
}
constexpr bool remote_command_names_fit()
{
    for (const RemoteCommandName& c : TG_REMOTE_COMMANDS)
        if (remote_command_name_length(c.name) >= TG_COMMAND_NAME_SIZE - 1)
            return false;
    return true;
}
static_assert(remote_command_names_fit(), "a command name must be shorter than its buffer");
