// The statistics tree that the console commands inspect. Nothing in the
// launcher installs one; a program that does owns the nodes through the root:
// a node deletes its children and its value records.
//
// Main thread only.
#ifndef NORVANE_LIB_WATCHDOG_STATISTICS_H_
#define NORVANE_LIB_WATCHDOG_STATISTICS_H_

#include <cstdint>
#include <memory>

#include "lib/core/array.h"
#include "lib/core/string.h"

namespace Du3 {

struct StatisticsValue {
  uint8_t flag = 0;
};

class StatisticsNode {
 public:
  explicit StatisticsNode(const String& name) : name(name) {}
  virtual ~StatisticsNode() = default;
  StatisticsNode(const StatisticsNode&) = delete;
  StatisticsNode& operator=(const StatisticsNode&) = delete;

  // Fills `text` with the node's text and returns it (here: its name).
  virtual String& Describe(String& text);

  String name;  // its id
  TArray<std::unique_ptr<StatisticsNode>> children{1, 1};
  TArray<std::unique_ptr<StatisticsValue>> values{1, 1};
};

// The installed root, or null.
extern std::unique_ptr<StatisticsNode> statisticsRoot;
// Written by "FreezeStat"; nothing reads it.
extern bool statisticsFrozen;

// The node reached from the root by following `path` (each element the name
// of a child of the node before), or null.
StatisticsNode* FindStatistics(const TArray<String>& path);
// Clears the flag of every value record, children first, depth first.
void ResetStatistics(StatisticsNode* node);
// Deletes the installed root, if any.
void DeleteStatisticsRoot();

}  // namespace Du3

#endif  // NORVANE_LIB_WATCHDOG_STATISTICS_H_
