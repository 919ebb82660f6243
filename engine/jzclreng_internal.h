#pragma once
// What the files of the remote server engine share among themselves (jzclreng.cpp and its
// jzclreng_<part>.cpp); nothing outside the unit includes this.

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <type_traits>

#include "classlib/streams.h"
#include "engine/jzclreng.h"
#include "engine/jzdbbase.h"
#include "engine/jzlldict.h"
#include "engine/jzllexcp.h"

namespace jzclreng_internal {

// The most bytes one batch of records may carry.
inline constexpr std::int32_t kMaxBatchBytes = 65500;
// A result-set cursor's bookmark, and the part of every bookmark that follows the key.
inline constexpr std::int32_t kBookmarkBase = 24;
// The filter block sent when a cursor gets no expression: five 16-bit words 2, 10, 0, 0, 0.
inline constexpr std::uint8_t kEmptyFilterBlock[10] = {2, 0, 10, 0, 0, 0, 0, 0, 0, 0};
inline constexpr int kMinFilterBlock = 10;
inline constexpr int kAliasPathMax = 219;

inline TjzRecordValues Req(std::int32_t msg_id) {
  return TjzRecordValues(FindMessageLayout(msg_id)->request);
}
inline TjzRecordValues Rep(std::int32_t msg_id) {
  return TjzRecordValues(FindMessageLayout(msg_id)->reply);
}

inline std::int32_t NonZero(std::int32_t code) {
  return code != 0 ? code : kErrorTransport;
}

// Runs an operation's body and turns what it raises into a result code: an engine exception
// gives its code, any other exception a transport error, so that a failure never reads as
// success. Assertion failures are faults of the caller's code and pass on.
template <class F>
std::int32_t Guarded(F&& body) {
  try {
    return body();
  } catch (const EAssertionFailed&) {
    throw;
  } catch (const EjzException& e) {
    return NonZero(e.ErrorCode());
  } catch (const EjzDatabaseError& e) {
    return NonZero(e.ErrorCode());
  } catch (const EjzServerComponentError& e) {
    return NonZero(e.ErrorCode());
  } catch (const Exception&) {
    return kErrorTransport;
  } catch (const std::bad_alloc&) {
    return kErrorTransport;
  }
}

inline void Erase(std::vector<TjzHandle>& list, TjzHandle handle) {
  list.erase(std::remove(list.begin(), list.end(), handle), list.end());
}

inline TjzRecord BytesOf(const void* data, std::int64_t n) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  return n > 0 ? TjzRecord(p, p + n) : TjzRecord();
}

// Copies a record-sized reply into the caller's buffer: a reply shorter than the buffer's size
// is refused rather than copied in part.
inline std::int32_t CopyReply(const TjzRecord& reply, void* buffer, std::int32_t size) {
  if (buffer == nullptr || size <= 0) return 0;
  if (reply.size() < static_cast<std::size_t>(size)) return kErrorNotApplicable;
  std::memcpy(buffer, reply.data(), static_cast<std::size_t>(size));
  return 0;
}

inline TjzRecord DictionaryBytes(TjzDataDictionary& dictionary) {
  TMemoryStream stream;
  dictionary.WriteToStream(stream);
  return BytesOf(stream.Memory(), stream.Size());
}

// Reads a dictionary stream's bytes into the dictionary.
inline void ReadDictionary(TjzDataDictionary& dictionary, const TjzRecord& bytes) {
  TMemoryStream stream;
  if (!bytes.empty()) stream.WriteBuffer(bytes.data(), static_cast<std::int32_t>(bytes.size()));
  stream.SetPosition(0);
  dictionary.ReadFromStream(stream);
}

}  // namespace jzclreng_internal

// Members that every part instantiates: the registry's look-up and the operations' common shape.

template <class T>
std::shared_ptr<T> TJZRemoteServerEngine::Find(TjzHandle handle) const {
  if (handle == kNilHandle) return nullptr;
  std::shared_lock lock(registry_lock_);
  const auto it = registry_.find(handle);
  if (it == registry_.end() || it->second->Kind() != T::kKind) return nullptr;
  return std::static_pointer_cast<T>(it->second);
}

template <class P, class Build, class Read>
std::int32_t TJZRemoteServerEngine::Operate(TjzHandle handle, std::int32_t msg_id, Build&& build,
                                            Read&& read) {
  const auto proxy = Find<P>(handle);
  if (proxy == nullptr) return kErrorInvalidHandle;
  TJZProxyClient* link;
  if constexpr (std::is_same_v<P, TJZProxyClient>) {
    link = proxy.get();
  } else {
    link = proxy->client_.get();
  }
  std::lock_guard lock(link->request_lock_);
  TjzRecordValues request = jzclreng_internal::Req(msg_id);
  if constexpr (std::is_same_v<P, TJZProxyDatabase>) request.Set("database id", proxy->ServerID());
  if constexpr (std::is_same_v<P, TJZProxyCursor>) request.Set("cursor id", proxy->ServerID());
  if constexpr (std::is_same_v<std::invoke_result_t<Build, P&, TjzRecordValues&>, void>) {
    build(*proxy, request);
  } else if (const std::int32_t code = build(*proxy, request); code != 0) {
    return code;
  }
  const auto result = [](auto&& step) -> std::int32_t {
    if constexpr (std::is_same_v<decltype(step()), void>) {
      step();
      return 0;
    } else {
      return step();
    }
  };
  if constexpr (std::is_invocable_v<Read, P&, TjzRecordValues&>) {
    TjzRecordValues reply = jzclreng_internal::Rep(msg_id);
    const std::int32_t code = Send(*link, msg_id, proxy->Timeout(), request, &reply);
    if (code != 0) return code;
    return result([&] { return read(*proxy, reply); });
  } else if constexpr (std::is_invocable_v<Read, P&>) {
    const std::int32_t code = Send(*link, msg_id, proxy->Timeout(), request);
    if (code != 0) return code;
    return result([&] { return read(*proxy); });
  } else {
    return Send(*link, msg_id, proxy->Timeout(), request);
  }
}
