// The adapters the hook path knows, for the test that ties them to the
// registry's rows.
#pragma once

#include <span>

#include "hook/adapter/adapter.hpp"

namespace adapter {

/// Every adapter, one for each recorded agent of agents::all.
std::span<const Adapter* const> adapters();

}  // namespace adapter
