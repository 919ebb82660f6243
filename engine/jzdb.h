#pragma once
// The connection components: the tree of named nodes (clients, sessions, databases and the table
// proxies of datasets) linked to their owners by name, the process-wide client list with the
// "[automatic]" defaults, the client and comms-engine components, sessions, and databases.

#include <cstdint>
#include <memory>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "classlib/db.h"
#include "classlib/filterexpr.h"
#include "classlib/strings.h"
#include "engine/jzcltbrg.h"
#include "engine/jzdbcnv.h"
#include "engine/jzlldict.h"
#include "engine/jzllbase.h"
#include "engine/jzclcfg.h"
#include "engine/jzllcomm.h"
#include "engine/jzllcomp.h"
#include "engine/jzlleng.h"

class TjzBaseClient;
class TjzDataDictionary;
class TjzDBListItem;
class TjzSession;
class TjzDatabase;
class TStream;

// The view of a node's children: the components registered as its dependents, read under the
// node's padlock. Sibling order is the dependents' order (by address), which nothing relies on.
class TjzDBList : public TjzObject {
 public:
  explicit TjzDBList(TjzDBListItem* node) : node_(node) {}
  ~TjzDBList() override;

  int Count() const;
  // Raises EAssertionFailed ("%d not < %d") for an index outside 0..Count()-1.
  TjzDBListItem* GetItem(int index) const;
  // From the last child to the first, the one whose DBName equals name (CompareNameText);
  // false and nullptr for an empty name or none.
  bool FindItem(std::string_view name, TjzDBListItem*& item) const;
  int IndexOf(const TjzDBListItem* item) const;
  virtual void DisposeItem(TjzDBListItem* item);
  // The children as they are now.
  std::vector<TjzDBListItem*> Snapshot() const;

 private:
  TjzDBListItem* node_;
};

// The common base of the four node kinds. A node finds its owner (one level up) by name when it
// needs it, opens it before itself and closes its children before itself. Activation asked for
// while the node is read from a stream (csReading) or while its Loading flag is set is deferred:
// the first Loaded of any node activates every deferred node of the process, level by level
// (clients first, table proxies last).
//
// Free() runs the teardown (the node leaves the deferred list, its children hear
// kNotifyDestroying and close, it unlinks from its owner) while the object is whole.
// Thread: the user-interface thread only.
class TjzDBListItem : public TjzComponent {
 public:
  explicit TjzDBListItem(TComponent* owner);
  ~TjzDBListItem() override;

  bool Active() const { return active_; }
  // See the class comment; an exception from DoOpen leaves the node inactive, one from DoClose
  // leaves it active.
  void SetActive(bool value);
  void Open() { SetActive(true); }
  void Close() { SetActive(false); }
  void CheckActive();
  void CheckInactive(bool close_it);

  const std::string& DBName() const { return db_name_; }
  // The owner's name as stored, without looking the owner up.
  const std::string& OwnerName() const { return owner_name_; }
  void SetDBName(const std::string& name);
  TjzDBListItem* OwnerItem() const { return owner_item_; }
  TjzDBListItem* GetOwner();
  std::string GetOwnerName();
  void SetOwner(TjzDBListItem* node);
  void SetOwnerName(const std::string& name);
  void LinkOwner(TjzDBListItem* node);
  TjzDBListItem* FindOwnerOrRaise(const std::string& name);
  // Closes (each even when another raises) and frees the children that the library made.
  void FreeAutoCreatedChildren();

  TjzDBList& Children() const { return *children_; }
  int Level() const { return level_; }
  bool IsTopLevel() const { return is_top_level_; }
  const std::string& DBNameProperty() const { return db_name_property_; }
  // Named apart from the component's Loading() notification, which it would hide.
  bool IsLoading() const { return loading_; }
  void SetLoading(bool value) { loading_ = value; }
  bool DeferredOpen() const { return deferred_open_; }
  bool Activating() const { return activating_; }
  bool InDeferredPass() const { return in_deferred_pass_; }
  bool AutoCreated() const { return auto_created_; }
  void SetAutoCreated(bool value) { auto_created_ = value; }
  // Being assigned its properties by a reader, or its Loading flag set.
  bool Streaming() const { return HasState(csReading) || loading_; }

  void Loaded() override;
  void ReceiveNotification(NotifyOperation operation, TjzComponent* sender, std::intptr_t data) override;

  // The client's connection-loss handling: the node reads as closed and forgets its server object
  // without a message to the server (the server's side went with the link). ReopenAfterLoss is
  // whether it was open when it was marked, so that a reconnection opens it again.
  virtual void MarkClosedAfterLoss();
  bool ReopenAfterLoss() const { return reopen_after_loss_; }

 protected:
  virtual void DoClose();
  virtual TjzDBList* CreateDBList();
  virtual void ChildAdded(TjzDBListItem* child) {}
  virtual void ChildRemoved(TjzDBListItem* child) {}
  virtual void OwnerChanged();
  virtual void OwnerRenamed() {}
  virtual TjzDBListItem* FindOwner(const std::string& name) { return nullptr; }
  virtual void ActivateDeferred();
  // The node kind's refusals, with the codes its constructor set.
  [[noreturn]] virtual void RaiseMustBeClosed();
  [[noreturn]] virtual void RaiseMustBeOpen();
  // Close, a failure of which is dropped and leaves the node counted as closed.
  void CloseQuietly();
  // The start of the teardown of a node that holds a server object: the children hear that it
  // goes, then it closes (a failure dropped).
  void CloseForDestruction();
  // DoClose of a node with a server object: the children close, then release gives it back when
  // there is one; handle and engine are cleared unless release fails (which raises).
  void CloseServerObject(TjzHandle& handle, TjzBaseServerEngine*& engine,
                         const std::function<std::int32_t()>& release);
  virtual void DoOpen() {}

  void BeforeDestruction() override;

  // Set once by the constructors of the node kinds.
  void SetLevel(int level) { level_ = level; }
  void SetTopLevel(bool value) { is_top_level_ = value; }
  void SetDBNameProperty(std::string name) { db_name_property_ = std::move(name); }
  void SetDeferredOpen(bool value) { deferred_open_ = value; }
  void SetStateCodes(std::int32_t must_be_closed, std::int32_t must_be_open) {
    must_be_closed_code_ = must_be_closed;
    must_be_open_code_ = must_be_open;
  }
  void SetActiveFlag(bool value) { active_ = value; }
  void PutOnDeferredList();
  // Only the owner's name is stored (no unlinking), as SetOwnerName does while streaming.
  void StoreOwnerName(const std::string& name) { owner_name_ = name; }

 private:
  void RemoveFromDeferredList();
  friend void ActivateDeferredItems();

