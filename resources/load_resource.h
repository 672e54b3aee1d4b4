#pragma once
#include "platform/resource_layer.h"

// Copies a built-in resource into a new heap block (malloc) owned by the
// caller, who releases it with free(). Null on any failure; see
// load_resource.cpp for what `length` holds then.
BYTE* LoadResourceData(UINT id, DWORD& length, UINT type);
