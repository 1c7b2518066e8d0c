// The command-line allow-list actions: --allow <path|sha256>, --allow-list,
// --allow-remove <sha256>. Each opens the console, does its work and returns
// the process exit code.
#pragma once

int cmd_allow(const char* what);
int cmd_allow_list();
int cmd_allow_remove(const char* digest_text);
