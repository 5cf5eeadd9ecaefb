// The DACL entry that lets the administrators write the hosts file.
#pragma once

#include <windows.h>
#include <aclapi.h>

// Merges one entry for `trustee` (a SID) with `access_mask` and
// `access_mode` into the DACL of the file at `path`, inheritance
// SUB_CONTAINERS_AND_OBJECTS_INHERIT; the entries of other trustees stay.
// True when the file's DACL was updated.
bool grant_file_access(const char* path, PSID trustee, DWORD access_mask, ACCESS_MODE access_mode);

// The built-in Administrators group (S-1-5-32-544), built from its parts so
// that no account name, and so no system language, is involved.
PSID administrators_sid();

// What the administrators get on the hosts file.
inline constexpr DWORD HOSTS_ADMIN_ACCESS = GENERIC_READ | GENERIC_WRITE | GENERIC_ALL;
