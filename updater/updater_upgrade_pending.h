// TEMPORARY, this branch only: the functions of modules that are still being
// built, declared as their documents give them. Removed as each lands.
#pragma once

#include <stdint.h>

#include "qlibc_list.h"
#include "updater_version.h"

int UPDTFactoryUpgrade(int *pGiveUp);
int UPDTMigrationBackup(void);
int UPDTPayloadStage(void);

extern "C" {
#define SERVICECFG_INFO_CUSTOM 128
int KOVAServiceEnum(QLIBCList **ppList);
int KOVAServiceIsPackage(const char *szService);
int KOVAServiceCfgConfigInfoGet(const char *szService, int type, QLIBCList **ppList);
int KOVAServiceCfgConfigInfoSet(const char *szService, int type, QLIBCList *pList);
}
