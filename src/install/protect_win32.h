// Access rights of the machine data directory. The service runs as SYSTEM
// and trusts config.ini, signatures.db and a staged update it finds there,
// so only SYSTEM and the administrators may change what is in it.
#pragma once

#include "common/win.h"

#include <aclapi.h>

// Gives the folder `path` the security descriptor `sddl` (owner and a
// protected DACL), then resets every file and folder already below it to
// that owner with only the inherited entries, so that nothing planted
// before keeps rights of its own. Reparse points below are not followed.
// Each failure is logged (WARN); false when any call failed.
bool protect_folder(const char* path, const char* sddl);
// The machine data directory and its quarantine folder (install_*_sddl()).
void protect_data_dirs();

// The call that stores the rights; tests replace it to see what is set.
extern DWORD(WINAPI* g_set_security)(LPWSTR name, SE_OBJECT_TYPE type, SECURITY_INFORMATION info,
                                     PSID owner, PSID group, PACL dacl, PACL sacl);