  bool active_ = false;
  std::string db_name_;
  TjzDBListItem* owner_item_ = nullptr;
  std::string owner_name_;
  std::string db_name_property_;
  int level_ = 0;
  bool is_top_level_ = false;
  bool loading_ = false;
  bool deferred_open_ = false;
  bool activating_ = false;
  bool in_deferred_pass_ = false;
  bool auto_created_ = false;
  bool torn_down_ = false;
  bool reopen_after_loss_ = false;
  std::int32_t must_be_closed_code_ = kErrorMustBeClosed;
  std::int32_t must_be_open_code_ = kErrorMustBeOpen;
  TjzDBList* children_ = nullptr;
};

// Runs the deferred activations (from every node's Loaded). A failed activation leaves the
// node off the list with its pass flag cleared, and the exception passes on.
void ActivateDeferredItems();

// A list of top-level nodes, guarded by a thread list's readers/writer portal.
class TjzDBStandaloneList {
 public:
  TjzDBStandaloneList();
  virtual ~TjzDBStandaloneList();
  TjzDBStandaloneList(const TjzDBStandaloneList&) = delete;
  TjzDBStandaloneList& operator=(const TjzDBStandaloneList&) = delete;

  void Add(TjzDBListItem* node);
  void Remove(TjzDBListItem* node);
  int Count() const;
  TjzDBListItem* GetItem(int index) const;
  bool FindItem(std::string_view name, TjzDBListItem*& node) const;
  void BeginRead() const;
  void EndRead() const;
  // Closes every node, the last first.
  void CloseAll();
  virtual void DisposeItem(TjzDBListItem* node);
  // The nodes as they are now, in list order.
  std::vector<TjzDBListItem*> Snapshot() const;

 private:
  TjzThreadList* list_ = nullptr;
};

class TjzClientList : public TjzDBStandaloneList {};
class TjzSessionList : public TjzDBList {
  using TjzDBList::TjzDBList;
};
class TjzDatabaseList : public TjzDBList {
  using TjzDBList::TjzDBList;
};
class TjzTableProxyList : public TjzDBList {
  using TjzDBList::TjzDBList;
};

// Every client of the process; made by the unit's start-up, nullptr outside its life.
extern TjzClientList* ClientList;

// ---------------------------------------------------------------------------------------------
// Clients

// (aSource, aStarting, var aRetry).
using TjzClientConnectionLostEvent = std::function<void(TObject* source, bool starting, bool& retry)>;

// The top of a tree: one log-in at one server, through its ServerEngine. Opening only marks it
// active; its first session's open connects it (OpenConnection) and logs in. An engine it makes
// itself (OwnsEngine) stays across closes and goes with the client.
//
// A lost connection (the engine's kNotifyConnectionLost for ClientID, dispatched on the UI
// thread) is handled by DoConnectionLost: the whole tree is marked closed at once, without a
// message to the server, remembering what was open and where each dataset stood; then
// OnConnectionLost is asked (starting True) whether to reconnect. On Yes the tree is opened again
// with a fresh log-in, each dataset at its record; on No, or when that fails, everything stays
// closed, the client included, and its transport stops. OnConnectionLost is called a second time
// (starting False) with the answer. While this runs (HandlingConnectionLoss), a connection asked
// for from outside it, such as a session opened by a handler that the question box's message
// pump runs, is refused with 292, and a second loss is not handled inside the first.
class TjzBaseClient : public TjzDBListItem {
 public:
  explicit TjzBaseClient(TComponent* owner);
  ~TjzBaseClient() override;

  void SetClientName(const std::string& value);
  const std::string& ClientName() const { return DBName(); }
  bool AutoClientName() const { return auto_client_name_; }
  void SetAutoClientName(bool value);
  bool IsDefault() const { return is_default_; }
  void SetIsDefault(bool value);
  bool BeepOnLoginError() const { return beep_on_login_error_; }
  void SetBeepOnLoginError(bool value) { beep_on_login_error_ = value; }
  std::int32_t PasswordRetries() const { return password_retries_; }
  void SetPasswordRetries(std::int32_t value) { password_retries_ = value; }
  std::int32_t TimeOut() const { return timeout_; }
  void SetTimeOut(std::int32_t value);
  std::string GetUserName() const { return user_name_; }
  void SetUserName(const std::string& value);
  TjzBaseServerEngine* ServerEngine() const { return engine_; }
  void SetServerEngine(TjzBaseServerEngine* engine);
  bool OwnsEngine() const { return owns_engine_; }
  TjzHandle ClientID() const { return client_id_; }
  virtual bool IsConnected() const { return client_id_ != 0; }
  // Asked twice for a lost connection (see the class comment); DefaultConnectionLost by default.
  TjzClientConnectionLostEvent OnConnectionLost;
  // The built-in question: starting, an error box "Spojení se serverem bylo ztraceno. Obnovit ?"
  // with Yes and No, retry := Yes; afterwards, when retry was asked for and the source is a client
  // left without a log-in, an information box "Reconnect was unsuccessful". A handler of one's own
  // may call it to keep the boxes. Without an application object nothing is asked.
  void DefaultConnectionLost(TObject* source, bool starting, bool& retry);
  bool HandlingConnectionLoss() const { return loss_handling_; }

  int SessionCount() const { return Children().Count(); }
  TjzSession* GetSession(int index) const;
  TjzSession* GetDefaultSession();
  void SetSessionDefault(TjzSession* session, bool make_default);

  // Connects and logs in unless connected (see the class comment); raises on failure.
  virtual void OpenConnection(TjzSession* session) = 0;
  // OpenConnection behind the loss guard (sessions connect through it): 292 while a lost
  // connection is being asked about or reported, and for a connection asked for inside the one
  // that a reconnection makes; 13062 for any other connection asked for while one is being made
  // (from a handler that a log-on or server dialog's loop runs), so one answer is one log-in.
  void Connect(TjzSession* session);
  // Connect runs: the client is choosing a server or logging in.
  bool Connecting() const { return connecting_; }
  // CheckActive (54543); the engine's server list (result not checked).
  virtual void GetServerNames(TStrings* list);
  std::int32_t ForwardRequest(std::int32_t msg_id, std::int32_t timeout, const void* request,
                              std::int32_t request_length, std::int32_t request_kind, void*& reply,
                              std::int32_t& reply_length, std::int32_t reply_kind);
  std::int32_t ForwardPost(std::int32_t msg_id, std::int32_t timeout, const void* data, std::int32_t length);

  void ReceiveNotification(NotifyOperation operation, TjzComponent* sender, std::intptr_t data) override;
  void MarkClosedAfterLoss() override;
  // Clears or sets the flag without the default juggling (the session's destructor uses it).
  void SetDefaultFlag(bool value) { is_default_ = value; }

 protected:
  virtual void DoConnectionLost();
  // Opens again, in tree order, what MarkTreeAfterLoss found open; false when an exception ended
  // it (swallowed) or the client did not log in again.
  bool ReconnectAll();
  // Marks every node of the tree closed without a server call (datasets first, each with its
  // LostConnection set before anything is marked), the client included.
  void CloseAllAfterLoss();
  void DoClose() override;
  TjzDBList* CreateDBList() override;
  void ChildAdded(TjzDBListItem* child) override;
  void ChildRemoved(TjzDBListItem* child) override;
  void BeforeDestruction() override;

