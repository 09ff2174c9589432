// Known folder identifiers (the GUIDs Windows assigns them).
#pragma once

#include "windef.h"

// In C++ the FOLDERID constants are passed by reference; in C the caller passes their address
// instead.
typedef GUID KNOWNFOLDERID;
#ifdef __cplusplus
#define REFKNOWNFOLDERID const KNOWNFOLDERID&
#else
#define REFKNOWNFOLDERID const KNOWNFOLDERID*
#endif

OSTRIK_WIN32_BEGIN_DECLS

extern const KNOWNFOLDERID FOLDERID_ProgramData;
extern const KNOWNFOLDERID FOLDERID_ProgramFiles;
extern const KNOWNFOLDERID FOLDERID_LocalAppData;
extern const KNOWNFOLDERID FOLDERID_RoamingAppData;
extern const KNOWNFOLDERID FOLDERID_Profile;

OSTRIK_WIN32_END_DECLS
