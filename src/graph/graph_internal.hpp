// The parts of the session graph that only its tests ask for.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "graph/graph.hpp"

namespace reducer {

/// Reads a JSON object from node id to node (each as Node::from_json reads
/// it); a repeated id keeps the later node. Any error fails the whole map.
std::expected<NodeMap, std::string> nodes_from_json(std::string_view text);

}  // namespace reducer
