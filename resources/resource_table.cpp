#include "resources/resource_table.h"

#include <atomic>
#include <limits>
#include <utility>

#include "resources/builtin_table.h"

// A resource handle is the address of its table entry, converted back and
// forth; wrapping the entry gives both types the same alignment.
struct ResourceInfo {
    resources::ResourceEntry entry;
};

namespace {

using Table = std::vector<resources::ResourceEntry>;

// The table that ScopedResourceTable put in place, or null for the built-in one.
std::atomic<const Table*> g_table{nullptr};

const Table& ActiveTable()
{
    const Table* table = g_table.load(std::memory_order_acquire);
    return table != nullptr ? *table : resources::BuiltInResources();
}

const resources::ResourceEntry* EntryOf(HRSRC res)
{
    return reinterpret_cast<const resources::ResourceEntry*>(res);
}

}  // namespace

// Only the program itself (a null module) carries resources.
HRSRC FindResource(HMODULE module, UINT id, UINT type)
{
    if (module != nullptr)
        return nullptr;
    for (const resources::ResourceEntry& entry : ActiveTable()) {
        if (entry.id == id && entry.type == type)
            return reinterpret_cast<HRSRC>(&entry);
    }
    return nullptr;
}

DWORD SizeofResource(HMODULE, HRSRC res)
{
    if (res == nullptr)
        return 0;
    // A size beyond a 32-bit count cannot be described; report nothing.
    std::size_t size = EntryOf(res)->size;
    return size <= std::numeric_limits<DWORD>::max() ? static_cast<DWORD>(size) : 0;
}

// Null when the entry has no bytes to hand out.
HGLOBAL LoadResource(HMODULE, HRSRC res)
{
    if (res == nullptr)
        return nullptr;
    return EntryOf(res)->data;
}

// The bytes are the program's own read-only data: locking is just access.
const void* LockResource(HGLOBAL data)
{
    return data;
}

namespace resources {

const std::vector<ResourceEntry>& BuiltInResources()
{
    static const std::vector<ResourceEntry> table(detail::kBuiltInResources,
                                                  detail::kBuiltInResources + detail::kBuiltInResourceCount);
    return table;
}

ScopedResourceTable::ScopedResourceTable(std::vector<ResourceEntry> entries)
    : m_entries(std::move(entries)), m_previous(g_table.exchange(&m_entries, std::memory_order_acq_rel))
{
}

ScopedResourceTable::~ScopedResourceTable()
{
    g_table.store(m_previous, std::memory_order_release);
}

}  // namespace resources