  // Makes the client's own remote engine and its transport (jztmSend, the protocol and server
  // name given), replacing any engine the client made before.
  void CreateOwnEngine(TjzProtocolType protocol, const std::string& server_name);
  // CreateOwnEngine with the protocol and server name of the client configuration.
  void CreateConfiguredEngine();
  void FreeOwnEngine();
  // Steps 3 and 4 of connecting: the transport's server, the engine started. always_transport:
  // the transport's steps run whatever its state (the comms engine).
  void StartEngine(TjzSession* session, bool always_transport);
  // The log-in loop. beep_first: beep before the first dialog too.
  void LogIn(TjzSession* session, bool beep_first);

 private:
  void AskConnectionLost(bool starting, bool& retry);

  bool auto_client_name_ = false;
  bool is_default_ = false;
  bool beep_on_login_error_ = true;
  std::int32_t password_retries_ = 3;
  std::int32_t timeout_ = 10000;
  std::string user_name_;  // UTF-8, at most 31 characters
  TjzBaseServerEngine* engine_ = nullptr;
  bool owns_engine_ = false;
  TjzHandle client_id_ = 0;
  bool loss_handling_ = false;  // DoConnectionLost runs
  bool loss_asking_ = false;    // OnConnectionLost runs inside it
  bool connecting_ = false;     // Connect runs
  bool lost_again_ = false;     // the new log-in was lost while the first loss was handled
};

// A client that takes its protocol and server name from the client configuration, unless it is
// given an engine.
class TjzClient : public TjzBaseClient {
 public:
  explicit TjzClient(TComponent* owner) : TjzBaseClient(owner) {}
  void OpenConnection(TjzSession* session) override;
};

// A client with a Protocol and a ServerName of its own.
class TjzCommsEngine : public TjzBaseClient {
 public:
  explicit TjzCommsEngine(TComponent* owner);

  const std::string& CommsEngineName() const { return DBName(); }
  void SetCommsEngineName(const std::string& value) { SetClientName(value); }
  TjzProtocolType Protocol() const { return protocol_; }
  // 54544 while active (at run time, even for the same value).
  void SetProtocol(TjzProtocolType value);
  std::string ServerName() const { return server_name_.Str(); }
  // 54544 while active; kept to 63 characters.
  void SetServerName(const std::string& value);

  void OpenConnection(TjzSession* session) override;

 private:
  TjzProtocolType protocol_ = ptSingleUser;
  ShortStr<63> server_name_;
};

TjzBaseClient* FindDefaultClient();
TjzBaseClient* FindClient(std::string_view name);
TjzBaseClient* FindAutomaticClient();
// 54539 (as a plain text, ErrorCode 0) when there is none.
TjzBaseClient* DefaultClientOrRaise();

// ---------------------------------------------------------------------------------------------
// Sessions

// Texts are UTF-8; the client cuts a chosen server name to 63 characters and a user name and
// password to 31.
using TjzChooseServerEvent =
    std::function<void(TObject* source, TStrings* server_names, std::string& server_name, bool& result)>;
using TjzFindServersEvent = std::function<void(TObject* source, bool starting)>;
// result starts False: a handler that does not set it refuses the log-in.
using TjzLoginEvent =
    std::function<void(TObject* source, std::string& user_name, std::string& password, bool& result)>;

// One server session of a client. Its first open connects the client; it polls server tasks and
// lists the server's aliases.
class TjzSession : public TjzDBListItem {
 public:
  explicit TjzSession(TComponent* owner);
  ~TjzSession() override;

  const std::string& SessionName() const { return DBName(); }
  void SetSessionName(const std::string& value);
  bool AutoSessionName() const { return auto_session_name_; }
  void SetAutoSessionName(bool value);
  std::string ClientName() { return GetOwnerName(); }
  void SetClientName(const std::string& value) { SetOwnerName(value); }
  bool GetIsDefault();
  void SetIsDefault(bool value);
  bool DefaultFlag() const { return default_flag_; }
  void SetDefaultFlag(bool value) { default_flag_ = value; }
  std::int32_t TimeOut() const { return timeout_; }
  void SetTimeOut(std::int32_t value);
  std::int32_t GetEffectiveTimeout();
  void UpdateTimeout();
  TjzHandle Handle() const { return handle_; }

  TjzBaseClient* GetClient();
  TjzBaseServerEngine* GetServerEngine();

  // Called by the client while it connects.
  // Empty when no server answered or none was chosen.
  void ChooseServer(std::string& name);
  void DoLogin(std::string& user, std::string& password, bool& ok);
  void FindServers(bool starting);

  std::int32_t GetAliasNames(TStrings* list, bool clear_first);
  std::int32_t GetTaskStatus(std::int32_t task_id, bool& completed, TjzTaskStatus& status);
  void MarkClosedAfterLoss() override;

  std::function<void(TObject*)> OnStartup;
  TjzChooseServerEvent OnChooseServer;
  TjzFindServersEvent OnFindServers;
  TjzLoginEvent OnLogin;

 protected:
  virtual void DoStartup();
  void DoOpen() override;
  void DoClose() override;
  TjzDBList* CreateDBList() override;
  TjzDBListItem* FindOwner(const std::string& name) override;
  void BeforeDestruction() override;

 private:
  bool auto_session_name_ = false;
  bool default_flag_ = false;
  std::int32_t timeout_ = -1;
  TjzHandle handle_ = 0;
  TjzBaseServerEngine* engine_ = nullptr;
};

TjzSession* FindSession(std::string_view name);
TjzSession* FindDefaultSession();

// ---------------------------------------------------------------------------------------------
// Databases and table proxies

// One server database of a session, opened by alias or by path.
class TjzBaseDatabase : public TjzDBListItem {
 public:
  explicit TjzBaseDatabase(TComponent* owner);

  TjzSession* GetSession();
  std::string SessionName() { return GetOwnerName(); }
  void SetSessionName(const std::string& value) { SetOwnerName(value); }
  const std::string& DatabaseName() const { return DBName(); }
  void SetDatabaseName(const std::string& value);
  bool AutoDatabaseName() const { return auto_database_name_; }
  void SetAutoDatabaseName(bool value);
  bool Connected() const { return Active(); }
  void SetConnected(bool value) { SetActive(value); }
  bool Exclusive() const { return exclusive_; }
  void SetExclusive(bool value);
  bool ReadOnly() const { return read_only_; }
  void SetReadOnly(bool value);
  bool FailSafe() const { return fail_safe_; }
  void SetFailSafe(bool value) { fail_safe_ = value; }
  std::int32_t Timeout() const { return timeout_; }
  void SetTimeout(std::int32_t value);
  std::int32_t GetEffectiveTimeout();
  void UpdateTimeout();
  TjzBaseServerEngine* GetServerEngine();
  TjzHandle GetDatabaseHandle();
  TjzHandle Handle() const { return handle_; }
  int TableProxyCount() const { return Children().Count(); }
  void MarkClosedAfterLoss() override;

