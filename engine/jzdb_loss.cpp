// A client's lost server connection: the tree marked closed without the server, the question,
// the reconnection of the whole tree or its closing, and the nodes' and datasets' parts in it.

#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>

#include "classlib/forms/forms.h"
#include "engine/jzclreng.h"
#include "engine/jzdb.h"
#include "engine/jzllcomm.h"
#include "engine/jzllexcp.h"
#include "platform/scopeguard.h"

namespace {

// Kept in the program, not a message table: the tables hold ASCII only.
const char kLostQuestion[] = "Spojení se serverem bylo ztraceno. Obnovit ?";
const char kReconnectFailed[] = "Reconnect was unsuccessful";

// A box of the loss handling. The window that was active is not activated again when it closes:
// its activation handlers (the updater's connects the tree) would run inside the handling.
TModalResult LossBox(const char* text, TMsgDlgType kind, TMsgDlgButtons buttons) {
  TMessageBoxRequest request;
  request.kind = kind;
  request.caption = Application->Title();
  request.text = text;
  request.buttons = buttons;
  return Application->ShowMessageBox(request, false);
}

bool IsChild(TjzDBListItem* parent, TjzDBListItem* node) {
  return parent->Children().IndexOf(node) >= 0;
}

// Visits the client's tree, each session before its databases and each database before its
// table proxies (level 2, 3, 4). Every node is taken from a snapshot and visited only while it is
// still linked where it was found: the steps run handlers (a dataset's events, a log-on dialog's
// message pump) that may free nodes or add them, as an alias database made for a dataset is.
void WalkTree(TjzBaseClient* client, const std::function<void(TjzDBListItem* node, int level)>& visit) {
  for (TjzDBListItem* session : client->Children().Snapshot()) {
    if (!IsChild(client, session)) continue;
    visit(session, 2);
    for (TjzDBListItem* database : session->Children().Snapshot()) {
      if (!IsChild(client, session) || !IsChild(session, database)) continue;
      visit(database, 3);
      for (TjzDBListItem* proxy : database->Children().Snapshot()) {
        if (!IsChild(client, session) || !IsChild(session, database) || !IsChild(database, proxy)) continue;
        visit(proxy, 4);
      }
    }
  }
}

TjzDataSet* DataSetOf(TjzDBListItem* proxy) {
  return dynamic_cast<TjzDataSet*>(static_cast<TjzTableProxy*>(proxy)->DataSet());
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The client

void TjzBaseClient::Connect(TjzSession* session) {
  // The question's box and the failure report pump messages; a handler run there must not log in
  // beside the reconnection, nor a second time inside the log-in it makes.
  if (loss_asking_ || (loss_handling_ && connecting_)) RaiseResultError(kErrorConnectionLost);
  // The log-on and server dialogs run modal loops, and closing one activates the window beneath,
  // whose handler may open a session of this client again: that would log in a second time
  // beside the log-in in progress, and the later one would overwrite the client handle.
  if (connecting_) RaiseResultError(kErrorObjectBusy);
  connecting_ = true;
  struct Reset {
    bool& flag;
    ~Reset() { flag = false; }
  } reset{connecting_};
  OpenConnection(session);
}

void TjzBaseClient::DefaultConnectionLost(TObject* source, bool starting, bool& retry) {
  if (Application == nullptr) {
    if (starting) retry = false;
    return;
  }
  if (starting) {
    retry = LossBox(kLostQuestion, TMsgDlgType::mtError, mbYes | mbNo) == mrYes;
    return;
  }
  auto* client = dynamic_cast<TjzBaseClient*>(source);
  if (retry && client != nullptr && client->ClientID() == 0)
    LossBox(kReconnectFailed, TMsgDlgType::mtInformation, mbOK);
}

void TjzBaseClient::AskConnectionLost(bool starting, bool& retry) {
  loss_asking_ = true;
  const ScopeGuard reset([this] { loss_asking_ = false; });
  if (OnConnectionLost) OnConnectionLost(this, starting, retry);
}

void TjzBaseClient::DoConnectionLost() {
  loss_handling_ = true;
  lost_again_ = false;
  const ScopeGuard reset([this] { loss_handling_ = false; });
  // Every node forgets the lost handles before anything is asked, so that nothing the question's
  // message pump runs meets a half-open tree.
  CloseAllAfterLoss();
  bool retry = false;
  std::exception_ptr raised;
  try {
    AskConnectionLost(true, retry);
  } catch (...) {
    raised = std::current_exception();
    retry = false;
  }
  const bool reconnected = retry && ReconnectAll();
  if (!reconnected) {
    // A reconnection that logged in before a later step failed leaves the server's side of it
    // through an ordinary close; then nothing is left open, the client included.
    if (IsConnected()) {
      try {
        Close();
      } catch (...) {
        // Closed on this side all the same (below); a link's server side goes with the transport's end.
      }
    }
    CloseAllAfterLoss();
    if (auto* remote = dynamic_cast<TJZRemoteServerEngine*>(ServerEngine())) {
      if (TjzBaseTransport* transport = remote->Transport()) {
        try {
          transport->Inactivate();
        } catch (...) {
          // Every node is closed already (above): the loss is handled whatever the transport does.
        }
      }
    }
  }
  try {
    AskConnectionLost(false, retry);
  } catch (...) {
    if (!raised) raised = std::current_exception();
  }
  if (raised) std::rethrow_exception(raised);
}

bool TjzBaseClient::ReconnectAll() {
  try {
    WalkTree(this, [](TjzDBListItem* node, int level) {
      if (level == 4) {
        if (TjzDataSet* dataset = DataSetOf(node)) dataset->ReopenAfterLoss();
      } else if (node->ReopenAfterLoss() && !node->Active()) {
        // A session's open opens the client and logs in anew.
        node->Open();
      }
    });
  } catch (...) {
    // A step that failed is a reconnection that failed: the caller closes everything again and
    // tells the handler.
    return false;
  }
  return IsConnected() && !lost_again_;
}

void TjzBaseClient::CloseAllAfterLoss() {
  // First no dataset passes on data events, so that none of them closing reaches a linked one
  // that would talk to the lost server.
  WalkTree(this, [](TjzDBListItem* node, int level) {
    if (level == 4)
      if (TjzDataSet* dataset = DataSetOf(node)) dataset->SetLostConnection();
  });
  WalkTree(this, [](TjzDBListItem* node, int level) {
    if (level != 4) return;
    if (TjzDataSet* dataset = DataSetOf(node)) {
      try {
        dataset->CloseAfterLoss();
      } catch (...) {
        // Its own handlers refused; the cursor is forgotten all the same.
      }
    }
  });
  WalkTree(this, [](TjzDBListItem* node, int) { node->MarkClosedAfterLoss(); });
  MarkClosedAfterLoss();
}

void TjzBaseClient::MarkClosedAfterLoss() {
  client_id_ = 0;
  TjzDBListItem::MarkClosedAfterLoss();
}

// ---------------------------------------------------------------------------------------------
// The nodes

void TjzDBListItem::MarkClosedAfterLoss() {
  reopen_after_loss_ = active_;
  active_ = false;
}

void TjzSession::MarkClosedAfterLoss() {
  handle_ = 0;
  engine_ = nullptr;
  TjzDBListItem::MarkClosedAfterLoss();
}

void TjzBaseDatabase::MarkClosedAfterLoss() {
  handle_ = 0;
  engine_ = nullptr;
  TjzDBListItem::MarkClosedAfterLoss();
}

void TjzTableProxy::MarkClosedAfterLoss() {
  engine_ = nullptr;
  TjzDBListItem::MarkClosedAfterLoss();
}

// ---------------------------------------------------------------------------------------------
// Datasets

void TjzDataSet::DataEvent(TDataEvent event, std::intptr_t info) {
  if (lost_connection_) return;
  TDataSet::DataEvent(event, info);
  if (event != deUpdateState) return;
  // While a record is edited its values as they were stay readable (the old-value state).
  std::free(old_record_);
  old_record_ = nullptr;
  if (State() == dsEdit && ActiveBuffer() != nullptr) {
    old_record_ = AllocRecordBuffer();
    std::memcpy(old_record_, ActiveBuffer(), static_cast<std::size_t>(rec_buf_size_));
  }
}

void TjzDataSet::ForgetCursor() {
  cursor_id_ = 0;
  server_filter_active_ = false;
}

void TjzDataSet::CloseAfterLoss() {
  lost_connection_ = true;
  const bool was_open = Active();
  reopen_after_loss_ = was_open;
  reopen_bookmark_.clear();
  if (was_open && !IsEmpty() && GetBookmarkFlag(ActiveBuffer()) == bfCurrent)
    GetBookmarkData(ActiveBuffer(), reopen_bookmark_);
  ForgetCursor();
  if (was_open) Close();
}

void TjzDataSet::ReopenAfterLoss() {
  if (!reopen_after_loss_) return;
  reopen_after_loss_ = false;
  const TBookmark at = std::move(reopen_bookmark_);
  reopen_bookmark_.clear();
  Open();
  if (at.empty()) return;
  try {
    if (BookmarkValid(at)) GotoBookmark(at);
  } catch (...) {
    // The record is gone or cannot be reached: the dataset stays at its first record.
    try {
      First();
    } catch (...) {
      // Open again all the same; where it stands is left to its next move.
    }
  }
}

void TjzQuery::CloseAfterLoss() {
  reprepare_after_loss_ = prepared_;
  stmt_handle_ = 0;
  prepared_ = false;
  TjzDataSet::CloseAfterLoss();
}

void TjzQuery::ReopenAfterLoss() {
  if (reprepare_after_loss_) {
    reprepare_after_loss_ = false;
    Prepare();
  }
  TjzDataSet::ReopenAfterLoss();
}
