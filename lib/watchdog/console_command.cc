#include "lib/watchdog/console_command.h"

#include <memory>
#include <vector>

#include "lib/watchdog/statistics.h"

namespace Du3 {

THashTable<String, ConsoleCommand*>& ConsoleCommands() {
  static THashTable<String, ConsoleCommand*> registry(128);
  return registry;
}

ConsoleCommand::ConsoleCommand(const String& name, const String& usage, int32_t argumentCount)
    : name(name), argumentCount(argumentCount), usage(usage) {
  ConsoleCommands().Insert(name, this);
}

ConsoleCommand::~ConsoleCommand() {
  // A command that lost the race for its name must not unregister the one
  // that won it: that one would be left out of the teardown and leak.
  ConsoleCommand** entry = ConsoleCommands().Find(name);
  if (entry && *entry == this) ConsoleCommands().Remove(name);
}

namespace {

// The commands CreateConsoleCommands built, registered or not (a command
// whose name was taken stays out of the registry but is still owned here).
std::vector<std::unique_ptr<ConsoleCommand>>& BuiltCommands() {
  ConsoleCommands();  // built first, so that it outlives the commands at exit
  static std::vector<std::unique_ptr<ConsoleCommand>> built;
  return built;
}

}  // namespace

void CreateConsoleCommands() {
  BuiltCommands().push_back(std::make_unique<GetStatisticsCommand>());
  BuiltCommands().push_back(std::make_unique<ListStatisticsCommand>());
  BuiltCommands().push_back(std::make_unique<ResetStatisticsCommand>());
  BuiltCommands().push_back(std::make_unique<FreezeStatisticsCommand>());
}

void DeleteConsoleCommands() {
  // Each destructor takes its own entry out of the registry.
  BuiltCommands().clear();
  ConsoleCommands().RemoveAll();
}

ListStatisticsCommand::ListStatisticsCommand()
    : ConsoleCommand("ListStat", "ListStat;[<parentN id>;...;<parent0 id>]", -1) {}

bool ListStatisticsCommand::Invoke(const TArray<String>& arguments, TArray<String>& output) {
  // Without an installed tree there is nothing to list: empty output.
  if (StatisticsNode* node = FindStatistics(arguments)) {
    for (int32_t i = 0; i < node->children.Quantity(); ++i) {
      if (node->children[i]) output.Append(node->children[i]->name);
    }
  }
  return true;
}

GetStatisticsCommand::GetStatisticsCommand()
    : ConsoleCommand("GetStat", "GetStat;[<parentN id>;...;<parent0 id>];<statistics id>", -1) {}

bool GetStatisticsCommand::Invoke(const TArray<String>& arguments, TArray<String>& output) {
  StatisticsNode* node = FindStatistics(arguments);
  if (!node) {
    output.Append(String("statistics not found"));
    return true;
  }
  String text;
  output.Append(node->Describe(text));
  return true;
}

ResetStatisticsCommand::ResetStatisticsCommand() : ConsoleCommand("ResetStat", "ResetStat", 0) {}

bool ResetStatisticsCommand::Invoke(const TArray<String>&, TArray<String>&) {
  ResetStatistics(statisticsRoot.get());
  return true;
}

FreezeStatisticsCommand::FreezeStatisticsCommand()
    : ConsoleCommand("FreezeStat", "FreezeStat", 1) {}

bool FreezeStatisticsCommand::Invoke(const TArray<String>& arguments, TArray<String>&) {
  statisticsFrozen = arguments.Quantity() == 0 || arguments[0] != String("0");
  return true;
}

}  // namespace Du3
