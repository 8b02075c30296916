// High-availability state of this machine, from the markers that the
// high-availability service leaves in /tmp (believed only when they are
// root's own regular files, QLIBCFileIsOwn) and the information files.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

#define KOVA_HA_RUNNING_MARKER "/tmp/.ha.running"
#define KOVA_HA_NOT_RUNNING_MARKER "/tmp/.ha.not.running"
#define KOVA_HA_ROLE_ACTIVE_MARKER "/tmp/ha_role_active"

// 1 when high availability runs here, else 0 (remembered in
// "/tmp/.ha.not.running" for every later call).
int KOVAHAIsRunning(void);
// 1 when it runs and this machine holds the active role, else 0.
int KOVAHAIsActive(void);

#ifdef __cplusplus
}
#endif
