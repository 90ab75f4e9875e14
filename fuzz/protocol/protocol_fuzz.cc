// One input is the payload of a command line from a child. It is decoded,
// dispatched by a server that can start no process, and answered; decoded
// fields must survive re-encoding.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "lib/watchdog/protocol.h"
#include "lib/watchdog/win_watchdog_server.h"

namespace {

// Commands that would start programs or print are taken, not carried out.
class InertServer : public Du3::WinWatchdogServer {
 public:
  std::unique_ptr<Du3::Process> CreateChildProcess(const Du3::String&, const Du3::String&,
                                                   const Du3::String&,
                                                   const Du3::String&) override {
    return nullptr;
  }
  void LogToConsole(const std::u16string&) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Du3::String line(static_cast<int32_t>(size), reinterpret_cast<const char*>(data));

  Du3::TArray<Du3::String> fields;
  if (Du3::DecodeLine(line, fields)) {
    Du3::TArray<Du3::String> again;
    if (!Du3::DecodeLine(Du3::JoinFields(fields), again)) std::abort();
    if (again.Quantity() != fields.Quantity()) std::abort();
    for (int32_t i = 0; i < fields.Quantity(); ++i) {
      if (again[i] != fields[i]) std::abort();
    }
  }

  InertServer server;  // fresh for every input, so a finding replays alone
  const Du3::Caller caller{Du3::String("fuzz")};
  Du3::TArray<Du3::String> results;
  const bool ok = server.ProcessLine(caller, line, results);
  const Du3::String response = Du3::ResponseLine(ok, Du3::JoinFields(results));
  // A response is exactly one line.
  const std::string_view text = response.view();
  if (text.empty() || text.back() != '\n' || text.find('\n') != text.size() - 1) std::abort();
  return 0;
}
