// The board beyond the processor: the hardware identity from the kernel's
// platform files, the BIOS device and the UART2 serial link.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KOVA_HW_VERSION_PATH "/proc/sys/kernel/kova_hw_version"
#define KOVA_HW_REVISION_PATH "/proc/sys/kernel/kova_hw_revision"
#define KOVA_BIOS_DEVICE "/dev/kovabios"
#define KOVA_UART2_DEVICE "/dev/ttyS1"

// The BIOS device's requests (read-write, type 'K', the argument's size in
// bits 16-29). Each record belongs to the module that sends it.
#define KOVA_BIOS_REQ_COMMAND 0xC0904B01UL         // BIOS_COMMAND (144 bytes)
#define KOVA_BIOS_REQ_RTC_TIME_GET 0xC0074B05UL    // the BIOS clock's current time (7 bytes)
#define KOVA_BIOS_REQ_POWER_ON_SCHEDULE 0xC1344B13UL  // the power-on schedule (308 bytes)
#define KOVA_BIOS_REQ_SUPERIO_READ 0xC0034BD8UL    // a super-I/O register, read (3 bytes)
#define KOVA_BIOS_REQ_SUPERIO_WRITE 0xC0034BD9UL   // a super-I/O register, write (3 bytes)
// A null argument; the answer is the request's return value.
#define KOVA_BIOS_REQ_QUERY 0xC0044BDAUL

// A controller command code. The serial road sends each code as one to three
// characters; the BIOS road sends it in a BIOS_COMMAND.
typedef int32_t UART2_COMMAND;
enum {
    UART2_CMD_RCPOWER_ON = 0x5500,
    UART2_CMD_RCPOWER_OFF = 0x5600,
    UART2_CMD_SCHEDULE_ON = 0x5700,
    UART2_CMD_SCHEDULE_OFF = 0x5701,
};

// The argument of KOVA_BIOS_REQ_COMMAND, as the device reads it
// (little-endian, no padding).
typedef struct BIOS_COMMAND {
    int64_t code;    // the UART2_COMMAND, sign-extended
    int64_t length;  // the caller's length
    char data[128];  // up to 127 bytes of the caller's data; data[127] is 0
} BIOS_COMMAND;

#ifdef __cplusplus
static_assert(sizeof(BIOS_COMMAND) == 144, "the device reads 144 bytes");
#else
_Static_assert(sizeof(BIOS_COMMAND) == 144, "the device reads 144 bytes");
#endif

// The argument of KOVA_BIOS_REQ_POWER_ON_SCHEDULE: times when the board
// powers itself on (little-endian, no padding). Bit d of a weekday mask is a
// day of the week and bit d + 1 the day after it (bit 0 after bit 6); 0x7F is
// every day.
#define POWER_ON_SCHEDULE_MAX 100
typedef struct POWER_ON_SCHEDULE_ENTRY {
    uint8_t minute;    // 0 to 59
    uint8_t hour;      // 0 to 23
    uint8_t weekdays;  // bit 7 has no meaning
} POWER_ON_SCHEDULE_ENTRY;

typedef struct POWER_ON_SCHEDULE {
    int32_t count;    // entries in use, at most POWER_ON_SCHEDULE_MAX
    int32_t enabled;  // 0: automatic power-on off
    POWER_ON_SCHEDULE_ENTRY entries[POWER_ON_SCHEDULE_MAX];
} POWER_ON_SCHEDULE;

// The argument of KOVA_BIOS_REQ_SUPERIO_READ and _WRITE.
typedef struct SUPERIO_REGISTER {
    uint8_t device;    // logical device
    uint8_t reg;       // register
    uint8_t value;     // filled by the read, sent by the write
} SUPERIO_REGISTER;

#ifdef __cplusplus
static_assert(sizeof(POWER_ON_SCHEDULE) == 308, "the device reads 308 bytes");
static_assert(sizeof(SUPERIO_REGISTER) == 3, "the device reads 3 bytes");
#else
_Static_assert(sizeof(POWER_ON_SCHEDULE) == 308, "the device reads 308 bytes");
_Static_assert(sizeof(SUPERIO_REGISTER) == 3, "the device reads 3 bytes");
#endif

// open() of the BIOS device, read-write: the descriptor, which the caller
// closes, or a negative value.
int KOVABiosOpen(void);

// Sends one command: on "/dev/ttyS1" at 9600 baud when the flag
// "supportuart2" is "yes", else as a BIOS_COMMAND through the BIOS device
// (length and data matter only there). 0 when it went out, also for a
// negative length (nothing is sent); -1 for a non-zero length without data,
// a device that cannot be opened or a failed write; on the BIOS road the
// request's own result.
int KOVAUart2Write(UART2_COMMAND code, int length, const char *data);

// 0 with the first line of the hardware version (the model) in szBuf, cut
// before any "-j" and not trimmed; -1 on failure. Logs nothing.
int KOVAHwVersionGet(char *szBuf, size_t cbBuf);

// 0 with the trimmed hardware revision in szBuf, empty for an empty file
// (the first revision); -1 on failure, logged.
int KOVAExternalHwRevisionGet(char *szBuf, size_t cbBuf);

// Writes the power-on schedule, whose times are local, to the board in UTC
// (an enabled schedule's masks follow its entries across midnight), clears
// the EuP bits when the device asks for it and tells the controller whether
// the schedule is on. 0, or -1: a null schedule, a count above 100 or an
// entry outside 00:00-23:59 (these record the bad-parameter code), a device
// that cannot be opened or a refused request.
int KOVAExternalAutoPowerOnHwSet(POWER_ON_SCHEDULE *pSchedule);

// Sets (enable non-zero) or clears the EuP bits of the super-I/O register;
// 0 or -1, logged.
int KOVAExternalSuperioEupControl(int enable);

#ifdef __cplusplus
}
#endif
