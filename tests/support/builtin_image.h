#pragma once
// The program's built-in data as the tests read it: copied out through
// LoadResourceData, as the program takes it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "resources/load_resource.h"
#include "resources/resource_ids.h"

namespace testsupport {

// The bytes of one resource, in any container with resize() and data()
// (std::vector, QByteArray); empty when the resource is missing.
template <typename Bytes = std::vector<std::uint8_t>>
Bytes ResourceBytes(UINT id, UINT type)
{
    DWORD length = 0;
    BYTE* block = LoadResourceData(id, length, type);
    Bytes bytes;
    if (block != nullptr) {
        bytes.resize(static_cast<decltype(bytes.size())>(length));
        std::memcpy(bytes.data(), block, length);
    }
    std::free(block);
    return bytes;
}

// The firmware image the update dialog sends.
inline std::vector<std::uint8_t> BuiltInImage()
{
    return ResourceBytes(IDR_IMAGE, RT_RCDATA);
}

// A fresh heap block (malloc) holding the bytes, as LoadResourceData hands
// the image to the dialog, for SYXTransmitter::Start to own.
inline BYTE* HeapCopy(const std::vector<std::uint8_t>& bytes)
{
    auto* block = static_cast<BYTE*>(std::malloc(bytes.empty() ? 1 : bytes.size()));
    if (!bytes.empty())
        std::memcpy(block, bytes.data(), bytes.size());
    return block;
}

}  // namespace testsupport
