/*
 * Defines the plain data structs exchanged with etcd, each holding its values as ordinary members
 * and a macro that ties every member to its wire number and wire type for the codec. Nested
 * messages are std::optional, so that an absent one differs from an empty one, and repeated fields
 * are vectors. Plain members start at their zero value, which is also what proto3 means by a field
 * that was not sent. Larger messages are built from smaller ones: a transaction wraps range, put
 * and delete requests, and watch responses carry events that carry key-values. A member can be
 * renamed freely, but its number and wire type must stay as the server knows them.
 */
#pragma once
// The messages of the etcd v3 API used by this client (key-value, lease,
// watch and election services), with the field numbers of the published
// protocol. Only the fields this system reads or writes are declared; the
// decoder skips the others.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/proto/codec.hpp"

namespace nusk::platform::etcd {

// The revision counts changes of the whole store, not of one key. A range answered at revision 40
// can be followed by a watch starting at 41 without a gap or a repeat.
struct ResponseHeader {
  uint64_t cluster_id = 0;
  uint64_t member_id = 0;
  int64_t revision = 0;
  uint64_t raft_term = 0;
  NUSK_PROTO_MESSAGE(ResponseHeader, NUSK_PROTO_FIELD(1, cluster_id, UInt64),
                     NUSK_PROTO_FIELD(2, member_id, UInt64), NUSK_PROTO_FIELD(3, revision, Int64),
                     NUSK_PROTO_FIELD(4, raft_term, UInt64));
};

// A key created at revision 10 and put once more at 14 has create_revision 10, mod_revision 14 and
// version 2. Deleting it and putting it again starts a new life with version 1 and a new
// create_revision. A lease of 0 means the key is bound to none.
struct KeyValue {
  std::string key;
  int64_t create_revision = 0;
  int64_t mod_revision = 0;
  int64_t version = 0;
  std::string value;
  int64_t lease = 0;
  NUSK_PROTO_MESSAGE(KeyValue, NUSK_PROTO_FIELD(1, key, Bytes), NUSK_PROTO_FIELD(2, create_revision, Int64),
                     NUSK_PROTO_FIELD(3, mod_revision, Int64), NUSK_PROTO_FIELD(4, version, Int64),
                     NUSK_PROTO_FIELD(5, value, Bytes), NUSK_PROTO_FIELD(6, lease, Int64));
};

enum class EventType : int32_t { Put = 0, Delete = 1 };

// For a Delete, kv holds the key and the revision of the deletion but no value; the old value
// comes in prev_kv, and only if the watch asked for it.
struct Event {
  EventType type = EventType::Put;
  std::optional<KeyValue> kv;
  std::optional<KeyValue> prev_kv;
  NUSK_PROTO_MESSAGE(Event, NUSK_PROTO_FIELD(1, type, Enum), NUSK_PROTO_FIELD(2, kv, Message),
                     NUSK_PROTO_FIELD(3, prev_kv, Message));
};

// ---- KV

enum class SortOrder : int32_t { None = 0, Ascend = 1, Descend = 2 };
enum class SortTarget : int32_t { Key = 0, Version = 1, Create = 2, Mod = 3, Value = 4 };

// Selects the half-open range [key, range_end); an empty range_end means just the one key. The
// prefix "a/" is read with range_end "a0", since '0' is the byte after '/'. A limit of 0 means no
// limit and a revision of 0 the newest state.
struct RangeRequest {
  std::string key;
  std::string range_end;
  int64_t limit = 0;
  int64_t revision = 0;
  SortOrder sort_order = SortOrder::None;
  SortTarget sort_target = SortTarget::Key;
  // When set, the contacted member answers from its own data without consulting the others, so the
  // result may be stale.
  bool serializable = false;
  bool keys_only = false;
  bool count_only = false;
  NUSK_PROTO_MESSAGE(RangeRequest, NUSK_PROTO_FIELD(1, key, Bytes), NUSK_PROTO_FIELD(2, range_end, Bytes),
                     NUSK_PROTO_FIELD(3, limit, Int64), NUSK_PROTO_FIELD(4, revision, Int64),
                     NUSK_PROTO_FIELD(5, sort_order, Enum), NUSK_PROTO_FIELD(6, sort_target, Enum),
                     NUSK_PROTO_FIELD(7, serializable, Bool), NUSK_PROTO_FIELD(8, keys_only, Bool),
                     NUSK_PROTO_FIELD(9, count_only, Bool));
};

// With 25 matching keys and a limit of 10, kvs has 10 entries, more is true and count is 25: count
// ignores the limit.
struct RangeResponse {
  std::optional<ResponseHeader> header;
  std::vector<KeyValue> kvs;
  bool more = false;
  int64_t count = 0;
  NUSK_PROTO_MESSAGE(RangeResponse, NUSK_PROTO_FIELD(1, header, Message), NUSK_PROTO_FIELD(2, kvs, Message),
                     NUSK_PROTO_FIELD(3, more, Bool), NUSK_PROTO_FIELD(4, count, Int64));
};

// A put with lease 0 also detaches the key from the lease it had, unless ignore_lease is set. The
// ignore flags keep the stored value or lease and need the key to exist already.
struct PutRequest {
  std::string key;
  std::string value;
  int64_t lease = 0;
  bool prev_kv = false;
  bool ignore_value = false;
  bool ignore_lease = false;
  NUSK_PROTO_MESSAGE(PutRequest, NUSK_PROTO_FIELD(1, key, Bytes), NUSK_PROTO_FIELD(2, value, Bytes),
                     NUSK_PROTO_FIELD(3, lease, Int64), NUSK_PROTO_FIELD(4, prev_kv, Bool),
                     NUSK_PROTO_FIELD(5, ignore_value, Bool), NUSK_PROTO_FIELD(6, ignore_lease, Bool));
};

struct PutResponse {
  std::optional<ResponseHeader> header;
  std::optional<KeyValue> prev_kv;
  NUSK_PROTO_MESSAGE(PutResponse, NUSK_PROTO_FIELD(1, header, Message),
                     NUSK_PROTO_FIELD(2, prev_kv, Message));
};

// Uses the same range rules as RangeRequest, so an empty range_end deletes at most one key.
struct DeleteRangeRequest {
  std::string key;
  std::string range_end;
  bool prev_kv = false;
  NUSK_PROTO_MESSAGE(DeleteRangeRequest, NUSK_PROTO_FIELD(1, key, Bytes),
                     NUSK_PROTO_FIELD(2, range_end, Bytes), NUSK_PROTO_FIELD(3, prev_kv, Bool));
};

// Matching no key is not an error: deleted is then 0. prev_kvs is filled only when the request set
// prev_kv.
struct DeleteRangeResponse {
  std::optional<ResponseHeader> header;
  int64_t deleted = 0;
  std::vector<KeyValue> prev_kvs;
  NUSK_PROTO_MESSAGE(DeleteRangeResponse, NUSK_PROTO_FIELD(1, header, Message),
                     NUSK_PROTO_FIELD(2, deleted, Int64), NUSK_PROTO_FIELD(3, prev_kvs, Message));
};

// A transaction of the KV service: the requests of `success` when every
// compare holds, else those of `failure`. Only what deleting a key under a
// condition needs is declared.
enum class CompareResult : int32_t { Equal = 0, Greater = 1, Less = 2, NotEqual = 3 };
enum class CompareTarget : int32_t { Version = 0, Create = 1, Mod = 2, Value = 3, Lease = 4 };

// One condition on one key. Target Mod with result Equal and mod_revision 14 holds until the key
// is next written or deleted, which makes a later step in the same transaction conditional on
// nothing having changed.
struct Compare {
  // The stored value stands on the left: Greater holds when the key's value exceeds the operand
  // given here.
  CompareResult result = CompareResult::Equal;
  CompareTarget target = CompareTarget::Version;
  std::string key;
  // One of them, by `target`.
  std::optional<int64_t> version;
  // Optional so that 0 can be given as an operand: a create_revision equal to 0 is the test for a
  // key that does not exist.
  std::optional<int64_t> create_revision;
  std::optional<int64_t> mod_revision;
  std::optional<std::string> value;
  NUSK_PROTO_MESSAGE(Compare, NUSK_PROTO_FIELD(1, result, Enum), NUSK_PROTO_FIELD(2, target, Enum),
                     NUSK_PROTO_FIELD(3, key, Bytes), NUSK_PROTO_FIELD(4, version, Int64),
                     NUSK_PROTO_FIELD(5, create_revision, Int64), NUSK_PROTO_FIELD(6, mod_revision, Int64),
                     NUSK_PROTO_FIELD(7, value, Bytes));
};

// One step of a transaction; the protocol allows a single member to be set, as these share a
// oneof.
struct RequestOp {
  std::optional<RangeRequest> request_range;
  std::optional<PutRequest> request_put;
  std::optional<DeleteRangeRequest> request_delete_range;
  NUSK_PROTO_MESSAGE(RequestOp, NUSK_PROTO_FIELD(1, request_range, Message),
                     NUSK_PROTO_FIELD(2, request_put, Message),
                     NUSK_PROTO_FIELD(3, request_delete_range, Message));
};

// The member that is set matches the kind of the RequestOp it answers.
struct ResponseOp {
  std::optional<RangeResponse> response_range;
  std::optional<PutResponse> response_put;
  std::optional<DeleteRangeResponse> response_delete_range;
  NUSK_PROTO_MESSAGE(ResponseOp, NUSK_PROTO_FIELD(1, response_range, Message),
                     NUSK_PROTO_FIELD(2, response_put, Message),
                     NUSK_PROTO_FIELD(3, response_delete_range, Message));
};

// An empty compare list counts as holding, so the success branch runs. The steps of the chosen
// branch apply atomically.
struct TxnRequest {
  std::vector<Compare> compare;
  std::vector<RequestOp> success;
  std::vector<RequestOp> failure;
  NUSK_PROTO_MESSAGE(TxnRequest, NUSK_PROTO_FIELD(1, compare, Message), NUSK_PROTO_FIELD(2, success, Message),
                     NUSK_PROTO_FIELD(3, failure, Message));
};

// succeeded being false is not a failed call: it says that the failure branch ran. responses
// follows the order of the requests in the branch that ran.
struct TxnResponse {
  std::optional<ResponseHeader> header;
  bool succeeded = false;
  std::vector<ResponseOp> responses;
  NUSK_PROTO_MESSAGE(TxnResponse, NUSK_PROTO_FIELD(1, header, Message), NUSK_PROTO_FIELD(2, succeeded, Bool),
                     NUSK_PROTO_FIELD(3, responses, Message));
};

// ---- Watch

enum class WatchFilter : int32_t { NoPut = 0, NoDelete = 1 };

// A start_revision of 0 watches from now on; to resume after having handled revision 40, give 41.
// With watch_id 0 the server picks the id.
struct WatchCreateRequest {
  std::string key;
  std::string range_end;
  int64_t start_revision = 0;
  bool progress_notify = false;
  // Filters name what to leave out: a watcher interested only in deletions sets NoPut.
  std::vector<WatchFilter> filters;
  bool prev_kv = false;
  int64_t watch_id = 0;
  bool fragment = false;
  NUSK_PROTO_MESSAGE(WatchCreateRequest, NUSK_PROTO_FIELD(1, key, Bytes),
                     NUSK_PROTO_FIELD(2, range_end, Bytes), NUSK_PROTO_FIELD(3, start_revision, Int64),
                     NUSK_PROTO_FIELD(4, progress_notify, Bool), NUSK_PROTO_FIELD(5, filters, Enum),
                     NUSK_PROTO_FIELD(6, prev_kv, Bool), NUSK_PROTO_FIELD(7, watch_id, Int64),
                     NUSK_PROTO_FIELD(8, fragment, Bool));
};

struct WatchCancelRequest {
  int64_t watch_id = 0;
  NUSK_PROTO_MESSAGE(WatchCancelRequest, NUSK_PROTO_FIELD(1, watch_id, Int64));
};

// One of the three requests is set. The progress request is an empty
// message, kept as its (empty) encoded bytes.
struct WatchRequest {
  std::optional<WatchCreateRequest> create_request;
  std::optional<WatchCancelRequest> cancel_request;
  // Being set is the whole request, and the string stays empty; a plain string could not tell that
  // from no request.
  std::optional<std::string> progress_request;
  NUSK_PROTO_MESSAGE(WatchRequest, NUSK_PROTO_FIELD(1, create_request, Message),
                     NUSK_PROTO_FIELD(2, cancel_request, Message),
                     NUSK_PROTO_FIELD(3, progress_request, Bytes));
};

// One stream can carry several watches, told apart by watch_id. A response may have no events, for
// instance when it confirms creation or reports progress.
struct WatchResponse {
  std::optional<ResponseHeader> header;
  int64_t watch_id = 0;
  bool created = false;
  bool canceled = false;
  // Non-zero when the watch was cancelled because its start revision had been compacted away.
  // Resuming from the old revision would fail again, so the keys have to be read afresh.
  int64_t compact_revision = 0;
  std::string cancel_reason;
  bool fragment = false;
  std::vector<Event> events;
  // The events have number 11, not 8: numbers follow the protocol and must not be closed up.
  NUSK_PROTO_MESSAGE(WatchResponse, NUSK_PROTO_FIELD(1, header, Message),
                     NUSK_PROTO_FIELD(2, watch_id, Int64), NUSK_PROTO_FIELD(3, created, Bool),
                     NUSK_PROTO_FIELD(4, canceled, Bool), NUSK_PROTO_FIELD(5, compact_revision, Int64),
                     NUSK_PROTO_FIELD(6, cancel_reason, String), NUSK_PROTO_FIELD(7, fragment, Bool),
                     NUSK_PROTO_FIELD(11, events, Message));
};

// ---- Lease

struct LeaseGrantRequest {
  // In seconds, and a request only: the server may grant another value, returned in
  // LeaseGrantResponse.
  int64_t ttl = 0;
  // 0 lets the server choose the id.
  int64_t id = 0;
  NUSK_PROTO_MESSAGE(LeaseGrantRequest, NUSK_PROTO_FIELD(1, ttl, Int64), NUSK_PROTO_FIELD(2, id, Int64));
};

struct LeaseGrantResponse {
  std::optional<ResponseHeader> header;
  int64_t id = 0;
  int64_t ttl = 0;
  std::string error;
  NUSK_PROTO_MESSAGE(LeaseGrantResponse, NUSK_PROTO_FIELD(1, header, Message), NUSK_PROTO_FIELD(2, id, Int64),
                     NUSK_PROTO_FIELD(3, ttl, Int64), NUSK_PROTO_FIELD(4, error, String));
};

// Revoking a lease also deletes the keys attached to it.
struct LeaseRevokeRequest {
  int64_t id = 0;
  NUSK_PROTO_MESSAGE(LeaseRevokeRequest, NUSK_PROTO_FIELD(1, id, Int64));
};

struct LeaseRevokeResponse {
  std::optional<ResponseHeader> header;
  NUSK_PROTO_MESSAGE(LeaseRevokeResponse, NUSK_PROTO_FIELD(1, header, Message));
};

struct LeaseKeepAliveRequest {
  int64_t id = 0;
  NUSK_PROTO_MESSAGE(LeaseKeepAliveRequest, NUSK_PROTO_FIELD(1, id, Int64));
};

// A ttl of 0 means the lease has expired or is unknown, so its keys are gone and a new lease is
// needed.
struct LeaseKeepAliveResponse {
  std::optional<ResponseHeader> header;
  int64_t id = 0;
  int64_t ttl = 0;
  NUSK_PROTO_MESSAGE(LeaseKeepAliveResponse, NUSK_PROTO_FIELD(1, header, Message),
                     NUSK_PROTO_FIELD(2, id, Int64), NUSK_PROTO_FIELD(3, ttl, Int64));
};

// ---- Election

struct LeaderKey {
  // Identifies one won term of leadership. rev is the creation revision of key, so comparing it in
  // a transaction shows whether that term still holds.
  std::string name;
  std::string key;
  int64_t rev = 0;
  int64_t lease = 0;
  bool operator==(const LeaderKey&) const = default;
  NUSK_PROTO_MESSAGE(LeaderKey, NUSK_PROTO_FIELD(1, name, Bytes), NUSK_PROTO_FIELD(2, key, Bytes),
                     NUSK_PROTO_FIELD(3, rev, Int64), NUSK_PROTO_FIELD(4, lease, Int64));
};

// The answer comes only once the election is won, so the call may stay open for long. Leadership
// ends with the lease.
struct CampaignRequest {
  std::string name;
  int64_t lease = 0;
  std::string value;
  NUSK_PROTO_MESSAGE(CampaignRequest, NUSK_PROTO_FIELD(1, name, Bytes), NUSK_PROTO_FIELD(2, lease, Int64),
                     NUSK_PROTO_FIELD(3, value, Bytes));
};

struct CampaignResponse {
  std::optional<ResponseHeader> header;
  std::optional<LeaderKey> leader;
  NUSK_PROTO_MESSAGE(CampaignResponse, NUSK_PROTO_FIELD(1, header, Message),
                     NUSK_PROTO_FIELD(2, leader, Message));
};

struct LeaderRequest {
  std::string name;
  NUSK_PROTO_MESSAGE(LeaderRequest, NUSK_PROTO_FIELD(1, name, Bytes));
};

struct LeaderResponse {
  std::optional<ResponseHeader> header;
  std::optional<KeyValue> kv;
  NUSK_PROTO_MESSAGE(LeaderResponse, NUSK_PROTO_FIELD(1, header, Message), NUSK_PROTO_FIELD(2, kv, Message));
};

// Takes the LeaderKey that the campaign returned, so that just that term is given up.
struct ResignRequest {
  std::optional<LeaderKey> leader;
  NUSK_PROTO_MESSAGE(ResignRequest, NUSK_PROTO_FIELD(1, leader, Message));
};

struct ResignResponse {
  std::optional<ResponseHeader> header;
  NUSK_PROTO_MESSAGE(ResignResponse, NUSK_PROTO_FIELD(1, header, Message));
};

}  // namespace nusk::platform::etcd
