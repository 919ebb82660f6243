// The server's request handling: the input is a run of requests of one link, each a byte that
// picks the message (modulo the layouts' count), a 16-bit little-endian length and that many
// bytes of record.
// A fresh engine over a fresh data directory serves each input.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "engine/jzclrec.h"
#include "server/engmsg.h"
#include "server/handler.h"
#include "server/srvengine.h"
#include "tests/fuzz/fuzz_target.h"
#include "tests/support/reply_recorder.h"

namespace jzfuzz {

namespace {

constexpr TjzClientID kFuzzedLink = 0x80000001u;
constexpr TjzClientID kOtherLink = 0x80000002u;
constexpr int kMaxRequests = 16;

// A private directory under the system's temporary one, gone with its scope.
class ScratchDirectory {
 public:
  ScratchDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "jzfuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~ScratchDirectory() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

int FuzzServerRequest(const std::uint8_t* data, std::size_t size) {
  EnsureUnits();
  if (size > 0x8000) return 0;
  ScratchDirectory dir;
  if (dir.path().empty()) return 0;
  jzserver::EngineSettings settings;
  settings.data_dir = dir.path();
  settings.aliases = {{"TARVO", "tarvo.jzdb"}};
  settings.busy_timeout_ms = 50;  // nothing but this run uses the files
  settings.sql_time_limit_ms = 500;
  jztest::Owned<jzserver::TjzServerCommandHandler> handler(new jzserver::TjzServerCommandHandler(nullptr));
  jztest::Owned<jzserver::TjzMessageTablePlugin> table(new jzserver::TjzMessageTablePlugin(nullptr));
  jztest::Owned<jzserver::ReplyRecorder> transport(new jzserver::ReplyRecorder());
  jztest::Owned<jzserver::TjzStoreServerEngine> engine(new jzserver::TjzStoreServerEngine(nullptr, settings));
  jzserver::AddEngineRoutines(*table, *engine);
  table->SetCommandHandler(handler.get());

  const std::span<const TjzMessageLayout> layouts = MessageLayouts();
  std::size_t at = 0;
  for (int n = 0; n < kMaxRequests && at + 3 <= size; ++n) {
    const TjzMessageLayout& layout = layouts[data[at] % layouts.size()];
    const std::size_t length = std::min<std::size_t>(data[at + 1] | (data[at + 2] << 8), size - at - 3);
    const jzserver::Bytes record(data + at + 3, data + at + 3 + length);
    at += 3 + length;
    transport->sent.clear();
    transport->Deliver(*handler, layout.msg_id, record, kFuzzedLink);
    Check(transport->sent.size() == 1, "a request not answered exactly once");
  }

  // Whatever one link did, another is still served.
  transport->sent.clear();
  jzserver::Bytes timeout(4, 0);
  timeout[0] = 0x88;
  timeout[1] = 0x13;  // 5000 ms
  transport->Deliver(*handler, kMsgAddSession, timeout, kOtherLink);
  transport->Deliver(*handler, kMsgGetServerDateTime, {}, kOtherLink);
  Check(
      transport->sent.size() == 2 && transport->sent[0].error_code == 0 && transport->sent[1].error_code == 0,
      "another link is no longer served");

  table.reset();
  if (TjzBaseTransport::CurrentTransport() == transport.get()) transport.reset();
  return 0;
}

}  // namespace jzfuzz