 protected:
  TjzDBList* CreateDBList() override;
  TjzDBListItem* FindOwner(const std::string& name) override;
  void DoOpen() override;
  void BeforeDestruction() override;

  TjzHandle handle_ = 0;
  TjzBaseServerEngine* engine_ = nullptr;

 private:
  bool auto_database_name_ = false;
  bool exclusive_ = false;
  bool read_only_ = false;
  bool fail_safe_ = false;
  std::int32_t timeout_ = -1;
};

class TjzDatabase : public TjzBaseDatabase {
 public:
  explicit TjzDatabase(TComponent* owner) : TjzBaseDatabase(owner) {}

  const std::string& AliasName() const { return alias_name_; }
  // 54551 while open.
  void SetAliasName(const std::string& value);

  // The result is the engine's, not checked. A name longer than 31 characters is refused with
  // 9986 and nothing is sent.
  std::int32_t CreateTable(bool overwrite, const std::string& table_name, TjzDataDictionary* dictionary);
  // task_id is -1 unless the server took the task.
  std::int32_t RestructureTable(const std::string& table_name, TjzDataDictionary* dictionary,
                                std::int32_t& task_id, const TStrings* field_map);
  std::int32_t GetTableDictionary(const std::string& table_name, TStream* stream);

 protected:
  void DoOpen() override;
  void DoClose() override;

 private:
  std::string alias_name_;
};

// The node a dataset owns to take part in the tree: linked to its database by the dataset's
// DatabaseName and to its session by name. The dataset is its component owner; CloseDataSet is
// how the proxy tells the dataset to close.
class TjzTableProxy : public TjzDBListItem {
 public:
  explicit TjzTableProxy(TComponent* dataset);

  TComponent* DataSet() const { return dataset_; }
  // What the proxy asks of its dataset: to close, to send its cursor's time-out again, and to take
  // the database's Exclusive or ReadOnly.
  std::function<void()> CloseDataSet;
  std::function<void()> UpdateCursorTimeout;
  std::function<void()> SetDataSetExclusive;
  std::function<void()> SetDataSetReadOnly;

  TjzBaseDatabase* GetDatabase();
  TjzSession* GetSession();
  std::string GetSessionName();
  void SetSessionName(const std::string& name);
  TjzBaseServerEngine* ServerEngine() const { return engine_; }
  void MarkClosedAfterLoss() override;

 protected:
  void DoClose() override;
  void DoOpen() override;
  void OwnerRenamed() override;
  TjzDBListItem* FindOwner(const std::string& name) override;
  void ActivateDeferred() override;
  void BeforeDestruction() override;
  void Notification(TComponent* component, TOperation operation) override;

 private:
  void LinkSession(TjzSession* session);
  TComponent* dataset_;
  TjzBaseServerEngine* engine_ = nullptr;
  TjzSession* session_ = nullptr;
  std::string session_name_;
  bool closing_ = false;
};

// The session's child database of that name; else, with create_for_alias and an alias of that
// name on the server, a database made for it (AutoCreated, freed with the session); else nullptr.
TjzBaseDatabase* FindDatabase(TjzSession* session, const std::string& name, bool create_for_alias);
bool IsAliasName(TjzSession* session, const std::string& name);
bool IsChildName(TjzDBListItem* node, const std::string& name);

// ---------------------------------------------------------------------------------------------
// Datasets over one server cursor

class TjzDataSet;

enum class TjzFilterEvaluationType { jzeLocal = 0, jzeServer = 1 };
using enum TjzFilterEvaluationType;

// (Sender; var Cancel): asked when the server's filter timed out; Cancel ends the fetch.
using TjzServerFilterTimeoutEvent = std::function<void(TjzDataSet* sender, bool& cancel)>;

// One local filter of a dataset: an expression block evaluated in the client, or the dataset's
// OnFilterRecord handler. An inactive item passes every record.
class TjzFilterListItem {
 public:
  enum class Kind { kExpression, kCallback };
  TjzFilterListItem(TjzDataSet* dataset, Kind kind, std::vector<std::uint8_t> block)
      : dataset_(dataset), kind_(kind), block_(std::move(block)) {}
  Kind GetKind() const { return kind_; }
  bool Active() const { return active_; }
  // 10756 when the item is already in that state.
  std::int32_t Activate();
  std::int32_t Deactivate();
  // REQUIRES: record holds the dataset's PhysicalLength bytes.
  bool MatchesRecord(std::uint8_t* record);
  const std::vector<std::uint8_t>& Block() const { return block_; }

 private:
  TjzDataSet* dataset_;
  Kind kind_;
  std::vector<std::uint8_t> block_;
  bool active_ = false;
};

// The cursor properties of an open dataset (GetCursorProps). The sizes are kept in 32 bits: a
// record of more than 65535 bytes must not make a record buffer shorter than what the server
// sends.
struct TjzCursorProps {
  std::string TableName;
  std::int32_t NameSize = 0;      // 255
  std::int32_t FieldCount = 0;    // the dictionary's
  std::int32_t RecordSize = 0;    // in the class library's formats: the last client field's end
  std::int32_t PhysicalSize = 0;  // the dictionary's physical record length
  std::int32_t KeySize = 0;       // tables: the current index's key length
  std::int32_t IndexCount = 0;    // tables: the dictionary's, index 0 counted
  std::int32_t CheckCount = 0;    // fields that are required or carry a validity block
  std::int32_t BookmarkSize = 0;  // tables: of the current index
  std::uint8_t BookmarkStable = 1;
  std::uint8_t Flag1 = 0;
  std::uint8_t Flag2 = 0;
  std::uint8_t Indexed = 1;
  std::int32_t TranslateMode = 2;  // field values converted to the class library's formats
  std::int32_t Limit = 255;
  std::int32_t FilterCount = 0;  // local filter items
};

// The stream through which a BLOB or memo field of a TjzDataSet's current record is read and
// written, in chunks of at most BlobChunkSize bytes a request, addressed by the 8-byte BLOB
// number in the record buffer. It keeps no copy of the data. A null field has no BLOB: reading
// gives 0 bytes without a request, writing creates one.
//
// The record buffer is the dataset's active one at construction. The dataset keeps a list of its
// live streams and detaches them when that record goes: when it closes, moves, inserts or is
// freed. A detached stream, like one made without a record, transfers 0 bytes, and freeing it
// sends nothing. Close settles the field (see there) and may raise; the destructor runs it and
// swallows what it raises. The position is a byte offset; an offset that cannot travel in the
// messages' 32 bits reads nothing and refuses writes with 9998.
// Thread: the dataset's.
class TjzBlobStream : public TStream {
 public:
  static constexpr std::int32_t kBlobChunkSize = 64000;

