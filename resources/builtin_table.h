#pragma once
// The table of built-in resources, generated from resources/data at build
// time (embed_data.cmake); the resource layer searches it.
#include <cstddef>

#include "platform/resource_layer.h"

namespace platform::detail {

extern const ResourceEntry kBuiltInResources[];
extern const std::size_t kBuiltInResourceCount;

}  // namespace platform::detail
