/*
 * Holds the one installed statistics tree and the freeze flag, and walks the tree by recursion or
 * by a path of names.
 */
#include "lib/watchdog/statistics.h"

namespace Du3 {

std::unique_ptr<StatisticsNode> statisticsRoot;
bool statisticsFrozen = false;

String& StatisticsNode::Describe(String& text) {
  text = name;
  return text;
}

StatisticsNode* FindStatistics(const TArray<String>& path) {
  StatisticsNode* node = statisticsRoot.get();
  // An empty path skips the loop and returns the root; a failed step sets node to null, which ends
  // it.
  for (int32_t i = 0; node && i < path.Quantity(); ++i) {
    StatisticsNode* next = nullptr;
    for (int32_t c = 0; c < node->children.Quantity() && !next; ++c) {
      // Null children are passed over, and among children of equal name the first wins.
      if (node->children[c] && node->children[c]->name == path[i]) next = node->children[c].get();
    }
    node = next;
  }
  return node;
}

void ResetStatistics(StatisticsNode* node) {
  if (!node) return;
  for (int32_t i = 0; i < node->children.Quantity(); ++i) ResetStatistics(node->children[i].get());
  for (int32_t i = 0; i < node->values.Quantity(); ++i) {
    if (node->values[i]) node->values[i]->flag = 0;
  }
}

void DeleteStatisticsRoot() { statisticsRoot.reset(); }

}  // namespace Du3
