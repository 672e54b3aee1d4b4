#include "resources/load_resource.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

std::atomic<resources::ScopedBlockAllocator::Allocate> g_allocate{&std::malloc};

}  // namespace

// After a failure `length` holds its previous value if the resource was not
// found, 0 if it is empty, and the resource's size if loading, locking or
// the allocation failed. No terminating zero is added.
BYTE* LoadResourceData(UINT id, DWORD& length, UINT type)
{
    HRSRC res = FindResource(nullptr, id, type);
    if (res == nullptr)
        return nullptr;
    length = SizeofResource(nullptr, res);
    if (length == 0)
        return nullptr;
    HGLOBAL loaded = LoadResource(nullptr, res);
    if (loaded == nullptr)
        return nullptr;
    const void* bytes = LockResource(loaded);
    if (bytes == nullptr)
        return nullptr;
    auto* block = static_cast<BYTE*>(g_allocate.load(std::memory_order_acquire)(length));
    if (block == nullptr)
        return nullptr;
    std::memcpy(block, bytes, length);
    return block;
}

namespace resources {

ScopedBlockAllocator::ScopedBlockAllocator(Allocate allocate)
    : m_previous(g_allocate.exchange(allocate, std::memory_order_acq_rel))
{
}

ScopedBlockAllocator::~ScopedBlockAllocator()
{
    g_allocate.store(m_previous, std::memory_order_release);
}

}  // namespace resources
