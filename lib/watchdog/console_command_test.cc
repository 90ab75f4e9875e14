/*
 * Exercises the console commands through their registry and checks them against the statistics
 * globals they work on. The fixture creates the commands before each test and clears registry,
 * tree and freeze flag after it, because these outlive a test. Most tests go through Invoke, which
 * looks a command up by name, runs it and hands back its output lines. Tests that need a tree call
 * InstallTree first; without it the root is null, which is a case of its own here.
 */
#include "lib/watchdog/console_command.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "lib/watchdog/statistics.h"

namespace Du3 {
namespace {

// Copies the list into standard strings, so that EXPECT_EQ can compare whole lists and print them
// on a mismatch.
std::vector<std::string> Items(const TArray<String>& list) {
  std::vector<std::string> out;
  for (int32_t i = 0; i < list.Quantity(); ++i) out.emplace_back(list[i].view());
  return out;
}

TArray<String> Path(std::initializer_list<const char*> items) {
  TArray<String> list(1, 1);
  for (const char* item : items) list.Append(String(item));
  return list;
}

// Looks the command up and runs it, expecting Invoke to return true. A request that finds nothing
// therefore still counts as a successful command: "statistics not found" is ordinary output. An
// unregistered name fails the test but returns an empty list instead of dereferencing null.
std::vector<std::string> Invoke(const char* command, TArray<String> arguments) {
  ConsoleCommand** found = ConsoleCommands().Find(String(command));
  EXPECT_NE(found, nullptr) << command;
  if (!found) return {};
  TArray<String> output(1, 1);
  EXPECT_TRUE((*found)->Invoke(arguments, output));
  return Items(output);
}

// Describes itself as name plus "=42", so a result such as "y=42" proves that GetStat went through
// the virtual Describe and did not just print the name.
class Counter : public StatisticsNode {
 public:
  using StatisticsNode::StatisticsNode;
  String& Describe(String& text) override {
    text = name + String("=42");
    return text;
  }
};

class ConsoleCommandTest : public ::testing::Test {
 protected:
  void SetUp() override { CreateConsoleCommands(); }
  // Runs after FourCommandsRegisterThemselves has already deleted the commands itself, so deleting
  // them twice has to work.
  void TearDown() override {
    DeleteConsoleCommands();
    DeleteStatisticsRoot();
    statisticsFrozen = false;
  }
  // root{ a{ x, y }, b }, each node with one set value flag.
  static void InstallTree() {
    statisticsRoot = std::make_unique<Counter>("root");
    auto a = std::make_unique<Counter>("a");
    a->children.Append(std::make_unique<Counter>("x"));
    a->children.Append(std::make_unique<Counter>("y"));
    statisticsRoot->children.Append(std::move(a));
    statisticsRoot->children.Append(std::make_unique<Counter>("b"));
    SetFlags(statisticsRoot.get());
  }
  // Gives the node one record with a set flag, then does the same for its children, so the number
  // of set flags equals the number of nodes.
  static void SetFlags(StatisticsNode* node) {
    auto value = std::make_unique<StatisticsValue>();
    value->flag = 1;
    node->values.Append(std::move(value));
    for (int32_t i = 0; i < node->children.Quantity(); ++i) SetFlags(node->children[i].get());
  }
  // Adds up the set flags of the node and its whole subtree; the comparison yields 0 or 1 for each
  // record.
  static int SetFlagCount(StatisticsNode* node) {
    int n = 0;
    for (int32_t i = 0; i < node->values.Quantity(); ++i) n += node->values[i]->flag != 0;
    for (int32_t i = 0; i < node->children.Quantity(); ++i)
      n += SetFlagCount(node->children[i].get());
    return n;
  }
};

TEST_F(ConsoleCommandTest, FourCommandsRegisterThemselves) {
  // The two commands that take a path of varying length register an argument count of -1; the
  // others register a plain number.
  struct Case {
    const char* name;
    const char* usage;
    int32_t count;
  } cases[] = {
      {"ListStat", "ListStat;[<parentN id>;...;<parent0 id>]", -1},
      {"GetStat", "GetStat;[<parentN id>;...;<parent0 id>];<statistics id>", -1},
      {"ResetStat", "ResetStat", 0},
      {"FreezeStat", "FreezeStat", 1},
  };
  EXPECT_EQ(ConsoleCommands().Quantity(), 4);
  for (const Case& c : cases) {
    ConsoleCommand** found = ConsoleCommands().Find(String(c.name));
    ASSERT_NE(found, nullptr) << c.name;
    EXPECT_EQ(std::string((*found)->usage.view()), c.usage);
    EXPECT_EQ((*found)->argumentCount, c.count);
  }
  DeleteConsoleCommands();
  EXPECT_EQ(ConsoleCommands().Quantity(), 0);
  EXPECT_EQ(ConsoleCommands().Find(String("GetStat")), nullptr);
}

TEST_F(ConsoleCommandTest, DuplicateNameKeepsTheFirstRegistered) {
  ConsoleCommand* first = *ConsoleCommands().Find(String("GetStat"));
  // Constructing a command is what registers it, so this line is the whole attempt to take a name
  // already in use.
  auto* second = new GetStatisticsCommand();
  EXPECT_EQ(*ConsoleCommands().Find(String("GetStat")), first);
  delete second;
  ASSERT_NE(ConsoleCommands().Find(String("GetStat")), nullptr)
      << "deleting the unregistered duplicate leaves the registered one in place";
  EXPECT_EQ(*ConsoleCommands().Find(String("GetStat")), first);
  EXPECT_EQ(ConsoleCommands().Quantity(), 4);
}

TEST_F(ConsoleCommandTest, WithoutATreeTheCommandsAnswerSafely) {
  ASSERT_EQ(statisticsRoot, nullptr);
  EXPECT_EQ(Invoke("GetStat", Path({})), std::vector<std::string>{"statistics not found"});
  EXPECT_EQ(Invoke("GetStat", Path({"a"})), std::vector<std::string>{"statistics not found"});
  EXPECT_EQ(Invoke("ListStat", Path({})), std::vector<std::string>{});
  EXPECT_EQ(Invoke("ListStat", Path({"a"})), std::vector<std::string>{});
  EXPECT_EQ(Invoke("ResetStat", Path({})), std::vector<std::string>{});
}

TEST_F(ConsoleCommandTest, PathsWalkTheInstalledTree) {
  InstallTree();
  EXPECT_EQ(Invoke("ListStat", Path({})), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Invoke("ListStat", Path({"a"})), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(Invoke("ListStat", Path({"b"})), std::vector<std::string>{});
  EXPECT_EQ(Invoke("ListStat", Path({"nope"})), std::vector<std::string>{});
  // An empty path means the root itself for GetStat, whereas ListStat above answers it with the
  // root's children.
  EXPECT_EQ(Invoke("GetStat", Path({})), std::vector<std::string>{"root=42"});
  EXPECT_EQ(Invoke("GetStat", Path({"a", "y"})), std::vector<std::string>{"y=42"});
  // The first step finds "a" and the second fails; the walk must not fall back to the last node it
  // reached.
  EXPECT_EQ(Invoke("GetStat", Path({"a", "missing"})),
            std::vector<std::string>{"statistics not found"});
  EXPECT_EQ(Invoke("GetStat", Path({"A"})), std::vector<std::string>{"statistics not found"})
      << "ids are compared byte for byte";
}

TEST_F(ConsoleCommandTest, ResetClearsEveryFlagRootIncluded) {
  InstallTree();
  // One flag each for root, a, x, y and b.
  ASSERT_EQ(SetFlagCount(statisticsRoot.get()), 5);
  // ResetStat is registered with a count of 0, yet a direct Invoke with an argument still succeeds
  // and resets the tree.
  EXPECT_EQ(Invoke("ResetStat", Path({"ignored"})), std::vector<std::string>{});
  EXPECT_EQ(SetFlagCount(statisticsRoot.get()), 0);
}

TEST_F(ConsoleCommandTest, FreezeIsClearedOnlyByZero) {
  struct Case {
    std::vector<const char*> arguments;
    // Only a first argument that is exactly "0" clears the flag: "00" freezes, so the text is not
    // read as a number, and the "1" after "0" changes nothing.
    bool frozen;
  } cases[] = {{{}, true}, {{"0"}, false}, {{"00"}, true}, {{"no"}, true}, {{"0", "1"}, false}};
  for (const Case& c : cases) {
    // Starting from the opposite value makes a command that writes nothing fail in every case.
    statisticsFrozen = !c.frozen;
    TArray<String> arguments(1, 1);
    for (const char* a : c.arguments) arguments.Append(String(a));
    EXPECT_EQ(Invoke("FreezeStat", arguments), std::vector<std::string>{});
    EXPECT_EQ(statisticsFrozen, c.frozen) << c.arguments.size();
  }
}

}  // namespace
}  // namespace Du3
