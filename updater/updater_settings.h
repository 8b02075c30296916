// Process-wide settings of one invocation: set by the entry, read by the
// rest of the program (one thread, no locking).
#pragma once

extern char szVolume[32];
extern char szLang[8];
extern char szPatchDir[256];
extern char szProgPath[1024];
extern int bGroupUpdate;
extern int bEmmcBoot;
extern int bNoInitrd;
