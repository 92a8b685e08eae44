#pragma once
// The slice of the encrypted store this package uses: Get and Put of the store's KV.
#include "internal/store/kv.h"

namespace velmora::timekeeper {

using KV = store::KV;

}  // namespace velmora::timekeeper
