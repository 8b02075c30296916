// How the updater builds and judges the commands it hands to /bin/sh.
#pragma once

#include <stddef.h>

#include <string>
#include <string_view>

// A word for a shell command: unchanged when it holds only
// A-Za-z0-9@%+=:,./_- (so ordinary names log as documented), otherwise
// single-quoted with embedded quotes escaped.
std::string UPDTShellQuote(std::string_view word);

// Formats a command into a fixed buffer; false (buffer emptied) when the
// text would be cut, since a cut command could act on another file.
bool UPDTShellFormat(char *szBuf, size_t cbBuf, const char *szFormat, ...)
    __attribute__((format(printf, 3, 4)));

// The exit status of a wait status from system(): 255 when the shell did not
// start (-1), the exit code when it exited, 128 + signal when a signal ended
// it, so that a killed command never reads as success.
int UPDTShellExitStatus(int waitStatus);

// The one way the program hands a command to /bin/sh: system()'s own wait
// status (-1 when the shell did not start), for the callers whose result is
// that status.
int UPDTShellSystem(const char *szCommand);

// Runs the command with UPDTShellSystem and returns UPDTShellExitStatus of it.
int UPDTShellRun(const char *szCommand);

// Formats a command into szCmd (cbCmd bytes). A command that would be cut is
// refused, since a cut command could act on another file: logged ("command
// refused: longer than N bytes"), szCmd left empty, false.
bool UPDTShellCommandFormat(char *szCmd, size_t cbCmd, const char *szFormat, ...)
    __attribute__((format(printf, 3, 4)));

// UPDTShellCommandFormat, then UPDTShellRun of the command (kept in szCmd for
// the caller's messages): its exit status, or 255 for a refused command, as
// for a shell that did not start.
int UPDTShellRunFormat(char *szCmd, size_t cbCmd, const char *szFormat, ...) __attribute__((format(printf, 3, 4)));

// 0 when the command ran and exited with 0; -1 for a null command, a shell
// that did not start, a non-zero exit or a signal.
int UPDTExecute(const char *szCommand);
// The message UPDTExecute logs for a command that failed with ret; for a step
// that does a command's work without the shell, logged with its text.
void UPDTExecuteFailed(const char *szCommand, int ret);
