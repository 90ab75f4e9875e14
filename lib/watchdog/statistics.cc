#include "lib/watchdog/statistics.h"

namespace Du3 {

StatisticsNode* statisticsRoot = nullptr;
bool statisticsFrozen = false;

StatisticsNode::~StatisticsNode() {
  for (int32_t i = 0; i < children.Quantity(); ++i) delete children[i];
  for (int32_t i = 0; i < values.Quantity(); ++i) delete values[i];
}

String& StatisticsNode::Describe(String& text) {
  text = name;
  return text;
}

StatisticsNode* FindStatistics(const TArray<String>& path) {
  StatisticsNode* node = statisticsRoot;
  for (int32_t i = 0; node && i < path.Quantity(); ++i) {
    StatisticsNode* next = nullptr;
    for (int32_t c = 0; c < node->children.Quantity() && !next; ++c) {
      if (node->children[c] && node->children[c]->name == path[i]) next = node->children[c];
    }
    node = next;
  }
  return node;
}

void ResetStatistics(StatisticsNode* node) {
  if (!node) return;
  for (int32_t i = 0; i < node->children.Quantity(); ++i) ResetStatistics(node->children[i]);
  for (int32_t i = 0; i < node->values.Quantity(); ++i) {
    if (node->values[i]) node->values[i]->flag = 0;
  }
}

void DeleteStatisticsRoot() {
  delete statisticsRoot;
  statisticsRoot = nullptr;
}

}  // namespace Du3
