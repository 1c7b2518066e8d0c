// The tamper-PIN prompt: a modal dialog with a masked entry.
#pragma once

#include "common/win.h"

// Asks for the PIN; true when the entered PIN verifies. UI thread only.
bool pin_prompt(HWND owner);
