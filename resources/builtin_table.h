#pragma once
// The table of built-in resources, generated from resources/data at build
// time (embed_data.cmake); FindResource (resource_table.cpp) searches it.
#include <cstddef>

#include "resources/resource_table.h"

namespace resources::detail {

extern const ResourceEntry kBuiltInResources[];
extern const std::size_t kBuiltInResourceCount;

}  // namespace resources::detail
