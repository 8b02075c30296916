// SHA-256 of a file's bytes, from libcrypto: the record of the image backup
// names each saved file by it.
#pragma once

#include <stdint.h>

#include <string>

// Reads fd from where it stands to its end and gives the SHA-256 digest of
// what it read in lower-case hex, and how many bytes that was. False (and
// *pHex, *pSize untouched) on a read or libcrypto failure.
bool UPDTSha256Fd(int fd, std::string *pHex, uint64_t *pSize);
