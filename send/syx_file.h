#pragma once
// Files of SysEx messages for reflash-send: a file to send instead of the
// built-in image, and the built-in image written out for other tools.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Larger files are refused unread: the built-in image is 27,428 bytes.
constexpr std::size_t kMaxSysExFileBytes = 1024 * 1024;

// The longest message sent: on the way to a device, a MIDI system passes
// one message to the interface's output buffer whole (one page, 4,096
// bytes, in the kernel and in jackd's ALSA driver) and drops what does not
// fit. The built-in image's longest is 2,401 bytes.
constexpr std::size_t kMaxSysExMessageBytes = 4096;

// Empty when `bytes` are SysEx messages back to back (F0, data bytes below
// 0x80, F7, repeated; at least one; none longer than kMaxSysExMessageBytes);
// otherwise what is wrong, in a few words.
std::string CheckSysExStream(const std::uint8_t* bytes, std::size_t length);

// Reads a regular file of SysEx messages of at most kMaxSysExFileBytes.
// Never blocks on a FIFO or device and never reads beyond the limit. Empty
// on success; otherwise the reason, for "PATH: reason".
std::string ReadSysExFile(const char* path, std::vector<std::uint8_t>& bytes);

// True for "-" and the system's names of standard input ("/dev/stdin" and
// its /dev/fd and /proc/self/fd forms), or of standard output.
bool NamesStandardInput(const char* path);
bool NamesStandardOutput(const char* path);

// Reads SysEx messages from an open stream (standard input, a pipe) to its
// end, at most kMaxSysExFileBytes; refuses a terminal. As ReadSysExFile.
std::string ReadSysExStream(int fd, std::vector<std::uint8_t>& bytes);

// Writes `bytes` to `path`: a new file, or a regular file there replaced
// whole (written beside it and renamed into place, so that a failure leaves
// the old file or none). A symbolic link (also a dangling one) or anything
// other than a regular file is left alone and refused. Empty on success;
// otherwise the reason.
std::string WriteSysExFile(const char* path, const std::uint8_t* bytes, std::size_t length);
