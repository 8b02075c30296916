// TEMPORARY, this branch only: placeholders until the modules land.
#include "updater_upgrade_pending.h"

// Sets *pGiveUp to 0 and returns 0, so callers see success with no request to give up.
int UPDTFactoryUpgrade(int *pGiveUp) { *pGiveUp = 0; return 0; }
int UPDTMigrationBackup(void) { return 0; }
int UPDTPayloadStage(void) { return 0; }
extern "C" {
int KOVAServiceEnum(QLIBCList **) { return 0; }
int KOVAServiceIsPackage(const char *) { return 0; }
// Both configuration calls return -1 and leave the list untouched.
int KOVAServiceCfgConfigInfoGet(const char *, int, QLIBCList **) { return -1; }
int KOVAServiceCfgConfigInfoSet(const char *, int, QLIBCList *) { return -1; }
}
