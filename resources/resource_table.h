#pragma once
// Built-in resources, looked up by numeric identifier and type, in place of
// the executable's resource section.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/win_types.h"

constexpr UINT RT_RCDATA = 10;
constexpr UINT RT_HTML = 23;

struct ResourceInfo;  // one entry of the table
using HRSRC = const ResourceInfo*;
using HGLOBAL = const void*;
using HMODULE = const void*;  // only null (the program itself) is used

HRSRC FindResource(HMODULE module, UINT id, UINT type);
DWORD SizeofResource(HMODULE module, HRSRC res);
HGLOBAL LoadResource(HMODULE module, HRSRC res);
const void* LockResource(HGLOBAL data);

namespace resources {

struct ResourceEntry {
    UINT id;
    UINT type;
    const std::uint8_t* data;
    std::size_t size;
};

// The program's own table (generated from the files in resources/data).
const std::vector<ResourceEntry>& BuiltInResources();

// Tests: for the lifetime of the object, lookups see only `entries`.
class ScopedResourceTable {
public:
    explicit ScopedResourceTable(std::vector<ResourceEntry> entries);
    ~ScopedResourceTable();
    ScopedResourceTable(const ScopedResourceTable&) = delete;
    ScopedResourceTable& operator=(const ScopedResourceTable&) = delete;

private:
    std::vector<ResourceEntry> m_entries;
    const std::vector<ResourceEntry>* m_previous;
};

}  // namespace resources