  // Raises EInvalidCast when the field's dataset is not a TjzDataSet; with a record buffer, 54577
  // in the filter state, and unless the field is already modified, in the write modes 54578 for
  // a read-only field and 54579 outside the edit and insert states. Write mode empties the BLOB
  // at once.
  TjzBlobStream(TBlobField* field, TBlobStreamMode mode);
  ~TjzBlobStream() override;

  std::int32_t Read(void* buffer, std::int32_t count) override;
  std::int32_t Write(const void* buffer, std::int32_t count) override;
  // Origin 0 sets the position, 1 adds to it, 2 adds the BLOB's size; no other check.
  std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;
  // 0 when not opened or for a null field; else the server's length (checked).
  std::int64_t Size() override;
  // Empties the BLOB from the position on (checked); Modified := true.
  void Truncate();
  // Over a long text shown as a memo (TjzDataSet::IsInlineTextField) the stream works on the text
  // in the record and sends nothing: a write must start within the text or at its end (9998
  // otherwise, as the stored form holds no gap), stops at a zero byte and at the field's room,
  // and returns what was stored.
  // Once: a modified stream marks the field modified and tells the dataset of the field change
  // (whose handlers may raise); an unmodified one releases the BLOB on the server (result
  // ignored). Nothing when not opened or detached.
  void Close();

  bool Opened() const { return opened_; }
  bool Modified() const { return modified_; }

 private:
  friend class TjzDataSet;
  // The dataset drops its record: nothing further is read, written or sent.
  void Detach();
  bool OffsetFits(std::int64_t count) const;
  // The same for a text held in the record (inline_text_).
  std::int32_t ReadInline(std::uint8_t* out, std::int32_t count);
  std::int32_t WriteInline(const std::uint8_t* in, std::int32_t count);
  std::int64_t InlineSize();
  void TruncateInline();

  TjzDataSet* dataset_ = nullptr;  // nullptr once detached
  bool inline_text_ = false;       // the field's text is in the record (IsInlineTextField)
  TBlobField* field_ = nullptr;
  std::int32_t field_no_ = 0;
  TRecordBuffer record_ = nullptr;
  TBlobStreamMode mode_;
  bool opened_ = false;
  bool modified_ = false;
  bool closed_ = false;
  std::int64_t position_ = 0;
  const std::int32_t chunk_size_ = kBlobChunkSize;
};

// The dataset over one server cursor: the record-buffer protocol served straight from the server,
// with no record cache of its own; every move is one or two engine requests.
// Record buffer: [engine record][calculated fields][bookmark][bookmark flag].
// Thread: the thread that uses the component.
class TjzDataSet : public TDataSet {
 public:
  explicit TjzDataSet(TComponent* owner);
  ~TjzDataSet() override;

  std::string TableName() const { return proxy_->DBName(); }
  virtual void SetTableName(const std::string& value);
  std::string DatabaseName() const { return proxy_->OwnerName(); }
  void SetDatabaseName(const std::string& value);
  std::string SessionName() const { return proxy_->GetSessionName(); }
  void SetSessionName(const std::string& value);
  TjzBaseDatabase* GetDatabase() { return proxy_->GetDatabase(); }
  TjzSession* GetSession() { return proxy_->GetSession(); }
  TjzTableProxy* TableProxy() const { return proxy_; }
  TjzHandle CursorID() const { return cursor_id_; }
  const TjzDataDictionary& Dictionary() const { return *dictionary_; }
  int PhysicalLength() const { return physical_length_; }

  std::int32_t Timeout() const { return timeout_; }
  void SetTimeout(std::int32_t value);
  std::int32_t GetEffectiveTimeout();
  void UpdateCursorTimeout();
  std::uint32_t FilterTimeout() const { return filter_timeout_; }
  // Open and filtered: the server filter goes again with the new time-out, then First.
  void SetFilterTimeout(std::uint32_t value);
  TjzFilterEvaluationType FilterEval() const { return filter_eval_; }
  void SetFilterEval(TjzFilterEvaluationType value);
  bool FilterResync() const { return filter_resync_; }
  void SetFilterResync(bool value) { filter_resync_ = value; }
  // Changes the four filter settings at once; see the implementation for the order of steps.
  void SetFilterParams(const std::string& text, bool filtered, TFilterOptions options,
                       TjzFilterEvaluationType eval);
  TjzServerFilterTimeoutEvent OnServerFilterTimeout;

  bool BlobWriteFlag() const { return blob_write_flag_; }
  void SetBlobWriteFlag(bool value) { blob_write_flag_ = value; }

  // A TjzBlobStream over the field of the current record; the caller frees it. Raises
  // EAssertionFailed for a null field, EInvalidCast for a field that is not a BLOB field.
  TStream* CreateBlobStream(TField* field, TBlobStreamMode mode) override;
  // BLOB helpers of the stream; field numbers from 1, codes as the engine's. A non-null field
  // whose BLOB number is 0 is 10030. GetBlobNumber: is_null for a null field (code 0).
  std::int32_t GetBlobNumber(const void* record, int field_no, TjzBLOBNumber& blob, bool& is_null);
  // The field's BLOB, created on the server (and stored into the record) for a null field.
  std::int32_t EnsureBlob(void* record, int field_no, TjzBLOBNumber& blob);
  // A null field accepts only length 0 (9998 otherwise).
  std::int32_t TruncateBlobField(void* record, int field_no, std::int32_t length);
  // Frees the server's hold of the field's BLOB (read-only unless BlobWriteFlag); 13058 (modified
  // meanwhile) makes the field null and rewrites the record, and is returned. Nothing is sent for
  // a null field or without a cursor.
  std::int32_t ReleaseBlob(void* record, int field_no);
  // Long texts shown as memos (engine types 48, 49 and 50) hold their text in the record, not on
  // the server: a stream over one reads and writes it there, in the ANSI page.
  bool IsInlineTextField(int field_no) const;
  // 9985 for a field number outside the dictionary; is_null for a null field.
  std::int32_t GetInlineText(const void* record, int field_no, std::string& ansi, bool& is_null) const;
  // Stores the text, cut at the field's room, and clears the field's null flag; 10019 for a text
  // the field cannot take (a byte the code page lacks, in a wide field), the record unchanged.
  std::int32_t PutInlineText(void* record, int field_no, std::string_view ansi);

  // Fills the cursor properties of the open cursor (zeroed first); 0.
  virtual std::int32_t GetCursorProps(TjzCursorProps& props);

  // The client's connection-loss handling. LostConnection: set from the loss until the next open;
  // data events are not passed on meanwhile, those of the dataset's own closing included.
  bool LostConnection() const { return lost_connection_; }
  void SetLostConnection() { lost_connection_ = true; }
  // Forgets the cursor without telling the server and closes, remembering whether the dataset was
  // open and the bookmark of its record. Raises what the close raises.
  virtual void CloseAfterLoss();
  // Opens again a dataset that CloseAfterLoss closed open, at its record when that is still
  // there (else at the first). Raises what the open raises.
  virtual void ReopenAfterLoss();
  bool ReopenPending() const { return reopen_after_loss_; }
  void DataEvent(TDataEvent event, std::intptr_t info) override;

