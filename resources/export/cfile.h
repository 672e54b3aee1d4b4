#pragma once
// A file opened for writing, with the failure reporting the instructions
// export is written against: every operation that fails throws
// CFileException, and destroying the object closes a file still open
// (without reporting). Only a regular file is ever opened: a name that is a
// symbolic link, a pipe, a socket, a device or a folder fails at once.
#include <cstddef>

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

    // modeCreate | modeWrite: creates the file, or empties it if it exists,
    // for writing only; a link is neither followed nor its target created.
    // The file is not shared while open: another process holding an
    // exclusive lock on it makes the open fail.
    CFile(const char* pszFileName, UINT nOpenFlags);
    ~CFile();
    CFile(const CFile&) = delete;
    CFile& operator=(const CFile&) = delete;

    // Writes all nCount bytes; a count of 0 writes nothing.
    void Write(const void* pBuf, UINT nCount);
    // Pushes the written bytes to the disk.
    void Flush();
    void Close();

private:
    int m_fd = -1;
};

// True when the file at this name (not a link's target) is a regular file
// holding exactly these bytes. Never waits: a pipe, device or socket, a file
// another program holds locked, and every failure to read count as false.
bool FileHoldsExactly(const char* pszFileName, const void* pData, std::size_t nCount);
