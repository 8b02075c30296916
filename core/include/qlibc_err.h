// Per-thread error state of the core library and the error codes of both
// libraries.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum QLIBCErrCode {
    QLIBC_ERR_BUFFER_TOO_SMALL = 0x0100,
    QLIBC_ERR_OUT_OF_MEMORY = 0x0200,
    QLIBC_ERR_FILE_NOT_FOUND = 0x0700,
    QLIBC_ERR_PATH_EXISTS = 0x0800,
    QLIBC_ERR_OPEN_FAILED = 0x0900,
    QLIBC_ERR_READ_FAILED = 0x0A00,
    QLIBC_ERR_WRITE_FAILED = 0x0B00,
    QLIBC_ERR_BAD_PARAMETERS = 0x0D00,
    QLIBC_ERR_KEY_NOT_FOUND = 0x2000,
    QLIBC_ERR_SEEK_FAILED = 0x2600,
    QLIBC_ERR_STAT_FAILED = 0x2700,
    QLIBC_ERR_RENAME_FAILED = 0x2800,
    QLIBC_ERR_EXEC_FAILED = 0x2A00,
    QLIBC_ERR_EMPTY_PATH = 0x3100,
    QLIBC_ERR_BAD_OFFSET = 0x3200,
    QLIBC_ERR_CHECKSUM_MISMATCH = 0x3800,
    QLIBC_ERR_MKDIR_FAILED = 0x3C00,
    QLIBC_ERR_BAD_JSON = 0x4000,
    QLIBC_ERR_UNICODE_CONVERSION = 0x8000,
    QLIBC_ERR_EXTERNAL_FAILED = 0x8100,
    QLIBC_ERR_FORK_FAILED = 0x9700,
    QLIBC_ERR_NOT_A_DIRECTORY = 0xA100,
    QLIBC_ERR_OUTPUT_TOO_SMALL = 0xBF00,
    QLIBC_ERR_UNKNOWN_STREAM = 0xE300,
} QLIBCErrCode;

typedef struct QLIBCErrState {
    int32_t code;
    const char *szFile;
    int32_t line;
} QLIBCErrState;

void QLIBCErrSet(int32_t code, const char *szFile, int32_t line);
int32_t QLIBCErrGet(void);
const char *QLIBCErrGetFile(void);
int32_t QLIBCErrGetLine(void);

// Appends szText and a newline to the file at szPath. 0 on success, -1 on
// failure with the error state set.
int QLIBCErrorLogSet(const char *szPath, const char *szText);

#ifdef __cplusplus
}
#endif