  virtual TjzBaseServerEngine* GetServerEngine();
  void CheckDatabase(bool open);
  virtual void CloseFromProxy();

  void SetFiltered(bool value) override;
  void SetFilterOptions(TFilterOptions options) override;
  void SetOnFilterRecord(TFilterRecordEvent handler, std::uintptr_t handler_id) override;
  bool GetFieldData(const TField* field, void* buffer) override;
  void SetFieldData(TField* field, const void* buffer) override;
  bool BookmarkValid(const TBookmark& bookmark) override;
  int CompareBookmarks(const TBookmark& a, const TBookmark& b) override;
  void SetName(const std::string& name) override;
  void Loaded() override;

  // The local filter items, in the order added.
  int FilterItemCount() const { return static_cast<int>(filter_items_.size()); }
  bool LocalFiltersActive() const { return local_filters_active_; }
  // Runs the OnFilterRecord handler on a record: 1 accepted, 0 rejected.
  int FilterRecordCallback(std::uint8_t* record);
  bool RecordPassesFilters(std::uint8_t* record);

 protected:
  // Record buffers and fetching.
  TRecordBuffer AllocRecordBuffer() override;
  void FreeRecordBuffer(TRecordBuffer& buffer) override;
  TGetResult GetRecord(TRecordBuffer buffer, TGetMode mode, bool do_check) override;
  int GetRecordSize() const override { return physical_length_; }
  void InternalInitRecord(TRecordBuffer buffer) override;
  void ClearCalcFields(TRecordBuffer buffer) override;
  void GetBookmarkData(TRecordBuffer buffer, TBookmark& bookmark) override;
  void SetBookmarkData(TRecordBuffer buffer, const TBookmark& bookmark) override;
  TBookmarkFlag GetBookmarkFlag(TRecordBuffer buffer) override;
  void SetBookmarkFlag(TRecordBuffer buffer, TBookmarkFlag flag) override;
  void InternalFirst() override;
  void InternalLast() override;
  void InternalGotoBookmark(const TBookmark& bookmark) override;
  void InternalSetToRecord(TRecordBuffer buffer) override;
  void InternalEdit() override;
  void InternalInsert() override;
  void InternalPost() override;
  void InternalCancel() override;
  void InternalAddRecord(TRecordBuffer buffer, bool append) override;
  void InternalDelete() override;
  bool GetCanModify() override { return !read_only_; }
  int GetRecordCount() override;
  bool IsSequenced() override { return false; }
  bool GetCurrentRecord(TRecordBuffer buffer) override;
  bool FindRecord(bool restart, bool go_forward) override;

  // Open and close.
  void OpenCursor(bool info_query) override;
  void CloseCursor() override;
  void InternalOpen() override;
  void InternalClose() override;
  void InternalInitFieldDefs() override;
  bool IsCursorOpen() const override { return cursor_id_ != 0; }
  void InternalHandleException() override;
  void InitFieldDefs() override;
  void SetFilterText(const std::string& text) override;

  virtual TjzHandle OpenCursorHandle();
  // Opens a server cursor on the table, on `index` (empty: none asked for), and reads the
  // dictionary from the reply, which is left just after it. Refused for writing, the dataset
  // becomes read-only and opens it again; refused while read-only already, it raises.
  TjzHandle OpenTableCursorOn(const std::string& index, TMemoryStream& reply);
  virtual void CloseCursorHandle(TjzHandle cursor);
  // The cursor and its server-side state are gone with the link: forgotten without a message.
  virtual void ForgetCursor();
  void CloseBlob(TField* field) override;
  // Every live BLOB stream loses its record (the record moves or goes).
  void DetachBlobStreams();
  virtual bool GetActiveRecBuf(TRecordBuffer& buffer);
  virtual int CursorBookmarkSize() { return 0; }
  virtual void GetIndexInfo() {}
  virtual void AllocKeyBuffers() {}
  virtual void CheckMasterRange() {}
  virtual void ActivateFilters();
  virtual void DeactivateFilters();
  virtual bool DoServerFilterTimeout();
  // With refresh, the physical length and bookmark size are taken from GetCursorProps first.
  void CalcRecordLayout(bool refresh = false);

  // Engine steps with their codes.
  std::int32_t FetchNext(TjzHandle cursor, std::uint8_t lock, void* buffer);
  std::int32_t FetchPrior(TjzHandle cursor, std::uint8_t lock, void* buffer);
  std::int32_t FetchCurrent(std::uint8_t lock, void* buffer);
  std::int32_t GetNextFiltered(std::uint8_t lock, void* buffer) {
    return GetMovedFiltered(true, lock, buffer);
  }
  std::int32_t GetPriorFiltered(std::uint8_t lock, void* buffer) {
    return GetMovedFiltered(false, lock, buffer);
  }
  std::int32_t GetCurrentFiltered(std::uint8_t lock, void* buffer);
  std::int32_t GetFilteredRecordCount(std::int32_t& count);
  // Local filter items.
  TjzFilterListItem* AddExprFilter(const std::vector<std::uint8_t>& block);
  TjzFilterListItem* AddCallbackFilter();
  void RemoveFilterItem(TjzFilterListItem* item);
  void ActivateFilterItem(TjzFilterListItem* item);
  void FreeFilterItems();
  // The filter block of a text, fields looked up among the open cursor's.
  std::vector<std::uint8_t> ParseFilter(const std::string& text, TFilterOptions options);
  // A search through a temporary filter of the values, from the first record: the code of the
  // fetch of the first record that passes (0 when found); the dataset's own filters come back
  // whatever happens.
  std::int32_t LocateByFilter(const std::vector<TField*>& fields, const Variant& values,
                              TLocateOptions options);
  // Locate around a search that gives 0 when it found the record: scroll events and the resync.
  // The time-out codes 15444, 15445, 15457 and 15461 raise; any other code is "not found".
  bool LocateWith(const std::function<std::int32_t()>& search);
  // Lookup by Locate, back on the record it started on.
  Variant LookupByLocate(const std::string& key_fields, const Variant& key_values,
                         const std::string& result_fields);
  // The block-level description of a data field, for filters of key searches.
  TFilterFieldInfo FilterFieldOf(const TField* field) const;
  TField* FieldByNumber(int field_no) const;

  std::unique_ptr<TjzDataDictionary> dictionary_;
  TjzFieldDescs field_descs_;
  TjzBaseServerEngine* engine_ = nullptr;
  TjzHandle cursor_id_ = 0;
  int physical_length_ = 0;
  int rec_buf_size_ = 0;
  int calc_offset_ = 0;
  int bookmark_offset_ = 0;
  int flag_offset_ = 0;
  bool read_only_ = false;
  bool exclusive_ = false;
  TRecordBuffer filter_buffer_ = nullptr;
  TRecordBuffer old_record_ = nullptr;

