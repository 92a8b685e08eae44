#pragma once
// Realising the filtering platform's state as one nftables table.
#include "internal/common/error.h"
#include "internal/platform/fwpm.h"

namespace velmora::platform::fwpm {

// Rewrites the table `inet velmora_wfp` in the bound namespace (or the caller's own), in one
// nftables transaction; the table goes when no filter is realised. Nothing is written when the
// target is the initial namespace.
common::Error Realise(const State& s);

// True when the calling process runs in the initial network namespace.
bool InInitialNetns();

}  // namespace velmora::platform::fwpm
