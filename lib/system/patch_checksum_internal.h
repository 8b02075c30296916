// Field reading of the checksum file and of the checksum tool's output, shared
// by the verifier and the comparison.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace patchsum {

inline constexpr const char *kToolOutputPath = "/tmp/cksum.tmp";
inline constexpr size_t kNumberWidth = 15;
inline constexpr size_t kPathWidth = 255;

enum class FieldEnd { Width, Blank, End };

inline bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Copies up to width characters of p into out (width + 1 bytes) up to the
// first blank, line feed or NUL; p moves past what was copied.
FieldEnd ReadField(const char *&p, char *out, size_t width);

// Between two fields: the first one ended at a blank or at its width; blanks
// follow; then something must begin the next field.
bool NextField(const char *&p, FieldEnd end);

// The first two words of the tool's output, read from fd at offset 0, against
// crc and size.
int32_t CompareFd(int fd, const char *szCrc, const char *szSize);

}  // namespace patchsum