 private:
  std::int32_t GetMovedFiltered(bool forward, std::uint8_t lock, void* buffer);
  void PostNewRecord(const void* record);
  TjzHandle tcCreateHandle();
  void AdjustStringFieldSizes();

  TjzTableProxy* proxy_;
  std::int32_t timeout_ = -1;
  std::uint32_t filter_timeout_ = 500;
  TjzFilterEvaluationType filter_eval_ = jzeServer;
  bool filter_resync_ = true;
  bool closing_proxy_ = false;
  bool blob_write_flag_ = false;
  bool local_filters_active_ = false;
  bool server_filter_active_ = false;
  std::vector<std::unique_ptr<TjzFilterListItem>> filter_items_;
  TjzFilterListItem* text_filter_item_ = nullptr;
  TjzFilterListItem* record_filter_item_ = nullptr;
  friend class TjzBlobStream;
  friend struct TjzDataSetTesting;            // engine/jzdb_testing.h
  std::vector<TjzBlobStream*> blob_streams_;  // live streams over this dataset's record
  bool lost_connection_ = false;
  bool reopen_after_loss_ = false;
  TBookmark reopen_bookmark_;
};

// A dataset over one server table: indexes by name or fields, key search, Locate and Lookup,
// ranges, master and detail, emptying.
class TjzBaseTable : public TjzDataSet {
 public:
  explicit TjzBaseTable(TComponent* owner);
  ~TjzBaseTable() override;

  // The index asked for; once open, the name of the index in use (empty when none was asked for).
  const std::string& IndexName() const { return index_name_; }
  void SetIndexName(const std::string& value);
  const std::string& IndexFieldNames() const { return index_field_names_; }
  void SetIndexFieldNames(const std::string& value);
  // Read on demand (IndexDefs().Update()), a closed table's through a cursor opened for it; out
  // of date at every open, a table name change and a property change.
  TIndexDefs& IndexDefs() { return index_defs_; }
  int IndexFieldCount() const { return index_field_count_; }
  // A change closes an open table first. Set by a database opened exclusively (read only), the table's
  // own setting cannot clear it, except while streaming.
  bool Exclusive() const { return exclusive_; }
  void SetExclusive(bool value);
  // An open table refuses (54557).
  bool ReadOnly() const { return read_only_; }
  void SetReadOnly(bool value);
  void SetTableName(const std::string& value) override;
  // Ignored after a lost connection; a property change makes the index definitions out of date.
  void DataEvent(TDataEvent event, std::intptr_t info) override;

  // Key search on the current index: true and positioned on the first record whose leading key
  // fields equal the values.
  bool FindKey(const std::vector<Variant>& values);
  bool Locate(const std::string& key_fields, const Variant& key_values, TLocateOptions options) override;
  // The result fields of the first record of the key values, read without moving the table:
  // no scroll events, the active record kept. Null when none is found.
  Variant Lookup(const std::string& key_fields, const Variant& key_values,
                 const std::string& result_fields) override;
  // The range of the current index from the start to the end values (leading key fields), both
  // bounds included; CancelRange removes it.
  void SetRange(const std::vector<Variant>& start_values, const std::vector<Variant>& end_values);
  void CancelRange();
  void EmptyTable();

  // Key editing: the set-key state, in which the current index's fields take the values of a
  // key (the search key, or the start or end of the range being prepared). SetKey and
  // SetRangeStart/End begin with an empty key, EditKey and EditRangeStart/End with the key as it
  // stands. Post (also through CheckBrowseMode) keeps the key, Cancel gives back the key as it
  // was at the start of the edit; either returns to browsing. Writing a field that is not in
  // the index raises 54564.
  void SetKey();
  void EditKey();
  void SetRangeStart();
  void SetRangeEnd();
  void EditRangeStart();
  void EditRangeEnd();
  // Goes to the first record of the search key's leading key fields; false (and the table
  // stays) when there is none.
  bool GotoKey();
  // Sends the prepared range when it differs from the server's, then goes to its first record.
  void ApplyRange();
  // Of the key being edited (the search key while browsing): how many leading key fields it
  // holds (0: the whole key), and whether, as a range bound, it leaves the key itself out.
  std::int32_t KeyFieldCount();
  void SetKeyFieldCount(std::int32_t count);
  bool KeyExclusive();
  void SetKeyExclusive(bool value);

  void Post() override;
  void Cancel() override;
  void SetFieldData(TField* field, const void* buffer) override;

  TDataSource* MasterSource() const { return master_link_.DataSource(); }
  void SetMasterSource(TDataSource* source);
  const std::string& MasterFields() const { return master_link_.FieldNames(); }
  void SetMasterFields(const std::string& value) { master_link_.SetFieldNames(value); }
  TDataSource* GetDataSource() const override { return master_link_.DataSource(); }
  std::int32_t GetCursorProps(TjzCursorProps& props) override;
  // The second server cursor of the table through which Locate searches fields that another
  // index holds (a clone of the table's cursor on that index), 0 when there is none. It is kept
  // for the next search on the same fields and case option, and closed when the range or the
  // filters change and with the table's cursor; a lost connection forgets it.
  TjzHandle HelperCursor() const { return helper_cursor_; }

 protected:
  TjzHandle OpenCursorHandle() override;
  void CloseCursorHandle(TjzHandle cursor) override;
  void ForgetCursor() override;
  bool GetActiveRecBuf(TRecordBuffer& buffer) override;
  int CursorBookmarkSize() override;
  void GetIndexInfo() override;
  void AllocKeyBuffers() override;
  void CheckMasterRange() override;
  void InternalClose() override;
  void UpdateIndexDefs() override;
  void DoOnNewRecord() override;
  bool GetIsIndexField(const TField* field) override;
  // The table's part: the helper cursor goes, as the filters it was cloned with have changed.
  void ActivateFilters() override;
  void DeactivateFilters() override;

