#pragma once
// A file written anew, with the failure reporting the instructions export
// is written against: every operation that fails throws CFileException.
// The bytes go to a file of their own beside the name, which takes the
// name only in Close: until then, and after any failure, the name keeps
// the file it held (or none), never a part-written one. Destroying the
// object before Close leaves the name alone. Only a regular file is ever
// replaced: a name that is a symbolic link, a pipe, a socket, a device or
// a folder fails at once.
#include <cstddef>

#include "platform/shell/replace_file.h"
#include "platform/win_types.h"

class CFileException {
public:
    explicit CFileException(int osError) : m_lOsError(osError) {}
    int m_lOsError;  // errno of the failing call
};

class CFile {
public:
    enum OpenFlags : UINT {
        modeWrite = 0x0001,
        modeCreate = 0x1000,
    };

    // modeCreate | modeWrite: a new file for the name, which is created or
    // replaced whole by Close; a link is neither followed nor replaced nor
    // its target created. A file there that another process holds locked
    // (flock) makes the open fail, and is locked against others until Close.
    CFile(const char* pszFileName, UINT nOpenFlags);
    ~CFile();
    CFile(const CFile&) = delete;
    CFile& operator=(const CFile&) = delete;

    // Writes all nCount bytes; a count of 0 writes nothing.
    void Write(const void* pBuf, UINT nCount);
    // Nothing of its own: Close pushes the bytes to the disk before the file
    // takes the name.
    void Flush();
    // Pushes the bytes to the disk and puts the file in place under the name.
    void Close();

private:
    ReplacementFile m_file;
    bool m_bOpen = false;
};

// True when the file at this name (not a link's target) is a regular file
// holding exactly these bytes. Never waits: a pipe, device or socket, a file
// another program holds locked, and every failure to read count as false.
bool FileHoldsExactly(const char* pszFileName, const void* pData, std::size_t nCount);
