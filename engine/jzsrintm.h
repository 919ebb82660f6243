#pragma once
// The intermediate server engine, which adds attached command handlers to the engine base, and
// the intermediate command handler, which serves requests through such an engine.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "classlib/sysutils.h"
#include "engine/jzllcomm.h"
#include "engine/jzlleng.h"

class TjzIntermediateCommandHandler;

// An engine with command handlers attached: a TjzIntermediateCommandHandler that becomes a
// dependent joins the handler list, in order of registration (or, when the list cannot take it,
// is no dependent either: AddDependent raises EOutOfMemory). SetState steps the handlers along
// with the engine. Destruction as the engine base's, the handler list freed after
// kNotifyDestroying.
class TjzIntermediateServerEngine : public TjzBaseServerEngine {
 public:
  explicit TjzIntermediateServerEngine(TComponent* owner);
  ~TjzIntermediateServerEngine() override;

  void AddDependent(TjzComponent* component) override;
  void RemoveDependent(TjzComponent* component) override;

  // For each step towards the target: every handler, the last registered first, is set to the
  // next state, then the engine base takes the step (monitors, state, entry action, event). The
  // walk ends where the table makes no move; an exception restores the state at the call and
  // passes on.
  void SetState(TjzComponentState target) override;

  int CommandHandlerCount() const;

 protected:
  void BeforeDestruction() override;

 private:
  TjzThreadList* handlers_;  // owned; keys are TjzIntermediateCommandHandler*
};

// A command handler attached to an intermediate server engine, with log operations of its own.
// Going away of the engine takes the handler off it (its SetState(StateStopped) does nothing).
class TjzIntermediateCommandHandler : public TjzBaseCommandHandler {
 public:
  explicit TjzIntermediateCommandHandler(TComponent* owner);

  TjzIntermediateServerEngine* ServerEngine() const { return server_engine_; }
  // Leaves the old engine and joins the new one (nullptr: none). Nothing when unchanged;
  // otherwise raises EjzServerComponentError 1285 unless the handler is inactive (or
  // unsupported, or failed).
  virtual void SetServerEngine(TjzIntermediateServerEngine* engine);

  // Written only when EventLogEnabled is set and an EventLog is given, as LogString is.
  virtual void LogFormat(std::string_view format, const TVarRecs& args);
  virtual void LogStrings(const std::vector<std::string>& texts);
  // REQUIRES: data holds length bytes.
  virtual void LogBlock(const std::string& title, const void* data, int length);

  void ReceiveNotification(NotifyOperation operation, TjzComponent* sender, std::intptr_t data) override;

 protected:
  void BeforeDestruction() override;

 private:
  TjzIntermediateServerEngine* server_engine_ = nullptr;  // not owned
};
