// Queries: the SQL text and its parameters, the server statement (prepare, parameters, run), the
// result set opened as the dataset's cursor, the master link, Locate and Lookup.

#include <cstring>
#include <optional>
#include <string>

#include "engine/jzdb.h"
#include "engine/jzdbbase.h"
#include "engine/jzllexcp.h"
#include "platform/bytes.h"
#include "platform/codepage.h"
#include "platform/threads.h"
#include "platform/tick.h"

namespace {

constexpr int kParamDescriptorSize = 40;
// The descriptors' offsets and sizes are 16-bit.
constexpr std::size_t kMaxParamData = 0xFFFF;

bool IsQuote(char c) {
  return c == '"' || c == '\'' || c == '`';
}

bool EndsName(char c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case ')':
    case ',':
    case ';':
    case '<':
    case '=':
    case '>':
    case '\0':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string QueryErrorText(TMemoryStream& reply) {
  if (reply.Size() < 4) return {};
  const auto* p = static_cast<const std::uint8_t*>(reply.Memory());
  const std::int32_t length = jzbytes::GetI32(p);
  if (length <= 0) return {};
  const std::size_t n =
      std::min<std::size_t>(static_cast<std::size_t>(length), static_cast<std::size_t>(reply.Size() - 4));
  const std::string ansi(reinterpret_cast<const char*>(p + 4), n);
  return CodePageToUtf8(ansi).value_or(ansi);
}

namespace {

// A non-zero result of a statement step: with the server's text the query's own error, else the
// engine's.
void CheckStatementResult(const TComponent* query, std::int32_t code, TMemoryStream& reply,
                          std::int32_t error) {
  if (code == 0) return;
  const std::string text = QueryErrorText(reply);
  if (!text.empty()) RaiseDBErrorFmt(query, error, {std::string("\r\n"), text});
  CheckResult(code);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The SQL text

std::string ParseSQL(const std::string& text, bool create_params, TParams* params) {
  std::string result = text;
  if (result.empty()) return result;
  constexpr int kMaxQuoteDepth = 5;
  char open[kMaxQuoteDepth] = {};
  int depth = 0;
  std::size_t i = 0;
  while (i < result.size() && result[i] != '\0') {
    const char c = result[i];
    if (depth > 0) {
      // Inside quotes: the innermost quote closes its part; another kind opens a nested one.
      if (IsQuote(c)) {
        if (c == open[depth - 1]) {
          --depth;
        } else if (depth < kMaxQuoteDepth) {
          open[depth++] = c;
        }
      }
      ++i;
      continue;
    }
    if (IsQuote(c)) {
      open[depth++] = c;
      ++i;
      continue;
    }
    if (c != ':') {
      ++i;
      continue;
    }
    if (i + 1 < result.size() && result[i + 1] == ':') {
      i += 2;
      continue;
    }
    // A colon at the end of the text is no parameter.
    if (i + 1 >= result.size() || result[i + 1] == '\0') break;
    const std::size_t start = i + 1;
    std::size_t end;
    std::string name;
    if (result[start] == '"') {
      const std::size_t close = result.find('"', start + 1);
      // A quoted name that never closes is no parameter; the text stays as it is.
      if (close == std::string::npos) break;
      name = result.substr(start + 1, close - start - 1);
      end = close + 1;
    } else {
      // The character after the colon always belongs to the name.
      end = start + 1;
      while (end < result.size() && !EndsName(result[end])) ++end;
      name = result.substr(start, end - start);
    }
    if (create_params && params != nullptr) params->CreateParam(ftUnknown, name);
    result.replace(i, end - i, "?");
    ++i;
  }
  return result;
}

// ---------------------------------------------------------------------------------------------
// The master link

TDataSet* TjzQueryDataLink::GetDetailDataSet() {
  return query_;
}

void TjzQueryDataLink::ActiveChanged() {
  if (query_->Active()) query_->RefreshParams();
}

void TjzQueryDataLink::RecordChanged(TField* field) {
  if (field == nullptr && query_->Active()) query_->RefreshParams();
}

void TjzQueryDataLink::CheckBrowseMode() {
  if (query_->Active()) query_->CheckBrowseMode();
}

// ---------------------------------------------------------------------------------------------
// The query

TjzQuery::TjzQuery(TComponent* owner)
    : TjzDataSet(owner), sql_(std::make_unique<TStringList>()), link_(this) {
  // A name no server table has: the thread's and the clock's digits.
  SetTableName(std::to_string(GetCurrentThreadId()) + std::to_string(GetTickCount()));
}

TjzQuery::~TjzQuery() {
  destroying_ = true;
  try {
    Disconnect();
  } catch (...) {
    // A query that goes cannot report; its server statement and cursor go with its client.
  }
}

void TjzQuery::SetSQL(const TStrings& lines) {
  if (lines.Text() == sql_->Text()) return;
  Disconnect();
  sql_->Assign(&lines);
  QueryChanged();
}

void TjzQuery::SetSQLText(const std::string& text) {
  TStringList lines;
  lines.SetText(text);
  SetSQL(lines);
}

void TjzQuery::QueryChanged() {
  const std::string text = sql_->Text();
  if (HasState(csReading)) {
    processed_sql_ = ParseSQL(text, false, nullptr);
    return;
  }
  Disconnect();
  if (param_check_ || HasState(csDesigning)) {
    TParams fresh;
    processed_sql_ = ParseSQL(text, true, &fresh);
    fresh.AssignValues(params_);
    params_ = std::move(fresh);
  } else {
    processed_sql_ = text;
  }
  DataEvent(dePropertyChange, 0);
}

void TjzQuery::SetDataSource(TDataSource* source) {
  if (source != nullptr && IsLinkedTo(source))
    RaiseDBErrorFmt(this, kErrorCircularDataLink, {source->Name()});
  link_.SetDataSource(source);
}

void TjzQuery::Disconnect() {
  Close();
  UnPrepare();
}

void TjzQuery::CloseFromProxy() {
  TjzDataSet::CloseFromProxy();
  UnPrepare();
}

void TjzQuery::FreeStatement() {
  if (stmt_handle_ == 0) return;
  TjzBaseServerEngine* engine = GetServerEngine();
  const std::int32_t code = engine != nullptr ? engine->FreeSQLStatement(stmt_handle_) : 0;
  stmt_handle_ = 0;
  if (!destroying_) CheckResult(code);
}

void TjzQuery::SetPrepared(bool value) {
  if (IsCursorOpen()) RaiseDBError(this, kErrorQueryMustBeClosed);
  if (value == prepared_) return;
  if (value) {
    CheckDatabase(true);
    rows_affected_ = -1;
    can_modify_ = false;
    if (processed_sql_.empty()) RaiseDBError(this, kErrorNoStatement);
    // The server reads the text in the ANSI page, as it holds its names.
    const std::optional<std::string> text = Utf8ToCodePage(processed_sql_);
    if (!text) DatabaseError("The SQL text holds a character the server's code page lacks", this);
    TjzBaseServerEngine* engine = GetServerEngine();
    CheckResult(engine->AllocSQLStatement(0, GetDatabase()->GetDatabaseHandle(), GetEffectiveTimeout(),
                                          stmt_handle_));
    try {
      TMemoryStream reply;
      const std::int32_t code = engine->PrepareSQL(stmt_handle_, *text, &reply);
      CheckStatementResult(this, code, reply, kErrorQueryPrepare);
    } catch (...) {
      // A failed prepare leaves no statement behind.
      try {
        FreeStatement();
      } catch (...) {
        // The prepare's own error is the one to report; the statement goes with its client.
      }
      throw;
    }
  } else {
    FreeStatement();
  }
  prepared_ = value;
}

void TjzQuery::SetParamsFromMaster() {
  TDataSet* master = DataSource() != nullptr ? DataSource()->DataSet() : nullptr;
  if (master == nullptr) return;
  master->FieldDefs().Update();
  for (int i = 0; i < params_.Count(); ++i) {
    TParam* param = params_.Items(i);
    if (param->Bound()) continue;
    TField* field = master->FieldByName(param->Name());
    param->SetDataType(field->DataType());
    param->SetValue(field->Value());
    param->SetBound(false);
  }
}

void TjzQuery::RefreshParams() {
  DisableControls();
  std::exception_ptr failed;
  try {
    TDataSet* master = DataSource() != nullptr ? DataSource()->DataSet() : nullptr;
    if (master != nullptr && master->Active() && master->State() != dsSetKey) {
      Close();
      Open();
    }
  } catch (...) {
    failed = std::current_exception();
  }
  EnableControls();
  if (failed) std::rethrow_exception(failed);
}

void TjzQuery::BuildParamDescs(std::vector<std::uint8_t>& descriptors, std::vector<std::uint8_t>& data) {
  const int count = params_.Count();
  descriptors.assign(static_cast<std::size_t>(count) * kParamDescriptorSize, 0);
  struct Planned {
    EngineType type;
    std::size_t offset = 0, size = 0;
  };
  std::vector<Planned> plan(static_cast<std::size_t>(count));
  std::size_t total = 0;
  for (int i = 0; i < count; ++i) {
    const TParam* param = params_.Items(i);
    Planned& p = plan[static_cast<std::size_t>(i)];
    p.type = MapClientFieldType(param->DataType(), param->GetDataSize());
    if (p.type.Type == kNoEngineType)
      DatabaseErrorFmt("Parameter '%s' has a type the server cannot take", {param->Name()}, this);
    const bool blob = p.type.Type >= kFieldBlob && p.type.Type <= kFieldTypedBinary;
    // A NULL travels as a value of no bytes.
    p.size = param->IsNull() ? 0 : static_cast<std::size_t>(blob ? param->GetDataSize() : p.type.Size);
    p.offset = total;
    total += p.size;
    // Offsets and sizes are 16-bit: a block that would pass them is refused, never wrapped.
    if (total > kMaxParamData)
      DatabaseErrorFmt("The parameters of the query need more than %d bytes",
                       {static_cast<int>(kMaxParamData)}, this);
    std::uint8_t* d = descriptors.data() + static_cast<std::size_t>(i) * kParamDescriptorSize;
    jzbytes::PutU16(d, static_cast<std::uint16_t>(i + 1));
    const std::string name = Utf8ToCodePage(param->Name()).value_or(std::string()).substr(0, 31);
    d[2] = static_cast<std::uint8_t>(name.size());
    std::memcpy(d + 3, name.data(), name.size());
    d[34] = static_cast<std::uint8_t>(p.type.Type);
    jzbytes::PutU16(d + 36, static_cast<std::uint16_t>(p.offset));
    jzbytes::PutU16(d + 38, static_cast<std::uint16_t>(p.size));
  }
  data.assign(total, 0);
  for (int i = 0; i < count; ++i) {
    const TParam* param = params_.Items(i);
    const Planned& p = plan[static_cast<std::size_t>(i)];
    if (p.size == 0) continue;
    std::vector<std::uint8_t> client(static_cast<std::size_t>(std::max(param->GetDataSize(), 1)), 0);
    param->GetData(client.data());
    if (p.type.Type >= kFieldBlob && p.type.Type <= kFieldTypedBinary) {
      std::memcpy(data.data() + p.offset, client.data(), p.size);
    } else if (!ConvertFromClientFormat(p.type.Type, static_cast<int>(p.size), client.data(),
                                        static_cast<int>(client.size()), data.data() + p.offset)) {
      DatabaseErrorFmt("The value of parameter '%s' does not fit its type", {param->Name()}, this);
    }
  }
}

TjzHandle TjzQuery::OpenCursorHandle() {
  if (sql_->Count() == 0 || Trim(sql_->Text()).empty()) RaiseDBError(this, kErrorNoStatement);
  Prepare();
  SetParamsFromMaster();
  TjzBaseServerEngine* engine = GetServerEngine();
  if (params_.Count() > 0) {
    std::vector<std::uint8_t> descriptors, data;
    BuildParamDescs(descriptors, data);
    TMemoryStream reply;
    const std::int32_t code =
        engine->SetSQLParams(stmt_handle_, params_.Count(), descriptors.data(), data.data(),
                             static_cast<std::int32_t>(data.size()), &reply);
    CheckStatementResult(this, code, reply, kErrorQuerySetParameters);
  }
  TMemoryStream reply;
  TjzHandle cursor = 0;
  const std::int32_t code = engine->ExecSQL(stmt_handle_, RequestLive() ? 1 : 0, cursor, &reply);
  CheckStatementResult(this, code, reply, kErrorQueryExecute);
  can_modify_ = false;
  // The reply: the cursor id, then the result's dictionary, can-modify and a word not used; or,
  // without a result set, the rows affected and a word not used.
  reply.SetPosition(4);
  if (cursor != 0) {
    dictionary_->ReadFromStream(reply);
    std::uint8_t flag = 0;
    reply.ReadBuffer(&flag, 1);
    if (RequestLive()) can_modify_ = flag != 0;
  } else {
    std::uint8_t rows[4] = {};
    if (reply.Size() >= 8) {
      reply.ReadBuffer(rows, 4);
      rows_affected_ = jzbytes::GetI32(rows);
    }
  }
  field_descs_.Build(*dictionary_);
  return cursor;
}

// ---------------------------------------------------------------------------------------------
// Locate and Lookup: a temporary filter of the values, searched from the first record (a result
// set has no index to search).

bool TjzQuery::Locate(const std::string& key_fields, const Variant& key_values, TLocateOptions options) {
  return LocateWith([&] {
    std::vector<TField*> fields;
    GetFieldList(fields, key_fields);
    UpdateCursorPos();
    CursorPosChanged();
    return LocateByFilter(fields, key_values, options);
  });
}

Variant TjzQuery::Lookup(const std::string& key_fields, const Variant& key_values,
                         const std::string& result_fields) {
  return LookupByLocate(key_fields, key_values, result_fields);
}
