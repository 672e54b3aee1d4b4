#pragma once
// Path helpers on fixed-size character buffers, on Linux paths ('/'
// separates components). None of them writes past the buffer: a result that
// would not fit leaves the buffer as it was and reports FALSE.
#include <climits>
#include <cstddef>
#include <string>

#include "platform/win_types.h"

// Size of the program's path buffers, terminating zero included: the
// system's own limit, so that any path the system accepts fits.
inline constexpr std::size_t kPathBufferSize = PATH_MAX;

// Replaces the extension of the last path component (from its last '.' on)
// with `ext`, or appends `ext` when the component has none.
BOOL PathRenameExtension(char* path, std::size_t capacity, const char* ext);

// Removes the last path component and the separator before it. The root
// "/" keeps its separator. A bare file name becomes "". FALSE when nothing
// was removed.
BOOL PathRemoveFileSpec(char* path);

// The executable's full path as the system gives it: bytes, whatever the
// folder names are written in (Qt's own answer is empty for a name that is
// not valid in the locale's encoding). Empty when the system does not tell.
std::string ExecutablePath();

// Copies `src` into the buffer; FALSE (buffer unchanged) if it does not fit.
BOOL PathCopy(char* dst, std::size_t capacity, const char* src);

// Appends `text` to the buffer; FALSE (buffer unchanged) if it does not fit.
BOOL PathAppendText(char* dst, std::size_t capacity, const char* text);

template <std::size_t N>
BOOL PathRenameExtension(char (&path)[N], const char* ext)
{
    return PathRenameExtension(path, N, ext);
}

template <std::size_t N>
BOOL PathCopy(char (&dst)[N], const char* src)
{
    return PathCopy(dst, N, src);
}

template <std::size_t N>
BOOL PathAppendText(char (&dst)[N], const char* text)
{
    return PathAppendText(dst, N, text);
}