 private:
  bool Streaming() const;
  std::uint8_t* KeyBuffer(int n) { return key_buffers_[static_cast<std::size_t>(n)].data(); }
  void InitKeyBuffer(int n);
  std::int32_t KeyFieldCount(int n);
  void SetKeyFieldCount(int n, std::int32_t count);
  std::uint8_t& KeyExclusive(int n);
  std::uint8_t& KeyModified(int n);
  // The values go into key buffer n through the current index's leading key fields, or, given
  // fields, through those (the key of the helper cursor's index).
  void SetKeyValues(int n, const std::vector<Variant>& values, const std::vector<TField*>* fields = nullptr);
  // The set-key state on key buffer n, cleared first or as it stands.
  void BeginKeyEdit(int n, bool clear);
  // Leaves the set-key state: the key kept (commit) or given back from the save copy.
  void EndKeyEdit(bool commit);
  // The key buffer that KeyFieldCount and KeyExclusive speak of.
  int EditedKey() const { return key_buffer_ >= 0 ? key_buffer_ : 0; }
  void CheckKeyIndex();
  void SwitchIndex(const std::string& name);
  void OpenIndex();
  std::string IndexNameForFields(const std::string& fields);
  bool IndexMatchesFields(const std::vector<TField*>& fields, bool case_insensitive) const;
  // Sends a changed range (buffers 1 and 2 against 3 and 4); false when nothing changed.
  bool ApplyKeyRange();
  // Takes the server's range off; false when there was none.
  bool ResetRange();
  void SendRange(const TjzRangeRecord* record);
  // The first record of key buffer n on the cursor (the table's own or the helper), read into
  // buffer when one is given.
  std::int32_t SearchKey(TjzHandle cursor, int n, std::int32_t partial_length, void* buffer);
  // With sync, a record found through the helper cursor becomes the table's own cursor's record;
  // a found record is read into buffer when one is given.
  std::int32_t LocateRecord(const std::string& key_fields, const Variant& key_values, TLocateOptions options,
                            bool sync, void* buffer);
  // The helper cursor for these fields and case option: the one kept when it was made for them,
  // else a new clone on the index of the fields (0 while a range is in force or when no index
  // has them as its leading fields with that case option).
  TjzHandle GetHelperCursor(const std::string& field_names, bool case_insensitive);
  void CloseHelperCursor();
  // Runs a change of the filters, then closes the helper cursor, also when the change raised.
  void ChangeFilters(const std::function<void()>& change);
  void MasterChanged();
  void MasterDisabled();
  void SetLinkRanges();

  TIndexDefs index_defs_;
  bool name_mode_ = false;
  std::string index_name_;
  std::string index_field_names_;
  int index_no_ = 0;
  int index_fields_[kMaxKeyFields] = {};
  int index_field_count_ = 0;
  bool case_insensitive_ = false;
  std::vector<std::vector<std::uint8_t>> key_buffers_;
  int key_buffer_ = -1;  // the key buffer field writes go to in the set-key state
  TjzTableRangeStack range_stack_;
  TMasterDataLink master_link_;
  TjzHandle helper_cursor_ = 0;
  int helper_index_no_ = 0;
  std::string helper_field_names_;
  bool helper_case_insensitive_ = false;
  bool helper_key_ = false;  // key fields are being written for the helper cursor's index
};

class TjzTable : public TjzBaseTable {
 public:
  explicit TjzTable(TComponent* owner) : TjzBaseTable(owner) {}
};

// ---------------------------------------------------------------------------------------------
// Queries

class TjzQuery;

// The SQL text with each parameter ":name" (or ':"a name"') made "?", in a copy; with
// create_params, a parameter of unknown type a name is added to params in order. Quoted parts
// (", ' and `, nested up to five deep) are left alone, "::" stays and makes no parameter, and a
// colon that ends the text, or opens a quoted name that never closes, is no parameter. The scan
// ends at a zero character.
std::string ParseSQL(const std::string& text, bool create_params, TParams* params);
// The error text of a statement's reply: a positive 32-bit length, then the text (ANSI page, given
// as UTF-8), never read past what the reply holds; empty when the reply has none.
std::string QueryErrorText(TMemoryStream& reply);

// The link of a query to its master: a change of the master's record runs the query again.
class TjzQueryDataLink : public TDetailDataLink {
 public:
  explicit TjzQueryDataLink(TjzQuery* query) : query_(query) {}
  TDataSet* GetDetailDataSet() override;

 protected:
  void ActiveChanged() override;
  void RecordChanged(TField* field) override;
  void CheckBrowseMode() override;

 private:
  TjzQuery* query_;
};

// A dataset over the result set of an SQL statement that the server prepares and runs. Its
// parameters travel bound, apart from the text, and never change what the statement does; a
// master data source may give their values. Its table name is made up (digits of the thread and
// the clock) so that it never names a server table. Read only: RequestLive stays False.
class TjzQuery : public TjzDataSet {
 public:
  explicit TjzQuery(TComponent* owner);
  ~TjzQuery() override;

  // The statement's lines. Assigning other lines closes and unprepares the query and reads its
  // parameters again, keeping the values of those whose names stay.
  const TStrings& SQL() const { return *sql_; }
  void SetSQL(const TStrings& lines);
  void SetSQLText(const std::string& text);
  const std::string& ProcessedSQL() const { return processed_sql_; }
  TParams& Params() { return params_; }
  // Takes the values of the parameters of the same names.
  void SetParams(const TParams& params) { params_.AssignValues(params); }
  std::uint16_t ParamCount() const { return static_cast<std::uint16_t>(params_.Count()); }
  bool ParamCheck() const { return param_check_; }
  void SetParamCheck(bool value) { param_check_ = value; }
  bool RequestLive() const { return false; }
  void SetRequestLive(bool) {}
  TjzHandle StmtHandle() const { return stmt_handle_; }
  bool Prepared() const { return prepared_; }
  // -1 until a statement without a result set has run.
  std::int32_t RowsAffected() const { return rows_affected_; }
  TDataSource* DataSource() const { return link_.DataSource(); }
  // Raises 54576 for a source that leads back to this query.
  void SetDataSource(TDataSource* source);
  TDataSource* GetDataSource() const override { return link_.DataSource(); }

  void Prepare() { SetPrepared(true); }
  void UnPrepare() { SetPrepared(false); }
  // Closes and unprepares.
  void Disconnect();
  bool Locate(const std::string& key_fields, const Variant& key_values, TLocateOptions options) override;
  Variant Lookup(const std::string& key_fields, const Variant& key_values,
                 const std::string& result_fields) override;
  void CloseFromProxy() override;
  // A lost connection took the server statement too: the query forgets it and is no longer
  // prepared; reopened, a query that was prepared is prepared again before it opens.
  void CloseAfterLoss() override;
  void ReopenAfterLoss() override;

 protected:
  TjzHandle OpenCursorHandle() override;
  // A result set's bookmark: no key, 24 bytes.
  int CursorBookmarkSize() override { return 24; }
  bool GetCanModify() override { return can_modify_; }

 private:
  friend class TjzQueryDataLink;
  void QueryChanged();
  void SetPrepared(bool value);
  void FreeStatement();
  void SetParamsFromMaster();
  void RefreshParams();
  // The descriptors and data of the parameters. Raises for a parameter of no engine type, a value
  // that does not convert, or a block whose offsets would pass 65535.
  void BuildParamDescs(std::vector<std::uint8_t>& descriptors, std::vector<std::uint8_t>& data);

  std::unique_ptr<TStringList> sql_;
  TParams params_;
  std::string processed_sql_;
  bool param_check_ = true;
  bool prepared_ = false;
  bool can_modify_ = false;
  bool destroying_ = false;
  bool reprepare_after_loss_ = false;
  std::int32_t rows_affected_ = -1;
  TjzHandle stmt_handle_ = 0;
  TjzQueryDataLink link_;
};

// Unit start-up and exit, called from InitializeUnits / FinalizeUnits only.
namespace unit_jzdb {
// ClientList, then the "[automatic]" client and session, both default.
void Initialize();
// Frees the default session and client, then ClientList.
void Finalize();
}  // namespace unit_jzdb
