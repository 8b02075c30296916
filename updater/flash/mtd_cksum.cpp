#include <stdio.h>
#include <string.h>

#include "base/log.h"
#include "flash/mtd.h"
#include "base/shell.h"

int UPDTGetCksum(const char *szPath, char *szCksum, char *szSize)
{
    if (!szPath || !szCksum || !szSize) return -1;
    // A word that is not read stays empty, and an empty word matches no
    // other checksum.
    szCksum[0] = '\0';
    szSize[0] = '\0';
    std::string cmd = "/usr/bin/cksum " + UPDTShellQuote(szPath);
    FILE *fp = popen(cmd.c_str(), "r");
    if (!fp) {
        syslog(LOG_ERR, "Fail to get checksum of %s\n", szPath);
        return -1;
    }
    // Each word is read on its own; one too long for its 16 bytes counts as
    // not read.
    char word[256];
    if (fscanf(fp, "%255s", word) != 1 || strlen(word) > 15)
        UPDT_LOG(LOG_ERR, "%s:%d Fail to get checksum, err=%m");
    else
        strcpy(szCksum, word);
    if (fscanf(fp, "%255s", word) != 1 || strlen(word) > 15)
        UPDT_LOG(LOG_ERR, "%s:%d Fail to get file size, err=%m");
    else
        strcpy(szSize, word);
    pclose(fp);
    return 0;
}
