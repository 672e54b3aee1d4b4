#pragma once
// A file written whole or not at all. The bytes go to a new file under a
// temporary name in the same folder; Commit() pushes it to the disk and
// renames it over the name. Until then the name keeps what it held (or
// stays absent), whatever fails: a full disk, an interrupted program. The
// rename replaces the name only, so another name of the old file (a hard
// link) keeps its content.
//
// A name that is there and is not a regular file (a symbolic link, also a
// dangling one, a folder, a pipe, a device, a socket) is refused, as is a
// file another program holds an exclusive or shared lock on (flock): our
// own exclusive lock on it is held until the rename.
#include <cstddef>
#include <string>

class ReplacementFile {
public:
    ReplacementFile() = default;
    // Without Commit() the temporary file is removed and the name left alone.
    ~ReplacementFile();
    ReplacementFile(const ReplacementFile&) = delete;
    ReplacementFile& operator=(const ReplacementFile&) = delete;

    // 0, or the errno of the failure: ELOOP for a symbolic link, EISDIR for
    // a folder, ENXIO for another kind of file, EWOULDBLOCK for a file
    // another program holds locked.
    int Open(const char* pszPath);
    // All the bytes, or the errno of the failure.
    int Write(const void* pData, std::size_t nCount);
    // Pushes the bytes to the disk and renames the file into place; 0 or
    // the errno. After a failure the name is as it was.
    int Commit();

private:
    void Discard();

    std::string m_strPath;
    std::string m_strTemp;
    int m_fd = -1;      // the temporary file
    int m_lockFd = -1;  // the file the name held, locked; -1 when there was none
    unsigned m_nMode = 0;
};
