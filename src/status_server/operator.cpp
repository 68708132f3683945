/*
 * Handles the manual compaction command: it reads the key range, level and ids from the query,
 * hands them to the service core and waits for the outcome. Arguments are checked one after
 * another, and the first bad one ends the request with a 400 before the core is called.
 */
#include "src/status_server/operator.hpp"

#include "components/nusk_grpc/json/log_forms.hpp"
#include "platform/log/log.hpp"

namespace nusk::status_server::operators {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

// Returns either the decoded key or the response to send back. "start_key=6162" gives "ab"; a name
// present with an empty value gives an empty key, which the core reads as unbounded, whereas a
// missing name is an error.
std::variant<std::string, StatusResponse> make_range_bound(std::string_view query, bool start) {
  auto args = parse_query(query);
  auto it = args.find(start ? "start_key" : "end_key");
  if (it == args.end()) return make_response(400, "Key range not provided");
  const std::string& hex = it->second;
  if (hex.size() % 2 != 0) return make_response(400, "Invalid key range");
  std::string key;
  key.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    // The even length checked above keeps i + 1 within the text.
    int hi = hex_digit(hex[i]), lo = hex_digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return make_response(400, "Invalid key range");
    key += static_cast<char>(hi * 16 + lo);
  }
  return key;
}

boost::asio::awaitable<StatusResponse> compact_range(StatusCoreHandle core, StatusRequest req) {
  if (!core) co_return make_response(404, "This operative command only applies for meta service node");
  auto args = parse_query(req.query());
  auto start = make_range_bound(req.query(), true);
  if (auto* r = std::get_if<StatusResponse>(&start)) co_return std::move(*r);
  auto end = make_range_bound(req.query(), false);
  if (auto* r = std::get_if<StatusResponse>(&end)) co_return std::move(*r);

  auto it = args.find("level");
  if (it == args.end()) co_return make_response(400, "Argument level not provided");
  auto level = parse_u64(it->second);
  if (!level.ok) co_return make_response(400, "Invalid level");
  it = args.find("table_id");
  if (it == args.end()) co_return make_response(400, "Argument table_id not provided");
  auto table_id = parse_i64(it->second);
  if (!table_id.ok) co_return make_response(400, "Invalid table_id");
  it = args.find("index_id");
  if (it == args.end()) co_return make_response(400, "Argument index_id not provided");
  auto index_id = parse_i64(it->second);
  if (!index_id.ok) co_return make_response(400, "Invalid index_id");

  // The ids are signed and come from s, the level is unsigned and comes from u.
  auto call = core->manual_schedule_compaction_by_shard(table_id.s, index_id.s,
                                                        std::move(std::get<std::string>(start)),
                                                        std::move(std::get<std::string>(end)), level.u);
  auto outcome = co_await std::move(call);
  if (!outcome) {
    const Error& e = outcome.error();
    // The log gets just the last cause, or the message when there is none; the client gets the
    // whole chain.
    const std::string& innermost = e.causes().empty() ? e.message() : e.causes().back();
    NUSK_INFO(kTarget, "manual_compact: error={}", quote_debug(innermost));
    co_return make_response(500, e.chain());
  }
  // A code without a name is shown as its number. An outcome other than Success is still answered
  // with 200, so the client has to read the code in the body.
  const char* name = grpc::enum_name(outcome->first);
  std::string code = name ? name : std::to_string(static_cast<int32_t>(outcome->first));
  co_return make_response(200, "error_code: " + code + ", error_msg: " + outcome->second);
}

}  // namespace nusk::status_server::operators
