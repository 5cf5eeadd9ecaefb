// The built-in Administrators group (S-1-5-32-544) as a SID, given in SID
// form so that nothing depends on the language of the system's account
// names. Windows only.
#pragma once

#include <windows.h>

PSID administrators_sid();
