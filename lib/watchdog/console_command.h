// Console commands: a process-wide registry of named commands, and the four
// commands that inspect and control the statistics tree ("ListStat",
// "GetStat", "ResetStat", "FreezeStat").
//
// A command registers itself when it is built and leaves the registry when it
// is deleted; the registry does not own it. Start-up builds the four
// statistics commands before the run (this module owns them) and deletes them
// at its end. Main thread only.
#ifndef NORVANE_LIB_WATCHDOG_CONSOLE_COMMAND_H_
#define NORVANE_LIB_WATCHDOG_CONSOLE_COMMAND_H_

#include <cstdint>

#include "lib/core/array.h"
#include "lib/core/hash_table.h"
#include "lib/core/string.h"

namespace Du3 {

class ConsoleCommand {
 public:
  // Registers the command under `name` unless that name is taken; then the
  // registered one stays and this one is not in the registry.
  ConsoleCommand(const String& name, const String& usage, int32_t argumentCount);
  // Leaves the registry, but only if the entry under its name is this command.
  virtual ~ConsoleCommand();
  ConsoleCommand(const ConsoleCommand&) = delete;
  ConsoleCommand& operator=(const ConsoleCommand&) = delete;

  // Appends its texts to `output`.
  virtual bool Invoke(const TArray<String>& arguments, TArray<String>& output) = 0;

  String name;
  int32_t argumentCount;  // -1: any number; stored only
  String usage;           // in the ";" syntax of the watchdog protocol
};

// The registry, keyed by command name (128 buckets); it points at commands it
// does not own.
THashTable<String, ConsoleCommand*>& ConsoleCommands();
// Builds GetStat, ListStat, ResetStat and FreezeStat, in this order.
void CreateConsoleCommands();
// Deletes the commands CreateConsoleCommands built and empties the registry.
void DeleteConsoleCommands();

class ListStatisticsCommand : public ConsoleCommand {
 public:
  ListStatisticsCommand();
  bool Invoke(const TArray<String>& arguments, TArray<String>& output) override;
};

class GetStatisticsCommand : public ConsoleCommand {
 public:
  GetStatisticsCommand();
  bool Invoke(const TArray<String>& arguments, TArray<String>& output) override;
};

class ResetStatisticsCommand : public ConsoleCommand {
 public:
  ResetStatisticsCommand();
  bool Invoke(const TArray<String>& arguments, TArray<String>& output) override;
};

class FreezeStatisticsCommand : public ConsoleCommand {
 public:
  FreezeStatisticsCommand();
  bool Invoke(const TArray<String>& arguments, TArray<String>& output) override;
};

}  // namespace Du3

#endif  // NORVANE_LIB_WATCHDOG_CONSOLE_COMMAND_H_
