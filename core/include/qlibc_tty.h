// Serial descriptor set-up.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// 9600 baud, 8 data bits, no parity, one stop bit, no flow control, raw
// local modes; other settings stay as they were. 0, or -1 for a negative
// descriptor. A descriptor that is no terminal is left alone and gives 0.
int QLIBCTtySetup9600(int fd);

#ifdef __cplusplus
}
#endif
