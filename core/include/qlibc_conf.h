// Yes/no flags of the platform's defaults information file.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

#define QLIBC_CONF_DEFAULTS_FILE "/etc.defaults/kovainfo.conf"

// 1 when the key's value is "yes" in any case, else 0 (also for a null key,
// a missing key, an unreadable file or a value of five characters or more).
// Read on every call.
int QLIBCConfKeyIsYes(const char *szKey);

// Decided at the first call in the process and kept: "usbpod" and
// "supportraid" as QLIBCConfKeyIsYes, "supportuart2" only when exactly
// "yes".
int QLIBCConfIsUsbpod(void);
int QLIBCConfSupportRaid(void);
int QLIBCConfSupportUart2(void);

// Dual head: the marker "/tmp/.dualhead" or "/tmp/.not.dualhead" that an
// earlier process left decides, when it is ours (QLIBCFileIsOwn); otherwise
// "support_dual_head" does and the matching marker is made ours, another
// user's entry at either name going. Kept for the rest of the process.
int QLIBCConfSupportDualHead(void);

#ifdef __cplusplus
}
#endif
