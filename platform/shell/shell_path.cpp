/*
 * Edits paths in place in caller-supplied buffers and finds the running executable. The editing
 * functions that take a capacity measure the existing text with a bounded scan, check the room
 * left including the terminating zero, and only then copy, so a refusal comes before the first
 * write.
 */
#include "platform/shell/shell_path.h"

#include <unistd.h>

#include <cstring>

namespace {

// The '.' that starts the extension of the last component, or the
// terminating zero when that component has no '.'.
char* FindExtension(char* path)
{
    // A '/' discards the dots seen before it: "a.b/c" gives the end of the string, "a/b.c.d" the
    // ".d".
    char* dot = nullptr;
    char* p = path;
    for (; *p != '\0'; ++p) {
        if (*p == '.')
            dot = p;
        else if (*p == '/')
            dot = nullptr;
    }
    return dot != nullptr ? dot : p;
}

}  // namespace

BOOL PathRenameExtension(char* path, std::size_t capacity, const char* ext)
{
    if (path == nullptr || ext == nullptr || capacity == 0)
        return FALSE;
    const std::size_t length = ::strnlen(path, capacity);
    if (length == capacity)
        return FALSE;  // not a terminated string within the buffer
    char* extension = FindExtension(path);
    const std::size_t stem = static_cast<std::size_t>(extension - path);
    const std::size_t extLength = std::strlen(ext);
    // The room must also hold the zero. With capacity 8 and "ab.txt" the stem is 2, leaving 6, so
    // an extension of 5 characters fits and one of 6 does not.
    if (extLength >= capacity - stem)
        return FALSE;
    std::memcpy(extension, ext, extLength + 1);
    return TRUE;
}

BOOL PathRemoveFileSpec(char* path)
{
    if (path == nullptr || *path == '\0')
        return FALSE;
    char* last = std::strrchr(path, '/');
    if (last == nullptr) {
        *path = '\0';
        return TRUE;
    }
    // The only slash is the leading one: "/etc" becomes "/", so the zero goes after the slash, not
    // over it.
    if (last == path) {
        if (last[1] == '\0')
            return FALSE;  // the root itself
        last[1] = '\0';
        return TRUE;
    }
    *last = '\0';
    return TRUE;
}

BOOL PathCopy(char* dst, std::size_t capacity, const char* src)
{
    if (dst == nullptr || src == nullptr || capacity == 0)
        return FALSE;
    const std::size_t length = ::strnlen(src, capacity);
    if (length == capacity)
        return FALSE;
    std::memcpy(dst, src, length + 1);
    return TRUE;
}

BOOL PathAppendText(char* dst, std::size_t capacity, const char* text)
{
    if (dst == nullptr || text == nullptr || capacity == 0)
        return FALSE;
    const std::size_t length = ::strnlen(dst, capacity);
    if (length == capacity)
        return FALSE;
    const std::size_t textLength = std::strlen(text);
    // length is below capacity here, so the subtraction cannot wrap.
    if (textLength >= capacity - length)
        return FALSE;
    std::memcpy(dst + length, text, textLength + 1);
    return TRUE;
}

std::string ExecutablePath()
{
    std::string path(256, '\0');
    for (;;) {
        const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
        if (length < 0)
            return {};
        // readlink writes no terminating zero and does not report truncation, so only a result
        // shorter than the buffer is known to be whole.
        if (static_cast<std::size_t>(length) < path.size()) {
            path.resize(static_cast<std::size_t>(length));
            return path;
        }
        // Doubling from 256 stops at 1 MiB; a path that still fills that buffer gives an empty
        // string.
        if (path.size() >= (std::size_t{1} << 20))
            return {};
        path.resize(path.size() * 2);  // cut short: ask again with more room
    }
}
