/*
 * Indexes a node map afresh, one node pointer per map key.
 */
#include "graph/text_table.hpp"

namespace reducer {

void NodeLookup::rebuild(NodeMap& nodes) {
  table_ = {};
  for (auto& [key, node] : nodes) table_.try_emplace(key, &node);
}

}  // namespace reducer
