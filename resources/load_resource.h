#pragma once
#include <cstddef>

#include "resources/resource_table.h"

// Copies a built-in resource into a new heap block (malloc) owned by the
// caller, who releases it with free(). Null on any failure; see
// load_resource.cpp for what `length` holds then.
BYTE* LoadResourceData(UINT id, DWORD& length, UINT type);

namespace resources {

// Tests: for the lifetime of the object, LoadResourceData takes its blocks
// from `allocate` instead of malloc (a heap that refuses a block, say).
// What `allocate` returns must be releasable with free().
class ScopedBlockAllocator {
public:
    using Allocate = void* (*)(std::size_t);
    explicit ScopedBlockAllocator(Allocate allocate);
    ~ScopedBlockAllocator();
    ScopedBlockAllocator(const ScopedBlockAllocator&) = delete;
    ScopedBlockAllocator& operator=(const ScopedBlockAllocator&) = delete;

private:
    Allocate m_previous;
};

}  // namespace resources
