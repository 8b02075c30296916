// The board beyond the processor: the hardware identity from the kernel's
// platform files, the BIOS device and the UART2 serial link.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KOVA_HW_VERSION_PATH "/proc/sys/kernel/kova_hw_version"

// 0 with the first line of the hardware version (the model) in szBuf, cut
// before any "-j" and not trimmed; -1 on failure. Logs nothing.
int KOVAHwVersionGet(char *szBuf, size_t cbBuf);

#ifdef __cplusplus
}
#endif
